// The run loop and single instance, seen from outside: a small program on
// the shell (shell_probe) is started, signalled and launched twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"

namespace tarn::testing {
namespace {

using nlohmann::json;

// Path of the shell_probe program, taken from the TARN_SHELL_PROBE macro; every Child in these
// tests runs it.
const std::string kProbe = TARN_SHELL_PROBE;

// Reads lines until one equals `wanted` (or starts with it, when `prefix`);
// the line, or nullopt.
std::optional<std::string> expect_line(Child& child, const std::string& wanted, bool prefix = false) {
  // Lines that do not match are consumed and dropped, so the next read starts just after the
  // match; nullopt comes back once next_line yields nothing more.
  while (auto line = child.next_line()) {
    if (prefix ? line->starts_with(wanted) : *line == wanted) return line;
  }
  return std::nullopt;
}

// The search starts at index 6, just past "start ", so it finds the space after the pid; for
// "start 4242 [\"a\"]" that space is at 10 and the JSON "[\"a\"]" is parsed.
json start_argv(const std::string& line) {
  // "start <pid> <json>"
  const auto second_space = line.find(' ', 6);
  return json::parse(line.substr(second_space + 1));
}

// std::stoi reads the digits from index 6 and stops at the space that follows the pid.
pid_t start_pid(const std::string& line) { return std::stoi(line.substr(6)); }

TEST(SingleInstance, SecondLaunchHandsOverArgvAndCwdAndExitsZero) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir elsewhere;

  Child first({kProbe, "--single"});
  ASSERT_TRUE(expect_line(first, "ready"));

  const std::vector<std::string> argv = {kProbe, "--single", "tarnagent://oauth/callback?code=a%20b&state=1",
                                         "two words"};
  // Started from another directory so that the cwd in the hand-off can be told apart from the
  // test's own.
  Child second(argv, {}, elsewhere.path());
  EXPECT_EQ(second.wait_exit(), 0);
  std::vector<std::string> second_lines;
  while (auto line = second.next_line(1s)) second_lines.push_back(*line);
  // Only the "start" line is expected: a second launch that hands over exits before its setup hook
  // would print "ready".
  ASSERT_EQ(second_lines.size(), 1u) << "the second launch got further than its start";
  EXPECT_TRUE(second_lines[0].starts_with("start "));

  const auto handoff = expect_line(first, "handoff ", true);
  ASSERT_TRUE(handoff);
  // substr(8) skips the eight characters of "handoff ".
  const json received = json::parse(handoff->substr(8));
  // The percent-encoded link and the argument with a space must arrive exactly as given.
  EXPECT_EQ(received["argv"], json(argv));
  EXPECT_EQ(received["cwd"], elsewhere.path().string());

  // The first still runs, and a status-less request (not held back) ends it with 0.
  first.signal(SIGTERM);
  EXPECT_TRUE(expect_line(first, "exit-requested none"));
  EXPECT_TRUE(expect_line(first, "exit 0"));
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, WithoutSessionBusTheProgramRunsAlone) {
  TempDir nowhere;
  const std::map<std::string, std::string> env = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "no-bus").string()}};
  Child first({kProbe, "--single"}, env);
  Child second({kProbe, "--single"}, env);
  ASSERT_TRUE(expect_line(first, "ready"));
  ASSERT_TRUE(expect_line(second, "ready"));
  for (Child* child : {&first, &second}) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(), 0);
    const std::string errors = child->error_text();
    std::size_t lines = 0;
    // Counts every occurrence in standard error; ++at moves past each match so find goes on, and
    // exactly one warning per child is expected.
    for (std::size_t at = 0; (at = errors.find("running without single instance", at)) != std::string::npos; ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << errors;
  }
}

TEST(Run, SignalsRaiseStatuslessRequestsThatCanBeHeldBack) {
  Child probe({kProbe, "--hold"});
  ASSERT_TRUE(expect_line(probe, "ready"));
  // With --hold, each SIGTERM is held back; the second one also makes the probe post exit(7) to a
  // worker.
  for (int i = 0; i < 2; ++i) {
    probe.signal(SIGTERM);
    const auto line = probe.next_line();
    EXPECT_EQ(line.value_or("(none)"), "exit-requested none held") << "signal " << i + 1;
  }
  // After the second, the probe asks for exit(7) from a worker thread: it passes.
  EXPECT_EQ(probe.next_line().value_or("(none)"), "exit-requested 7");
  EXPECT_EQ(probe.next_line().value_or("(none)"), "exit 7");
  EXPECT_EQ(probe.wait_exit(), 7);
}

TEST(Run, InterruptAndHangupEndTheLoopWhenNotHeldBack) {
  // Each signal gets a fresh probe without --hold, so its request is not held back and ends the
  // loop with 0.
  for (int sig : {SIGINT, SIGHUP}) {
    Child probe({kProbe});
    ASSERT_TRUE(expect_line(probe, "ready"));
    probe.signal(sig);
    EXPECT_EQ(probe.next_line().value_or("(none)"), "exit-requested none") << sig;
    EXPECT_EQ(probe.next_line().value_or("(none)"), "exit 0") << sig;
    EXPECT_EQ(probe.wait_exit(), 0) << sig;
  }
}

TEST(Run, RestartExecutesTheSameCommandLineAndKeepsTheSingleInstance) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir dir;
  // The marker file does not exist yet, so setup writes it and restarts exactly once; the empty
  // last argument checks that an empty argument survives the restart.
  const std::vector<std::string> argv = {kProbe, "--single", "--restart-once=" + (dir.path() / "marker").string(),
                                         "an argument", ""};
  Child probe(argv);

  const auto first_start = expect_line(probe, "start ", true);
  ASSERT_TRUE(first_start);
  EXPECT_EQ(probe.next_line().value_or("(none)"), "ready");
  // The restart shows up as an exit request with status 0, followed by the exit event.
  EXPECT_EQ(probe.next_line().value_or("(none)"), "exit-requested 0");
  EXPECT_EQ(probe.next_line().value_or("(none)"), "exit 0");
  const auto second_start = probe.next_line();
  ASSERT_TRUE(second_start && second_start->starts_with("start ")) << second_start.value_or("(none)");
  // The pid stays the same, so the restarted program took over the same process rather than
  // running as a new one.
  EXPECT_EQ(start_pid(*second_start), probe.pid());
  EXPECT_EQ(start_argv(*first_start), json(argv));
  EXPECT_EQ(start_argv(*second_start), json(argv));
  EXPECT_EQ(probe.next_line().value_or("(none)"), "ready");

  // The program that came back owns the name again.
  Child later({kProbe, "--single", "later"});
  // Exit status 0 shows the later launch handed over rather than running alone.
  EXPECT_EQ(later.wait_exit(), 0);
  const auto handoff = expect_line(probe, "handoff ", true);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(json::parse(handoff->substr(8))["argv"], json({kProbe, "--single", "later"}));

  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(), 0);
}

}  // namespace
}  // namespace tarn::testing
