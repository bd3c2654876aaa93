// The core's process through the stand-in research core in a generated,
// sealed runtime: launch contract, handshake, identity, output handling and
// the tree cleanup.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "core/handshake.hpp"
#include "core/process.hpp"
#include "core/stderr.hpp"
#include "core/test_async.hpp"
#include "core/test_support.hpp"

// Exercises the core launch path end to end against scenario-driven cores built in a temporary
// sealed runtime. StandIn builds and resolves that runtime. Started spawns the child, records its
// kernel identity and pumps its stderr into a shared ring. Tests then read the handshake from
// stdout, talk HTTP to the announced endpoint and tear the process group down. Each scenario is a
// JSON object written into the data folder, and the core's observations come back as events
// through wait_for_event. Teardown order matters: kill_group reaps the child, and close_stderr
// succeeds only once every holder of the stderr pipe is gone.
extern char** environ;

namespace tarn::core::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Every async helper here (on_host, pumps, drains) runs on this one host runtime executor.
asio::any_io_executor host() { return async::host_runtime().executor(); }

using J = nlohmann::json;

// A sealed runtime with the stand-in, a data folder and a scenario.
struct StandIn {
  TempDir dir;
  fs::path root = dir.path() / "runtime";
  fs::path data = dir.path() / "data";
  RuntimeCommand command;

  // Builds the runtime, trusts exactly the digest make_runtime returned and resolves the launch
  // command. Any failure throws, so a broken setup aborts the test rather than launching something
  // unchecked. site_packages adds the directory that makes PYTHONPATH appear in the expected
  // environment.
  explicit StandIn(const nlohmann::json& scenario, bool site_packages = false) {
    const std::string digest = make_runtime(root, site_packages);
    fs::create_directories(data / "run");
    write_scenario(data, scenario);
    auto resolved = resolve_research_runtime(root, "test-launch", trust_in(digest));
    if (!resolved) throw std::runtime_error(resolved.error().message);
    command = std::move(resolved).value();
  }

  // Passing std::nullopt launches with no HOME at all, which the environment rows rely on.
  CoreLaunch launch(std::optional<fs::path> home = fs::path("/home/tester")) const {
    return CoreLaunch{command.program, command.args, root, data, std::move(home)};
  }
};

// A started core with its pump; the group is killed if a test ends early.
struct Started {
  // Kept optional so the destructor can tell whether a child was ever spawned before signalling.
  std::optional<CoreChild> child;
  ProcessIdentity identity;
  std::shared_ptr<StderrRing> ring = std::make_shared<StderrRing>();
  std::optional<StderrPump> pump;
  UniqueFd out;

  explicit Started(const CoreLaunch& launch) {
    auto spawned = spawn_core_process(launch);
    if (!spawned) throw std::runtime_error(spawned.error());
    child.emplace(std::move(spawned).value());
    // Read straight after spawning, while the child is certainly unreaped, so the pid still names
    // this core.
    auto id = read_process_identity(child->pid());
    if (!id) throw std::runtime_error(id.error());
    identity = *id;
    // The pump starts before the handshake, so the core's stderr is read into ring from the first
    // byte.
    pump.emplace(pump_core_stderr(host(), child->take_stderr(), ring));
    out = child->take_stdout();
  }
  ~Started() {
    // A negative pid signals the whole group. This is skipped once the child is reaped, because
    // the pid and group number may then belong to something else.
    if (child && !child->reaped_status()) ::kill(-static_cast<pid_t>(child->pid()), SIGKILL);
  }

  Result<CoreHandshake, HandshakeFailure> handshake(std::chrono::milliseconds timeout = 10s) {
    return on_host(read_core_handshake(out, timeout));
  }
  Status kill_group() { return on_host(kill_core_process_group(child->pid(), *child)); }
  Status close_stderr() {
    // The pump is moved out and the optional cleared, so close_stderr may be called only once per
    // Started.
    StderrPump p = std::move(*pump);
    pump.reset();
    return on_host(close_core_stderr(std::move(p)));
  }
};

// Seven variables always, plus HOME only when one is given and PYTHONPATH only with site-packages.
// Tests compare unordered, so only membership and count matter.
std::vector<std::string> expected_environment(const StandIn& s, std::optional<std::string> home, bool site) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "TARNAGENT_DATA_DIR=" + s.data.string(),
      "PYTHONDONTWRITEBYTECODE=1",
      "PYTHONNOUSERSITE=1",
      "TARNAGENT_EPHEMERAL_PORT=1",
      "TARNAGENT_VAULT_MANAGED=1",
      "TARNAGENT_SOCKET_DIR=" + (s.data / "run").string(),
  };
  if (home) env.push_back("HOME=" + *home);
  if (site) env.push_back("PYTHONPATH=" + s.root.string() + ":" + (s.root / "site-packages").string());
  return env;
}

// kill with signal 0 sends nothing; failing with ESRCH means no process is left in the group. The
// short-circuit ensures errno is read only after a failure.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// ---- launch and handshake ----

TEST(CoreProcess, LaunchesTheSealedStandInAndTalksToItOverTcp) {
  // An empty scenario gives the default TCP handshake: a port and no socket path.
  StandIn s(J::object());
  Started core(s.launch());
  const auto handshake = core.handshake();
  ASSERT_TRUE(handshake.ok()) << handshake_failure_name(handshake.error());
  ASSERT_TRUE(handshake->port.has_value());
  EXPECT_FALSE(handshake->socket_path.has_value());
  EXPECT_EQ(handshake->token.size(), 43u);
  // Once the handshake is read, stdout is drained in the background so later output cannot block
  // the core.
  drain_core_stdout(host(), std::move(core.out));

  const auto launch = wait_for_event(s.data, "launch");
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ((*launch)["pid"], core.child->pid());
  // pgid equal to pid is what makes kill(-pid) in teardown reach every member.
  EXPECT_EQ((*launch)["pgid"], core.child->pid()) << "the core leads its own group";
  EXPECT_EQ((*launch)["argv"], nlohmann::json({s.command.program.string(), "--launch-id", "test-launch"}));
  EXPECT_EQ((*launch)["cwd"], fs::canonical(s.root).string());
  EXPECT_EQ((*launch)["stdin"], "/dev/null");
  // Standard streams plus the one listing /proc/self/fd: nothing leaked.
  EXPECT_EQ((*launch)["fds"], nlohmann::json({0, 1, 2, 3}));

  // The identity is the one the kernel gives this process now.
  EXPECT_EQ(core.identity.pid, core.child->pid());
  const auto again = read_process_identity(core.child->pid());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, core.identity);

  const CoreEndpoint endpoint = make_core_endpoint(*handshake, "test-launch", core.identity);
  EXPECT_EQ(endpoint.port, *handshake->port);
  // No token and a wrong token of the same 43-character length both give 401, so the check is on
  // content, not just presence or size.
  const auto refused = http_request(endpoint.port, {}, "GET", "/status", std::nullopt);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  const auto wrong = http_request(endpoint.port, {}, "GET", "/status", std::string(43, 'x'));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 401);
  // The echo shows the path and query arriving split, and a null body for a GET.
  const auto echoed = http_request(endpoint.port, {}, "GET", "/news/feed?a=1", endpoint.token);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(echoed->body),
            nlohmann::json({{"method", "GET"}, {"path", "/news/feed"}, {"query", "a=1"}, {"body", nullptr}}));
  const auto config = http_request(endpoint.port, {}, "POST", "/runtime/config", endpoint.token, R"({"set":[]})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->status, 200);

  const auto shutdown = http_request(endpoint.port, {}, "POST", "/shutdown", endpoint.token);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_EQ(shutdown->status, 200);
  // wait_exit only observes the exit; reaping happens in kill_group, which then stores the status
  // checked below.
  const auto exit = on_host(core.child->wait_exit());
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(*exit, (ChildExit{false, 0}));
  EXPECT_FALSE(core.child->reaped_status().has_value()) << "observing the exit does not reap";
  ASSERT_TRUE(core.kill_group().ok());
  EXPECT_EQ(core.child->reaped_status(), (ChildExit{false, 0}));
  EXPECT_TRUE(core.close_stderr().ok());

  // The core wrote nothing into its runtime: checked again in full (another
  // spelling of the root is another pair), it still matches its seal.
  const auto again_checked =
      resolve_research_runtime(s.root / ".", "x", trust_in(sha256_hex(read_text(s.root / "runtime-seal.json"))));
  EXPECT_TRUE(again_checked.ok()) << again_checked.error().message;
}

TEST(CoreProcess, LaunchIdsAreFreshVersion4Uuids) {
  const std::string a = new_launch_id();
  const std::string b = new_launch_id();
  // The fixed 4 and the 8/9/a/b nibble are the version and variant positions of a version-4 UUID.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a, b);
}

TEST(CoreProcess, SocketHandshakeAnnouncedBeforeTheToken) {
  StandIn s(J{{"handshake", "socket"}, {"address_first", true}});
  Started core(s.launch());
  const auto handshake = core.handshake();
  ASSERT_TRUE(handshake.ok()) << handshake_failure_name(handshake.error());
  ASSERT_TRUE(handshake->socket_path.has_value());
  EXPECT_EQ(*handshake->socket_path, s.data / "run" / "core.sock");
  EXPECT_FALSE(handshake->port.has_value());
  // Without a TCP port the endpoint port is 0, which http_request takes as "use the socket path"
  // in the call below.
  EXPECT_EQ(make_core_endpoint(*handshake, "id", core.identity).port, 0);

  const auto echoed = http_request(0, handshake->socket_path, "POST", "/portfolio/summary", handshake->token, "{}");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(echoed->body)["body"], nlohmann::json::object());
  EXPECT_TRUE(core.kill_group().ok());
  EXPECT_TRUE(core.close_stderr().ok());
}

struct EnvRow {
  const char* name;
  bool site_packages;
  std::optional<std::string> home;  // HOME given to the core
};

// One environment check runs for each EnvRow instantiated below.
class CoreEnvironment : public ::testing::TestWithParam<EnvRow> {};

TEST_P(CoreEnvironment, IsExactlyTheListedVariables) {
  const EnvRow& row = GetParam();
  StandIn s(J::object(), row.site_packages);
  // HOME is converted to a path only when the row gives one; otherwise the core gets none.
  Started core(s.launch(row.home ? std::optional<fs::path>(*row.home) : std::nullopt));
  ASSERT_TRUE(core.handshake().ok());
  const auto launch = wait_for_event(s.data, "launch");
  ASSERT_TRUE(launch.has_value());
  EXPECT_THAT((*launch)["environ"].get<std::vector<std::string>>(),
              UnorderedElementsAreArray(expected_environment(s, row.home, row.site_packages)));
  EXPECT_TRUE(core.kill_group().ok());
  EXPECT_TRUE(core.close_stderr().ok());
}

// The row's name becomes the test name, so the names must stay valid and unique test identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, CoreEnvironment,
                         ::testing::Values(EnvRow{"HomeAndSitePackages", true, "/home/tester"},
                                           EnvRow{"NoHomeNoSitePackages", false, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoreProcess, ShortFormLeavesARelativeHomeOut) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv, since the pointer getenv returned may not survive a later change to the
  // environment.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  // The short form takes HOME from there: a relative HOME is left out.
  ::setenv("HOME", "relative/home", 1);
  StandIn s(J::object());
  // The short form has no CoreLaunch and so no explicit home. It takes HOME from this process,
  // where a relative value must be dropped rather than passed on.
  auto spawned = spawn_core_process(s.command.program, s.command.args, s.root, s.data);
  // Restored before any assertion, so a failed ASSERT still leaves HOME as it was.
  if (restore) ::setenv("HOME", restore->c_str(), 1);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  CoreChild child = std::move(spawned).value();
  const auto launch = wait_for_event(s.data, "launch");
  ASSERT_TRUE(launch.has_value());
  EXPECT_THAT((*launch)["environ"].get<std::vector<std::string>>(),
              UnorderedElementsAreArray(expected_environment(s, std::nullopt, false)));
  // There is no Started here, so the group is killed by hand to avoid leaving the core running.
  EXPECT_TRUE(on_host(kill_core_process_group(child.pid(), child)).ok());
}

TEST(CoreProcess, LaunchFailuresNameTheSystemError) {
  TempDir dir;
  const auto missing = spawn_core_process(CoreLaunch{dir.path() / "nothing", {}, dir.path(), dir.path(), {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not launch core: No such file or directory");
  // The root is the working directory the core starts in, so a missing root fails the launch with
  // the same system error as a missing program.
  const auto no_root = spawn_core_process(CoreLaunch{"/bin/true", {}, dir.path() / "gone", dir.path(), {}});
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error(), "Could not launch core: No such file or directory");
}

// ---- output ----

TEST(CoreProcess, StdoutIsDrainedAfterTheReadyLine) {
  // The stand-in writes 1 MiB after its ready line before it serves; only a
  // drained pipe lets it get there.
  StandIn s(J{{"stdout_after_ready", 1 << 20}});
  // The scenario asks for 1 << 20 = 1048576 bytes after the ready line, which is far more than a
  // pipe holds unread.
  Started core(s.launch());
  const auto handshake = core.handshake();
  ASSERT_TRUE(handshake.ok());
  drain_core_stdout(host(), std::move(core.out));
  const auto answer = http_request(*handshake->port, {}, "GET", "/ping", handshake->token);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // The flooded event is written only after the core has finished its stdout, so it proves the
  // drain let the core finish writing.
  EXPECT_TRUE(wait_for_event(s.data, "flooded").has_value());
  EXPECT_TRUE(core.kill_group().ok());
  EXPECT_TRUE(core.close_stderr().ok());
}

TEST(CoreProcess, SilentCoreMissesItsDeadlineAndLeavesItsStderrTail) {
  std::string noise;
  // Lines are added until the text reaches at least 40000 bytes; the tail below assumes this
  // exceeds StderrRing::kCapacity.
  for (int i = 0; noise.size() < 40000; ++i) noise += "stderr line " + std::to_string(i) + "\n";
  StandIn s(J{{"handshake", "never"}, {"stderr", noise}});
  Started core(s.launch());
  // The inner 500 ms deadline is the behaviour under test. The outer 10 s bound gives an empty
  // optional instead of hanging if the reader never returns.
  const auto handshake = on_host_within(read_core_handshake(core.out, 500ms), 10s);
  ASSERT_TRUE(handshake.has_value()) << "the reader was still waiting 10 s into a 500 ms deadline";
  ASSERT_FALSE(handshake->ok());
  EXPECT_EQ(handshake->error(), HandshakeFailure::deadline);
  // On a loaded machine the deadline can pass before the core has written
  // all of its noise: let it finish before the group goes.
  const std::string tail = noise.substr(noise.size() - StderrRing::kCapacity);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (core.ring->bytes() != tail && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(core.kill_group().ok());
  ASSERT_TRUE(core.close_stderr().ok());
  EXPECT_EQ(core.ring->bytes(), tail);
}

TEST(CoreProcess, SecondInstanceSaysItIsAlreadyRunning) {
  StandIn s(J{{"single_instance", true}});
  Started first(s.launch());
  ASSERT_TRUE(first.handshake().ok());
  Started second(s.launch());
  const auto refused = second.handshake();
  ASSERT_FALSE(refused.ok());
  // The refused instance writes no handshake line before exiting, so the reader sees end of input
  // rather than a deadline.
  EXPECT_EQ(refused.error(), HandshakeFailure::end_of_input);
  // The exit code 3 and the stderr text are the refusal signals; the first core keeps running
  // throughout.
  EXPECT_EQ(on_host(second.child->wait_exit()).value(), (ChildExit{false, 3}));
  ASSERT_TRUE(second.kill_group().ok());
  ASSERT_TRUE(second.close_stderr().ok());
  EXPECT_THAT(second.ring->text(), HasSubstr("already running"));
  EXPECT_TRUE(first.kill_group().ok());
  EXPECT_TRUE(first.close_stderr().ok());
}

// ---- tree cleanup ----

TEST(CoreProcess, TreeCleanupTakesTheForkedGrandchildToo) {
  StandIn s(J{{"fork_child", true}});
  Started core(s.launch());
  ASSERT_TRUE(core.handshake().ok());
  const auto forked = wait_for_event(s.data, "child");
  ASSERT_TRUE(forked.has_value());
  // The forked child reports its own pid through the data folder; it must share the core's group
  // for the group kill to reach it.
  const pid_t grandchild = (*forked)["pid"];
  ASSERT_EQ(::getpgid(grandchild), static_cast<pid_t>(core.child->pid()));

  ASSERT_TRUE(core.kill_group().ok());
  EXPECT_TRUE(group_gone(static_cast<pid_t>(core.child->pid())));
  // true with SIGKILL records a death by signal, unlike {false, code} for a normal exit.
  EXPECT_EQ(core.child->reaped_status(), (ChildExit{true, SIGKILL}));
  // The grandchild held standard error too; with the group gone it closes.
  EXPECT_TRUE(core.close_stderr().ok());
}

TEST(CoreProcess, ExitIsObservedBeforeTheGroupIsKilledAndReapedOnce) {
  // The core exits on its own with 7 while its forked child lives on.
  StandIn s(J{{"fork_child", true}, {"exit_after", 0.1}, {"exit_code", 7}});
  Started core(s.launch());
  ASSERT_TRUE(core.handshake().ok());
  const auto exit = on_host(core.child->wait_exit());
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_EQ(*exit, (ChildExit{false, 7}));
  // Not reaped: the pid (and so the group number) is still ours, and the
  // orphaned member keeps the group alive.
  EXPECT_EQ(::kill(static_cast<pid_t>(core.child->pid()), 0), 0);
  EXPECT_FALSE(group_gone(static_cast<pid_t>(core.child->pid())));

  ASSERT_TRUE(core.kill_group().ok());
  // The status stays the exit code 7, since the core had already exited before the group was
  // killed.
  EXPECT_EQ(core.child->reaped_status(), (ChildExit{false, 7}));
  // Once reaped, the stored status answers; no second wait.
  EXPECT_TRUE(core.kill_group().ok());
  EXPECT_TRUE(core.close_stderr().ok());
}

TEST(CoreProcess, EscapedChildHoldingStderrFailsTheCleanupAfterTwoSeconds) {
  StandIn s(J{{"escape_child", true}});
  Started core(s.launch());
  ASSERT_TRUE(core.handshake().ok());
  const auto escaped = wait_for_event(s.data, "child");
  ASSERT_TRUE(escaped.has_value());
  const pid_t stray = (*escaped)["pid"];
  // Kills the escaped process when the test leaves scope, even after a failed ASSERT. It has left
  // the group, so kill_group cannot reach it.
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{stray};

  ASSERT_TRUE(core.kill_group().ok()) << "the group itself is gone";
  const auto started = std::chrono::steady_clock::now();
  const auto closed = core.close_stderr();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "Core stderr did not close after tree cleanup; restart refused.");
  // The wait before giving up is bounded on both sides: at least about 2 s of waiting and well
  // under 4 s overall.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST(CoreProcess, GroupKillRefusesWithoutAUsableGroup) {
  StandIn s(J::object());
  Started core(s.launch());
  // No group, group 0 and group 1 are all refused. kill(0) would signal this test's own group and
  // kill(-1) every process it may signal.
  for (const std::optional<std::int64_t> lost :
       {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{1}}) {
    const auto answer = on_host(kill_core_process_group(lost, *core.child));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Core process-group identity was lost; restart refused.");
  }
  // The core is still running, so none of the refused calls sent a signal.
  EXPECT_FALSE(core.child->try_exit().has_value()) << "no signal was sent";
  EXPECT_TRUE(core.kill_group().ok());
  EXPECT_TRUE(core.close_stderr().ok());
}

// ---- identity ----

std::uint64_t uptime_ticks() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  // Converts uptime seconds into clock ticks, the unit identity.start_time is compared in below.
  return static_cast<std::uint64_t>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

TEST(ProcessIdentity, CommandNameWithParenthesisAndSpaces) {
  TempDir dir;
  // The command name appears in parentheses in /proc/<pid>/stat, so a ')' and a space inside it
  // test that the parser does not stop at the first ')'.
  const fs::path odd = dir.path() / "a) b";
  fs::copy_file("/usr/bin/sleep", odd);
  fs::permissions(odd, static_cast<fs::perms>(0755));
  std::string name = odd.filename().string();
  std::string seconds = "30";
  char* argv[] = {name.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, odd.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::uint64_t before = uptime_ticks();
  // Waits until the exec has taken effect and the kernel reports the new command name.
  ASSERT_TRUE(eventually([&] { return read_text("/proc/" + std::to_string(pid) + "/comm") == "a) b\n"; }, 5s));

  const auto identity = read_process_identity(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(identity->pid, static_cast<std::uint32_t>(pid));
  // Started a moment ago: within the last ten seconds of uptime.
  const auto tick = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // A start time at most one tick after the uptime sample, and no more than ten seconds before it,
  // matches a process started just now.
  EXPECT_LE(identity->start_time, before + tick);
  EXPECT_GE(identity->start_time + 10 * tick, before);

  // After the kill and waitpid the pid is gone, so reading its identity must fail.
  const auto gone = read_process_identity(pid);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "The expected core process is unavailable.");
}

TEST(ProcessIdentity, RefusesPidsBelowTwo) {
  for (const std::int64_t pid : {-1, 0, 1}) {
    const auto answer = read_process_identity(pid);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Invalid core process identity.");
  }
}

// ---- the standard error ring and pump ----

TEST(StderrRing, KeepsTheLastBytesAcrossManyChunks) {
  StderrRing ring;
  std::string all;
  for (int i = 0; all.size() < 200000; ++i) {
    // Chunk sizes vary as 1 + (i * 977) % 5000 plus the index digits: i = 0 gives "a0" (2 bytes),
    // i = 1 gives 978 'b's and "1".
    std::string chunk(static_cast<std::size_t>(1 + (i * 977) % 5000), static_cast<char>('a' + i % 26));
    chunk += std::to_string(i);
    ring.append(chunk);
    all += chunk;
  }
  EXPECT_EQ(ring.bytes(), all.substr(all.size() - StderrRing::kCapacity));
  const std::string big(StderrRing::kCapacity + 10, 'q');
  ring.append(big + "end");
  // big plus "end" is kCapacity + 13 bytes, so the ring keeps it minus its first 13 bytes, and the
  // old content is gone entirely.
  EXPECT_EQ(ring.bytes(), (big + "end").substr(13));
}

// One U+FFFD for each broken character: a start of a sequence that could
// still have been completed is one character, every other bad byte its own.
TEST(StderrRing, TextReplacesEachBrokenCharacterOnce) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Each r in the expected texts marks one broken character, counted by the rule above.
  const std::string r = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"valid text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a byte that starts nothing", "a\xFF" "b", "a" + r + "b"},
      {"three bytes of a four-byte character cut at the end", "x\xF0\x9F\x98", "x" + r},
      {"two bytes of a three-byte character before a letter", "\xE2\x82z", r + "z"},
      {"a cut character before a whole one", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      {"two cut characters in a row", "\xF0\x9F\xE2\x82", r + r},
      {"stray continuation bytes, one each", "\x80\x80\xBF", r + r + r},
      {"an overlong lead and its continuation", "\xC0\xAF", r + r},
      {"E0 followed by a byte it cannot take", "\xE0\x80\x80", r + r + r},
      {"a surrogate's lead and two continuations", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a lead byte alone at the end", "ok\xE2", "ok" + r},
  };
  // A fresh ring per row keeps the rows independent.
  for (const Row& row : rows) {
    StderrRing ring;
    ring.append(row.bytes);
    EXPECT_EQ(ring.text(), row.text) << row.name;
  }
}

// The text begins at a whole line: the first line is kept while no byte was
// dropped; once bytes were dropped the text starts after the first "\n" the
// ring holds, or is empty when it holds none.
TEST(StderrRing, TextStartsAtAWholeLineOnceBytesWereDropped) {
  constexpr std::size_t kCap = StderrRing::kCapacity;
  std::string lines;
  for (int i = 0; lines.size() < kCap; ++i) lines += "line " + std::to_string(i) + "\n";
  // Cutting from the front leaves exactly kCap bytes that usually begin partway through a line.
  lines.erase(0, lines.size() - kCap);  // exactly full, starting inside a line
  const std::string after_first = lines.substr(lines.find('\n') + 1);
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::string text;
  };
  const Row rows[] = {
      {"nothing written", {}, ""},
      {"short, nothing dropped", {"first line\nsecond"}, "first line\nsecond"},
      {"exactly full, nothing dropped", {lines}, lines},
      {"exactly full in two chunks", {lines.substr(0, 100), lines.substr(100)}, lines},
      {"one byte dropped", {"x", lines}, after_first},
      {"one chunk one byte larger", {"x" + lines}, after_first},
      {"dropped, then written again", {"x", lines, "tail\n"}, lines.substr(lines.find('\n', 5) + 1) + "tail\n"},
      {"no line end after a drop", {std::string(kCap + 5, 'q')}, ""},
      {"dropped, a line end only last", {std::string(kCap, 'q'), "z\n"}, ""},
      {"dropped, one whole line after", {std::string(kCap, 'q'), "\nwhole\n"}, "whole\n"},
  };
  for (const Row& row : rows) {
    StderrRing ring;
    for (const std::string& chunk : row.chunks) ring.append(chunk);
    const std::string text = ring.text();
    // The message shows sizes and 16-byte prefixes only, since full strings near kCapacity would
    // flood the output.
    EXPECT_TRUE(text == row.text) << row.name << ": " << text.size() << " bytes beginning \"" << text.substr(0, 16)
                                  << "\", expected " << row.text.size() << " beginning \"" << row.text.substr(0, 16)
                                  << "\"";
  }
}

TEST(StderrRing, PumpFillsTheRingUntilThePipeCloses) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Owning the write end lets the writer thread close it, which gives the pump end of file.
  UniqueFd write_end(fds[1]);
  auto ring = std::make_shared<StderrRing>();
  StderrPump pump = pump_core_stderr(host(), UniqueFd(fds[0]), ring);
  std::string all;
  for (int i = 0; all.size() < 100000; ++i) all += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    std::string_view rest = all;
    while (!rest.empty()) {
      // Writes in pieces of at most 3000 bytes and stops on any error or zero-length write.
      const ssize_t n = ::write(write_end.get(), rest.data(), std::min<std::size_t>(rest.size(), 3000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    write_end.reset();
  });
  // Joined before closing: the pipe is only at end of file once the writer has released its end,
  // and close_core_stderr relies on that.
  writer.join();
  EXPECT_TRUE(on_host(close_core_stderr(std::move(pump))).ok());
  EXPECT_EQ(ring->bytes(), all.substr(all.size() - StderrRing::kCapacity));
}

}  // namespace
}  // namespace tarn::core::test
