// The quit paths as processes: the real start-up, quit sequence and run-
// and window-event handlers (quit_probe.cpp) with a core link that reports
// each stop, on a private session bus under the display of the test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "paths/paths.hpp"
#include "shell/desktop_support.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

// Cache and other folders of the whole test's own; each run gets a data
// folder of its own besides (run_probe).
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;

constexpr const char* kProbe = TARN_QUIT_PROBE;

struct Outcome {
  std::vector<std::string> lines;  // after "ready"
  std::optional<int> status;
  std::chrono::milliseconds took{};  // from "ready" to the exit
  std::string log;                   // the run's process log (app.log)
};

// Runs the probe with `env` and a data folder of its own; `when_ready` acts
// on it once it is up.
Outcome run_probe(std::map<std::string, std::string> env, const std::function<void(Child&)>& when_ready = {}) {
  Outcome out;
  const testing::TempDir data_home;
  env["XDG_DATA_HOME"] = data_home.path().string();
  PrivateBus bus;
  EXPECT_TRUE(bus.ok());
  Child probe({kProbe}, std::move(env));
  bool ready = false;
  while (auto line = probe.next_line(60s)) {
    if (*line == "ready") {
      ready = true;
      break;
    }
  }
  EXPECT_TRUE(ready) << probe.error_text();
  if (!ready) return out;
  const auto start = std::chrono::steady_clock::now();
  if (when_ready) when_ready(probe);
  while (auto line = probe.next_line(30s)) out.lines.push_back(*line);
  out.status = probe.wait_exit(30s);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  testing::ScopedEnv env_of_the_run;
  env_of_the_run.set("XDG_DATA_HOME", data_home.path().string());
  std::ifstream in(paths::resolve_data_dir() / "logs" / "app.log");
  std::stringstream text;
  text << in.rdbuf();
  out.log = text.str();
  return out;
}

std::vector<std::string> stops(const Outcome& out) {
  std::vector<std::string> found;
  std::copy_if(out.lines.begin(), out.lines.end(), std::back_inserter(found),
               [](const std::string& l) { return l.rfind("stop ", 0) == 0; });
  return found;
}

TEST(Quit, ClosingMainStopsTheCoreAndExitsZeroEvenWhenTheStopFails) {
  const Outcome out = run_probe({{"TARN_QUIT_ACTION", "close-main"}, {"TARN_QUIT_STOP", "fail"},
                                 {"TARN_QUIT_DELAY_MS", "1000"}});
  EXPECT_EQ(out.status, 0);
  // The window stays while the core is being stopped; after the sequence the
  // final exit stops nothing a second time.
  EXPECT_EQ(out.lines, (std::vector<std::string>{"stop 12000", "main-open 1", "stopped"}));
  EXPECT_NE(out.log.find("quitting with the core not proved stopped: core did not stop within 12000 ms "
                         "(state: running)"),
            std::string::npos)
      << out.log;
}

TEST(Quit, ClosingAnotherWindowOnlyHidesIt) {
  // The probe then exits with status 3: a request with a status passes at
  // once, and the final exit, with the flag still clear, stops the core
  // within 5 s.
  const Outcome out = run_probe({{"TARN_QUIT_ACTION", "close-other"}});
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"other 0 0", "stop 5000", "stopped"}));
  EXPECT_EQ(out.log.find("not proved stopped"), std::string::npos) << out.log;
}

// A second way out while the sequence runs (an exit request without a status,
// as a signal raises it) is held back and starts no second sequence.
TEST(Quit, ASecondWayOutDuringTheSequenceStartsNoSecondOne) {
  struct First {
    const char* name;
    const char* action;  // TARN_QUIT_ACTION; none: a signal
    int sig;
  };
  const First firsts[] = {{"close of main", "close-main", 0},
                          {"menu quit", "menu-quit", 0},
                          {"SIGTERM", "", SIGTERM},
                          {"SIGINT", "", SIGINT}};
  const std::pair<const char*, int> seconds[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const First& first : firsts) {
    for (const auto& [second_name, second] : seconds) {
      const std::string row = std::string(first.name) + ", then " + second_name;
      const Outcome out = run_probe({{"TARN_QUIT_ACTION", first.action}, {"TARN_QUIT_DELAY_MS", "1500"}},
                                    [&first, second = second](Child& probe) {
                                      if (first.sig != 0) probe.signal(first.sig);
                                      // The action runs 200 ms after "ready"; the stop takes 1.5 s.
                                      std::this_thread::sleep_for(600ms);
                                      probe.signal(second);
                                    });
      EXPECT_EQ(out.status, 0) << row;
      EXPECT_EQ(stops(out), std::vector<std::string>{"stop 12000"}) << row;
    }
  }
  // The other order: a signal starts the sequence, and the window or the menu
  // is used while it runs.
  for (const char* action : {"close-main", "menu-quit"}) {
    const std::string row = std::string("SIGTERM, then ") + action;
    const Outcome out = run_probe({{"TARN_QUIT_ACTION", action}, {"TARN_QUIT_DELAY_MS", "1500"}},
                                  [](Child& probe) { probe.signal(SIGTERM); });
    EXPECT_EQ(out.status, 0) << row;
    EXPECT_EQ(stops(out), std::vector<std::string>{"stop 12000"}) << row;
  }
}

TEST(Quit, EveryOtherEntryRunsTheSequenceWithItsStatus) {
  struct Case {
    std::string action;
    int status;
  };
  // "sequence-1" is how the acceptance runner ends a failed run.
  for (const Case& c : std::vector<Case>{{"menu-quit", 0}, {"quit-app", 0}, {"sequence-1", 1}}) {
    const Outcome out = run_probe({{"TARN_QUIT_ACTION", c.action}});
    EXPECT_EQ(out.status, c.status) << c.action;
    EXPECT_EQ(stops(out), std::vector<std::string>{"stop 12000"}) << c.action;
  }
}

TEST(Quit, TheFinalExitWaitsFiveSecondsForTheStop) {
  // The stop takes 8 s: a wait of 12 s would see it answer ("stopped").
  const Outcome out = run_probe({{"TARN_QUIT_ACTION", "exit-3"}, {"TARN_QUIT_DELAY_MS", "8000"}});
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.lines, std::vector<std::string>{"stop 5000"});
  EXPECT_GE(out.took, 4500ms);
  EXPECT_NE(out.log.find("quitting with the core not proved stopped: the stop did not answer within 5000 ms"),
            std::string::npos)
      << out.log;
}

TEST(Quit, AnAccountRequestLeftUnansweredDoesNotHoldTheExit) {
  const Outcome out = run_probe({{"TARN_QUIT_ACTION", "account-pending"}});
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "account-pending"), out.lines.end()) << "the server held the request";
  EXPECT_EQ(out.log.find("final clean-up timed out"), std::string::npos) << out.log;
  EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << "an abandoned request is no error\n" << out.log;
}

TEST(Quit, WithNothingToStopTheQuitIsImmediate) {
  const Outcome out = run_probe({{"TARN_QUIT_ACTION", "close-main"}});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(stops(out), std::vector<std::string>{"stop 12000"});
  // Nothing waits on the 12 s stop budget; the rest is the probe's own start
  // and end, which take seconds on a loaded machine.
  EXPECT_LT(out.took, 9s);
}

}  // namespace
}  // namespace tarn::app
