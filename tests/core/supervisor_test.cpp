// The core supervisor and its start and stop, with the stand-in research
// core in generated sealed runtimes and every timing scaled down. Each test
// ends by proving that no process of a core group it started is left.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "core/control.hpp"
#include "core/process.hpp"
#include "core/supervisor.hpp"
#include "core/test_async.hpp"
#include "core/test_support.hpp"
#include "core/timing_contract.hpp"

namespace tarn::core::test {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

asio::any_io_executor host() { return async::host_runtime().executor(); }

double seconds_of(Clock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

// `n` times "é": two bytes per character.
std::string e_acute(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "\xc3\xa9";
  return text;
}

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// ---- the recording sink ----

struct SinkCall {
  Clock::time_point at;
  std::string line;  // "status ready", "crashed <text>", "emit <event> <payload>", "report"
};

class RecordingSink final : public CoreEventSink {
 public:
  void status(const std::string& state) override { add("status " + state); }
  void crashed(const std::string& detail) override { add("crashed " + detail); }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    add("emit " + event + " " + payload.dump());
  }
  void report(std::string) override { add("report"); }

  std::vector<SinkCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.line);
    return out;
  }
  std::optional<Clock::time_point> first(const std::string& line) const {
    for (const auto& c : calls()) {
      if (c.line == line) return c.at;
    }
    return std::nullopt;
  }
  std::vector<Clock::time_point> all(const std::string& line) const {
    std::vector<Clock::time_point> out;
    for (const auto& c : calls()) {
      if (c.line == line) out.push_back(c.at);
    }
    return out;
  }

  // The supervisor's call of status(state) waits inside the sink until
  // release(); wait_held() answers once it is there.
  void hold_at(const std::string& state) { hold_at_line("status " + state); }
  // The same for the call recorded as `line` ("report", "emit core://ready {}").
  void hold_at_line(std::string line) {
    std::lock_guard lock(mutex_);
    hold_line_ = std::move(line);
  }
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_line_.reset();
    changed_.notify_all();
  }

 private:
  void add(std::string line) {
    std::unique_lock lock(mutex_);
    const bool hold = hold_line_ && *hold_line_ == line;
    calls_.push_back({Clock::now(), std::move(line)});
    if (hold) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_line_; });
    }
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SinkCall> calls_;
  std::optional<std::string> hold_line_;
  bool held_ = false;
};

// ---- the harness ----

// Timings scaled down for tests. The handshake budget leaves a loaded
// machine room to start the stand-in; a core that never answers gets the
// shorter budget of `never_answering()`, so its failures come quickly, yet
// long enough for the stand-in to log its launch before it is ended.
SupervisorConfig scaled(double grace_seconds = 1.0) {
  SupervisorConfig config;
  config.handshake = 5s;
  config.retry_base = 1s;
  config.short_run = 2s;
  config.shutdown_grace_seconds = grace_seconds;
  config.stop_poll = 20ms;
  return config;
}

constexpr std::chrono::seconds kNeverAnsweredHandshake = 3s;

SupervisorConfig never_answering() {
  SupervisorConfig config = scaled();
  config.handshake = kNeverAnsweredHandshake;
  return config;
}

// A sealed runtime with the stand-in, for tests that start many supervisors
// from one.
struct SealedRuntime {
  TempDir dir;
  fs::path root = dir.path() / "runtime";
  std::string digest = make_runtime(root);
};

// A sealed runtime with the stand-in, a data folder with its scenario, and
// the supervisor's part of an application state.
struct Harness {
  TempDir dir;
  fs::path root = dir.path() / "runtime";
  fs::path data = dir.path() / "data";
  std::string digest;
  std::shared_ptr<SupervisorShared> shared = std::make_shared<SupervisorShared>();
  Locked<SupervisorChannels> channels{"supervisor channels", SupervisorChannels::make()};
  Locked<SupervisorConfig> config;
  std::atomic<bool> running{false};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  explicit Harness(const J& scenario, SupervisorConfig settings = scaled()) : config("supervisor config", settings) {
    digest = make_runtime(root);
    fs::create_directories(data);
    write_scenario(data, scenario);
  }
  // The same over a runtime sealed before, with a data folder of its own.
  Harness(const J& scenario, const SealedRuntime& runtime, SupervisorConfig settings = scaled())
      : root(runtime.root), digest(runtime.digest), config("supervisor config", settings) {
    fs::create_directories(data);
    write_scenario(data, scenario);
  }

  // Stops what is left, then proves every core group gone within the tree
  // cleanup's probe window (5 s) and ends escaped children.
  ~Harness() {
    testing::set_before_supervisor_spawn({});
    if (shared->task_alive.load()) {
      running.store(true);
      (void)stop(30s);
    }
    for (const auto& launch : events("launch")) {
      const pid_t pgid = launch["pgid"].get<pid_t>();
      EXPECT_TRUE(eventually([&] { return group_gone(pgid); }, 5s)) << "core group " << pgid << " is left";
      ::kill(-pgid, SIGKILL);
    }
    for (const auto& child : events("child")) {
      if (child["kind"] == "escaped") ::kill(child["pid"].get<pid_t>(), SIGKILL);
    }
  }

  SupervisorPart part() { return SupervisorPart{shared, channels, config, running}; }

  bool start(std::optional<fs::path> data_dir = std::nullopt) {
    return start_core_supervisor(part(), SupervisorStart{host(), root, data_dir.value_or(data), trust_in(digest), sink});
  }

  // The task itself, as a start would spawn it, for states a start refuses.
  void spawn_directly(fs::path data_dir) {
    auto receiver = std::move(channels.lock()->receiver);
    shared->task_alive.store(true);
    SupervisorRun run{root, std::move(data_dir), "direct-launch", config.snapshot(), trust_in(digest), sink, shared};
    async::spawn_detached(asio::make_strand(host()), run_core_supervisor(std::move(run), std::move(*receiver)),
                          "test::supervisor");
  }

  Status stop(std::chrono::milliseconds budget) { return on_host(stop_core(part(), budget)); }

  CoreStatus status() { return read_core_status(*shared); }
  bool reaches(const std::string& state, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return status().state == state; }, limit);
  }
  bool ended(std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return !shared->task_alive.load(); }, limit);
  }

  std::vector<J> events(std::string_view kind) {
    std::vector<J> out;
    for (auto& e : read_events(data)) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<J> shutdowns() {
    std::vector<J> out;
    for (auto& r : events("request")) {
      if (r["path"] == "/shutdown") out.push_back(r);
    }
    return out;
  }
};

// Proves that the task's end raises status_changed: the supervisor is held
// inside the sink's call for `last_state` (after that change's own raise),
// a waiter is registered, and on release the waiter must wake with the task
// gone.
void expect_end_wakes_waiter(Harness& h, const std::string& last_state, const std::string& row) {
  ASSERT_TRUE(h.sink->wait_held(20s)) << row << ": the supervisor never reached " << last_state;
  EXPECT_TRUE(h.shared->task_alive.load()) << row;
  std::promise<bool> woke;
  auto wait = [](std::shared_ptr<SupervisorShared> shared, std::promise<bool>& done) -> asio::awaitable<void> {
    co_await shared->status_changed.wait();
    done.set_value(shared->task_alive.load());
  };
  asio::co_spawn(host(), wait(h.shared, woke), asio::detached);
  ASSERT_TRUE(eventually([&] { return h.shared->status_changed.waiter_count() == 1; }, 2s)) << row;
  h.sink->release();
  auto answer = woke.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << row << ": no raise at the task's end";
  EXPECT_FALSE(answer.get()) << row << ": woken while the task was still alive";
}

// ---- the detail of the third failure ----

TEST(LastStderrLine, TakesTheLastNonBlankLineCutTo300Characters) {
  const std::string e400 = e_acute(400);
  struct Row {
    const char* name;
    std::string tail;
    std::optional<std::string> detail;
  };
  const std::vector<Row> rows = {
      {"empty", "", std::nullopt},
      {"only blank lines", "  \n\t\r\n\n", std::nullopt},
      {"last line wins", "first\nsecond\n", "second"},
      {"blank lines after it are skipped", "Traceback\nValueError: boom\r\n   \n\n", "ValueError: boom"},
      {"trimmed", "  spaced out \t\r\n", "spaced out"},
      {"characters, not bytes", e400 + "\n", e400.substr(0, 600)},
  };
  for (const auto& row : rows) EXPECT_EQ(last_stderr_line(row.tail), row.detail) << row.name;
}

// ---- ready ----

TEST(Supervisor, PublishesTheReadyCoreAndItsEndpoint) {
  Harness h(J::object());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  // The state is published before the sink hears of it: wait for the event.
  ASSERT_TRUE(eventually([&] { return h.sink->first("emit core://ready {}").has_value(); }, 5s));
  EXPECT_EQ(h.sink->lines(), (std::vector<std::string>{"status starting", "emit core://starting {}", "status ready",
                                                        "emit core://ready {}"}));

  const auto launches = h.events("launch");
  const auto ready = h.events("ready");
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(ready.size(), 1u);
  const auto endpoint = read_core_endpoint(*h.shared);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->port, ready[0]["port"].get<std::uint16_t>());
  EXPECT_EQ(endpoint->pid, launches[0]["pid"].get<std::uint32_t>());
  const auto identity = read_process_identity(endpoint->pid);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(endpoint->start_time, identity->start_time);
  EXPECT_EQ(endpoint->launch_id, launches[0]["launch_id"].get<std::string>());
  EXPECT_TRUE(std::regex_match(endpoint->launch_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << endpoint->launch_id;
  EXPECT_EQ(launches[0]["argv"][1], "--launch-id");

  struct stat run {};
  ASSERT_EQ(::stat((h.data / "run").c_str(), &run), 0);
  EXPECT_TRUE(S_ISDIR(run.st_mode));
  EXPECT_EQ(run.st_mode & 07777, 0700u);
  const CoreStatus status = h.status();
  EXPECT_EQ(status.attempts, 0u);
  EXPECT_FALSE(status.launch_error.has_value());
  EXPECT_TRUE(h.running.load());
}

// ---- failed launches ----

TEST(Supervisor, GivesUpAfterThreeFailedLaunchesWithTheLastStderrLine) {
  const std::string e400 = e_acute(400);
  struct Row {
    const char* name;
    std::string stderr_text;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {"a long last line", "warming up\n" + e400 + "\n  \n", e400.substr(0, 600)},
      {"nothing on stderr", "", "Core crashed 3\u00d7; relaunch failed."},
  };
  for (const auto& row : rows) {
    Harness h(J{{"handshake", "never"}, {"stderr", row.stderr_text}}, never_answering());
    h.sink->hold_at("restart-exhausted");
    ASSERT_TRUE(h.start()) << row.name;
    expect_end_wakes_waiter(h, "restart-exhausted", row.name);
    ASSERT_TRUE(h.ended()) << row.name;

    const std::string timeout = "crashed Core started but did not complete its handshake within 3s.";
    EXPECT_EQ(h.sink->lines(),
              (std::vector<std::string>{"status starting", "emit core://starting {}", timeout, timeout, timeout,
                                        "crashed " + row.detail, "status restart-exhausted",
                                        "emit core://restart-exhausted " + J{{"detail", row.detail}}.dump()}))
        << row.name;
    const CoreStatus status = h.status();
    EXPECT_EQ(status.state, "restart-exhausted") << row.name;
    EXPECT_EQ(status.attempts, 3u) << row.name;
    EXPECT_EQ(status.launch_error, row.detail) << row.name;
    EXPECT_FALSE(h.shared->restart_locked.load()) << row.name;
    EXPECT_FALSE(read_core_endpoint(*h.shared).has_value()) << row.name;
    // Spent relaunches are restarted only by the user's explicit restart
    // (a channel reset first), never by a plain start.
    EXPECT_FALSE(h.start()) << row.name << ": a start began a supervisor after the relaunches were spent";
    EXPECT_TRUE(h.ended()) << row.name;

    // The waits before the second and third launch: one and two retry bases,
    // counted from the failure the sink heard to the launched core's first
    // record, so the upper bound leaves room for a slow process start.
    const auto launches = h.events("launch");
    const auto failures = h.sink->all(timeout);
    ASSERT_EQ(launches.size(), 3u) << row.name;
    ASSERT_EQ(failures.size(), 3u) << row.name;
    for (int n = 1; n <= 2; ++n) {
      const double waited = launches[n]["monotonic"].get<double>() - seconds_of(failures[n - 1]);
      EXPECT_GE(waited, 1.0 * n) << row.name << ": wait after failure " << n;
      EXPECT_LT(waited, 1.0 * n + 2.5) << row.name << ": wait after failure " << n;
    }
  }
}

// ---- crashes ----

TEST(Supervisor, RelaunchesAfterCrashesAndGivesUpAfterThreeShortRunsInARow) {
  const J short_run = {{"exit_after", 0.2}, {"exit_code", 3}};
  const J long_run = {{"exit_after", 2.4}, {"exit_code", 3}};
  struct Row {
    const char* name;
    J runs;
  };
  const std::vector<Row> rows = {
      {"three short runs", J::array({short_run, short_run, short_run})},
      {"a long run resets the count", J::array({short_run, long_run, short_run, short_run, short_run})},
  };
  for (const auto& row : rows) {
    Harness h(J{{"per_launch", row.runs}});
    ASSERT_TRUE(h.start()) << row.name;
    ASSERT_TRUE(h.ended(40s)) << row.name;

    std::vector<std::string> want = {"status starting", "emit core://starting {}"};
    for (std::size_t i = 0; i < row.runs.size(); ++i) {
      want.insert(want.end(), {"status ready", "emit core://ready {}", "report"});
      if (i + 1 < row.runs.size())
        want.insert(want.end(), {"emit core://crashed {}", "status starting", "emit core://starting {}"});
    }
    const std::string text(kShortRunsExhausted);
    want.insert(want.end(), {"crashed " + text, "status restart-exhausted",
                             "emit core://restart-exhausted " + J{{"detail", text}}.dump()});
    EXPECT_EQ(h.sink->lines(), want) << row.name;
    EXPECT_EQ(h.events("launch").size(), row.runs.size()) << row.name;
    EXPECT_EQ(h.status().launch_error, text) << row.name;
    EXPECT_FALSE(h.shared->restart_locked.load()) << row.name;
    EXPECT_FALSE(read_core_endpoint(*h.shared).has_value()) << row.name;
  }
}

// ---- a stop as the core exits ----

// Blocks until the child `pid` of this process has exited, without reaping
// it; answers at once when the supervisor has reaped it already.
void wait_until_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// A stop that meets a core on its way out, as at sign-out: each round ends
// the core itself, waits until it is gone and only then sends the stop, so
// the supervisor may take the exit first, or both at once. The supervisor
// is held where it reports the ended core's stderr (both the crash path and
// the stop sequence pass there), which the stop has reached by then for
// sure: whichever it took first, a stop sent before it decided to relaunch
// must end it. Each round is a fresh supervisor.
TEST(Supervisor, AStopSentAsTheCoreExitsIsNeverFollowedByARelaunch) {
  constexpr int kRounds = 200;
  const SealedRuntime runtime;
  for (int round = 0; round < kRounds; ++round) {
    Harness h(J::object(), runtime);
    h.sink->hold_at_line("report");
    ASSERT_TRUE(h.start()) << "round " << round;
    ASSERT_TRUE(h.reaches("ready")) << "round " << round;
    const auto endpoint = read_core_endpoint(*h.shared);
    ASSERT_TRUE(endpoint.has_value()) << "round " << round;
    const auto pid = static_cast<pid_t>(endpoint->pid);

    ASSERT_EQ(::kill(pid, SIGTERM), 0) << "round " << round;
    wait_until_exited(pid);
    ASSERT_TRUE(h.channels.lock()->sender.send(SupervisorCommand::stop)) << "round " << round;
    ASSERT_TRUE(h.sink->wait_held(20s)) << "round " << round << ": the ended core was never reported";
    h.sink->release();

    ASSERT_TRUE(eventually([&] { return !h.shared->task_alive.load() || h.events("launch").size() > 1; }, 20s))
        << "round " << round << ": the supervisor neither ended nor relaunched";
    ASSERT_EQ(h.events("launch").size(), 1u) << "round " << round << ": a core was launched after the stop";
    ASSERT_TRUE(h.ended()) << "round " << round;
    const auto lines = h.sink->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "emit core://starting {}"), 1) << "round " << round;
    EXPECT_EQ(h.status().state, "stopped") << "round " << round;
    EXPECT_FALSE(read_core_endpoint(*h.shared).has_value()) << "round " << round;
  }
}

// ---- fatal launch errors ----

TEST(Supervisor, FatalLaunchErrorsEndAtOnceWithoutAnExhaustedEvent) {
  struct Row {
    const char* name;
    std::function<fs::path(Harness&)> prepare;  // answers the data directory to use
    bool locked_before;
    std::string state;
    std::string error_prefix;
  };
  auto under_a_file = [](Harness& h) {
    write_text(h.dir.path() / "plain-file", "not a folder");
    return h.dir.path() / "plain-file" / "data";
  };
  const std::vector<Row> rows = {
      {"data directory under a file", under_a_file, false, "failed", std::string(kDataDirFailed)},
      {"the same with restarts locked", under_a_file, true, "restart-exhausted", std::string(kDataDirFailed)},
      {"a tampered runtime",
       [](Harness& h) {
         write_text(h.root / "tarnagentd" / "payload" / "data.txt", "changed after sealing\n");
         return h.data;
       },
       false, "failed", "Bundled runtime file was changed."},
  };
  for (const auto& row : rows) {
    Harness h(J::object());
    const fs::path data_dir = row.prepare(h);
    h.sink->hold_at(row.state);
    if (row.locked_before) {
      h.shared->restart_locked.store(true);
      h.spawn_directly(data_dir);
    } else {
      ASSERT_TRUE(h.start(data_dir)) << row.name;
    }
    expect_end_wakes_waiter(h, row.state, row.name);
    ASSERT_TRUE(h.ended()) << row.name;

    const CoreStatus status = h.status();
    EXPECT_EQ(status.state, row.state) << row.name;
    ASSERT_TRUE(status.launch_error.has_value()) << row.name;
    EXPECT_THAT(*status.launch_error, ::testing::StartsWith(row.error_prefix)) << row.name;
    EXPECT_EQ(status.attempts, 0u) << row.name;
    EXPECT_EQ(h.sink->lines(), (std::vector<std::string>{"status starting", "emit core://starting {}",
                                                         "crashed " + *status.launch_error, "status " + row.state}))
        << row.name;
    EXPECT_TRUE(h.events("launch").empty()) << row.name;
  }
}

// A supervisor whose launch was refused for good ends; asked again (the
// user's Retry after a mend), a start begins a fresh one on a fresh channel.
// While the refused one is still ending (its state "failed", its task
// alive), a start starts nothing: two supervisors never run at once.
TEST(Supervisor, AStartAfterAFatalEndBeginsAfreshButNeverBesideTheEndingOne) {
  Harness h(J::object());
  const std::string changed_after_sealing = "changed after sealing\n";
  const std::string sealed = read_text(h.root / "tarnagentd" / "payload" / "data.txt");
  write_text(h.root / "tarnagentd" / "payload" / "data.txt", changed_after_sealing);
  h.sink->hold_at("failed");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.sink->wait_held(20s)) << "the supervisor never failed";
  EXPECT_TRUE(h.shared->task_alive.load());
  EXPECT_FALSE(h.start()) << "a second supervisor beside the ending one";
  h.sink->release();
  ASSERT_TRUE(h.ended());
  EXPECT_TRUE(h.running.load()) << "supervisor_running is taken back only by a stop or a reset";

  write_text(h.root / "tarnagentd" / "payload" / "data.txt", sealed);
  ASSERT_TRUE(h.start()) << "no fresh supervisor after the mend";
  ASSERT_TRUE(h.reaches("ready"));
  EXPECT_EQ(h.events("launch").size(), 1u);
  const auto lines = h.sink->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "emit core://starting {}"), 2);
}

// A stop without a channel reset (the quit sequence's) after a launch was
// refused for good leaves no way to a new core either.
TEST(Supervisor, AfterAFatalEndAndAStopWithoutAResetNoStartBeginsACore) {
  Harness h(J::object());
  write_text(h.root / "tarnagentd" / "payload" / "data.txt", "changed after sealing\n");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.ended());
  EXPECT_EQ(h.status().state, "failed");
  ASSERT_TRUE(h.stop(10s).ok());
  for (int call = 0; call < 3; ++call) EXPECT_FALSE(h.start()) << "call " << call;
  EXPECT_TRUE(h.ended());
}

// A stop asked while no supervisor ran (nothing to stop) does not hold back
// the Retry after a later refused launch: a spawn starts with no stop asked.
TEST(Supervisor, AStopBeforeAnyStartDoesNotHoldBackTheRetryAfterARefusal) {
  Harness h(J::object());
  ASSERT_TRUE(h.stop(10s).ok());
  const std::string sealed = read_text(h.root / "tarnagentd" / "payload" / "data.txt");
  write_text(h.root / "tarnagentd" / "payload" / "data.txt", "changed after sealing\n");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.ended());
  EXPECT_EQ(h.status().state, "failed");
  write_text(h.root / "tarnagentd" / "payload" / "data.txt", sealed);
  ASSERT_TRUE(h.start()) << "no fresh supervisor after the mend";
  ASSERT_TRUE(h.reaches("ready"));
}

// ---- stop_core ----

TEST(StopCore, WithNoSupervisorAnswersAtOnce) {
  Harness h(J::object(), [] {
    auto c = scaled();
    c.stop_poll = 200ms;
    return c;
  }());
  const auto began = Clock::now();
  EXPECT_TRUE(h.stop(5s).ok());
  EXPECT_LT(Clock::now() - began, 100ms);
  EXPECT_EQ(h.status().state, "stopped");
}

TEST(StopCore, ACooperativeCoreIsAskedOnceAndStopsWithinAPollInterval) {
  auto settings = scaled();
  settings.stop_poll = 100ms;
  Harness h(J::object(), settings);
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  const std::string token = read_core_endpoint(*h.shared)->token;

  const Status stopped = h.stop(10s);
  const auto answered = Clock::now();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  const auto published = h.sink->first("status stopped");
  ASSERT_TRUE(published.has_value());
  EXPECT_LT(answered - *published, 100ms + 80ms);
  EXPECT_FALSE(h.shared->task_alive.load());
  EXPECT_FALSE(h.running.load());
  EXPECT_EQ(h.status().state, "stopped");
  EXPECT_FALSE(read_core_endpoint(*h.shared).has_value());
  const auto shutdowns = h.shutdowns();
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(shutdowns[0]["method"], "POST");
  EXPECT_EQ(shutdowns[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(h.sink->lines().back(), "status stopped");
}

TEST(StopCore, ADeafCoreOutlastsTheBudgetAndIsKilledAfterTheGrace) {
  Harness h(J{{"shutdown", "ignore"}}, scaled(2.0));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  const pid_t pgid = static_cast<pid_t>(read_core_endpoint(*h.shared)->pid);

  const Status first = h.stop(500ms);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "core did not stop within 500 ms (state: ready)");
  EXPECT_FALSE(group_gone(pgid)) << "the core lives on through its grace";
  // A second caller sends nothing more and waits for the same end.
  const Status second = h.stop(10s);
  EXPECT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(h.status().state, "stopped");
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(h.shutdowns().size(), 1u);
}

TEST(StopCore, AStopDuringTheWaitBetweenFailedLaunchesEndsAtOnce) {
  auto settings = never_answering();
  settings.retry_base = 10s;
  Harness h(J{{"handshake", "never"}}, settings);
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.status().attempts == 1; }, 10s));
  const auto began = Clock::now();
  const Status stopped = h.stop(5s);
  EXPECT_TRUE(stopped.ok());
  EXPECT_LT(Clock::now() - began, 500ms);
  const CoreStatus status = h.status();
  EXPECT_EQ(status.state, "starting");
  EXPECT_EQ(status.launch_error, handshake_incomplete(kNeverAnsweredHandshake));
  EXPECT_EQ(h.events("launch").size(), 1u);
}

TEST(StopCore, TwoConcurrentStopsSendOneRequestAndBothSucceed) {
  Harness h(J::object());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  auto a = asio::co_spawn(host(), stop_core(h.part(), 10s), asio::use_future);
  auto b = asio::co_spawn(host(), stop_core(h.part(), 10s), asio::use_future);
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(h.shutdowns().size(), 1u);
  EXPECT_EQ(h.status().state, "stopped");
}

TEST(StopCore, ThePollIntervalIsClampedTo10To200Ms) {
  Harness h(J{{"shutdown", "ignore"}}, scaled(4.0));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  struct Row {
    std::chrono::milliseconds poll;
    std::chrono::milliseconds latest;  // budget + the clamped interval + slack
  };
  // Against a deaf core with a 300 ms budget the answer comes at the first
  // check past the deadline.
  for (const Row row : {Row{1000ms, 300ms + 200ms + 80ms}, Row{5ms, 300ms + 10ms + 80ms}}) {
    h.config.lock()->stop_poll = row.poll;
    const auto began = Clock::now();
    const Status answer = h.stop(300ms);
    const auto took = Clock::now() - began;
    EXPECT_FALSE(answer.ok()) << row.poll.count();
    EXPECT_GE(took, 300ms) << row.poll.count();
    EXPECT_LT(took, row.latest) << row.poll.count();
  }
  EXPECT_TRUE(h.ended());
}

// ---- an unproved cleanup ----

TEST(Supervisor, AnUnprovedCleanupLocksEveryLaterStopAndStart) {
  Harness h(J{{"escape_child", true}, {"exit_after", 0.3}});
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.ended(20s));
  const std::string text = "Core stderr did not close after tree cleanup; restart refused.";
  const CoreStatus status = h.status();
  EXPECT_EQ(status.state, "restart-exhausted");
  EXPECT_EQ(status.launch_error, text);
  EXPECT_TRUE(h.shared->restart_locked.load());
  const auto lines = h.sink->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"crashed " + text, "status restart-exhausted",
                                      "emit core://restart-exhausted " + J{{"detail", text}}.dump()}));

  for (int i = 0; i < 2; ++i) {
    const Status stopped = h.stop(1s);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), kCleanupLocked) << "call " << i;
  }
  reset_supervisor_channel(h.part());
  EXPECT_FALSE(h.channels.lock()->receiver.has_value()) << "the old channel stays in place";
  EXPECT_FALSE(h.start());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.shared->task_alive.load());
  EXPECT_EQ(h.events("launch").size(), 1u);
}

// ---- the start and the channel ----

TEST(Supervisor, ResettingTheChannelStopsTheRunningCoreWithoutARelaunch) {
  Harness h(J::object());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  reset_supervisor_channel(h.part());
  EXPECT_FALSE(h.running.load());
  ASSERT_TRUE(h.ended(10s));
  EXPECT_EQ(h.status().state, "stopped");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.events("launch").size(), 1u);
  EXPECT_EQ(h.shutdowns().size(), 1u);
  EXPECT_TRUE(h.channels.lock()->receiver.has_value()) << "a fresh receiver for the next start";
}

TEST(Supervisor, TheStartRunsOncePerChannelAndFlag) {
  Harness h(J::object());
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.running.load());
  EXPECT_FALSE(h.start()) << "already running";
  h.running.store(false);
  EXPECT_FALSE(h.start()) << "the receiver is taken";
  EXPECT_TRUE(h.running.load()) << "stays set when there is no receiver";
  ASSERT_TRUE(h.reaches("ready"));
  EXPECT_EQ(h.events("launch").size(), 1u);
}

// A stop without a channel reset (the quit sequence's) leaves no way to a
// new core: starts after it start nothing, however often they are asked.
TEST(Supervisor, AfterAStopWithoutAResetNoStartBeginsACore) {
  Harness h(J::object());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.reaches("ready"));
  ASSERT_TRUE(h.stop(10s).ok());
  for (int call = 0; call < 3; ++call) EXPECT_FALSE(h.start()) << "call " << call;
  EXPECT_FALSE(h.shared->task_alive.load());
  EXPECT_EQ(h.status().state, "stopped");
  EXPECT_EQ(h.events("launch").size(), 1u);
}

TEST(Supervisor, AStopDuringAHeldStartWaitsForThatSupervisor) {
  Harness h(J::object());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_hook{false};
  testing::set_before_supervisor_spawn([&] {
    in_hook.store(true);
    released.wait();
  });
  std::thread starter([&] { EXPECT_TRUE(h.start()); });
  ASSERT_TRUE(eventually([&] { return in_hook.load(); }, 5s));

  auto stopped = asio::co_spawn(host(), stop_core(h.part(), 20s), asio::use_future);
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "answered before the supervisor ran";
  release.set_value();
  starter.join();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  const Status answer = stopped.get();
  EXPECT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(h.shared->task_alive.load());
  const auto launches = h.events("launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(group_gone(launches[0]["pgid"].get<pid_t>())) << "the core was left running";
  EXPECT_EQ(h.status().state, "stopped");
}

// ---- the timing contract ----

TEST(TimingContract, AnswersTheLinuxValues) {
  EXPECT_EQ(timing_contract_seconds("handshake_seconds"), 10s);
  EXPECT_EQ(timing_contract_seconds("ready_seconds"), 30s);
}

TEST(TimingContractDeathTest, ABrokenContractStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    const char* document;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"not JSON", "{\"handshake_seconds\": ", "compiled runtime timing contract"},
      {"duplicate key", R"({"handshake_seconds": {"linux": 10}, "handshake_seconds": {"linux": 10}})",
       "compiled runtime timing contract"},
      {"no such key", R"({"ready_seconds": {"linux": 30}})", "compiled runtime timing contract"},
      {"no linux value", R"({"handshake_seconds": {"macos": 30}})", "supported platform runtime deadline"},
      {"zero", R"({"handshake_seconds": {"linux": 0}})", "supported platform runtime deadline"},
      {"above 60", R"({"handshake_seconds": {"linux": 61}})", "supported platform runtime deadline"},
      {"negative", R"({"handshake_seconds": {"linux": -5}})", "supported platform runtime deadline"},
      {"a fraction", R"({"handshake_seconds": {"linux": 1.5}})", "supported platform runtime deadline"},
      {"text", R"({"handshake_seconds": {"linux": "10"}})", "supported platform runtime deadline"},
  };
  for (const auto& row : rows) {
    EXPECT_DEATH((void)timing_contract_seconds("handshake_seconds", row.document), row.text) << row.name;
  }
}

}  // namespace
}  // namespace tarn::core::test
