// The speech child process against the stand-in synthesiser of a sealed test
// runtime: outcomes, the exact environment and descriptors, stops with a
// grandchild in the group, parent death, a dropped task, and the speech
// worker's runtime check.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "speech/session.hpp"
#include "speech/speech_fixture.hpp"
#include "speech_linux/process.hpp"
#include "speech_linux/worker.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"
#include "util/fd.hpp"
#include "util/numbers.hpp"

namespace tarn::speech::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// As the host does at start-up: a write to a gone reader answers EPIPE.
const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// A success becomes "bytes:<size>" and a failure becomes its sentence, so one string per table row
// covers both outcomes.
std::string answer_text(const Result<std::string>& answer) {
  return answer ? "bytes:" + format_int(answer.value().size()) : answer.error();
}

// This is the baseline request: no playback, no pulse sink and a 10 s limit. Each test overrides
// only the fields it exercises.
SpeechProcessRequest request_for(const SpeechRuntime& runtime, std::string input, CancelReceiver cancel) {
  return SpeechProcessRequest{
      .input = std::move(input),
      .working_dir = runtime.root(),
      .program = runtime.synthesiser(),
      .args = {"--stdin"},
      .cancel_receiver = std::move(cancel),
      .time_limit = 10s,
      .playback = false,
      .pulse = {},
  };
}

// Spawning onto the shell runtime with use_future returns at once, so the test can inspect or stop
// the child while it is still running.
std::future<std::optional<Result<std::string>>> start_on_shell(SpeechProcessRequest request) {
  auto run = run_speech_process(std::move(request));
  return asio::co_spawn(async::shell_runtime().executor(), tarn::test::as_optional(std::move(run)), asio::use_future);
}

// ---- outcomes ----

struct OutcomeRow {
  const char* name;
  std::string input;
  std::string answer;  // "bytes:<n>" or the sentence
  std::chrono::milliseconds limit = 10s;
  bool missing_program = false;
  bool missing_folder = false;
};

// Output of exactly 16384 bytes succeeds and 16385 bytes fails, so the cap includes its limit. The
// flooding writer gets a 2 s limit to reach the timeout quickly. The 1 MiB tail makes the input
// too large for the pipe to absorb, so a child that exits without reading makes the write fail
// with EPIPE.
TEST(SpeechChild, OutcomeTable) {
  SpeechRuntime runtime;
  const std::string large_tail(1 << 20, 'x');
  const OutcomeRow rows[] = {
      {"ExactlyTheLimit", stand_in_mode("@out 16384"), "bytes:16384"},
      {"OneByteOver", stand_in_mode("@out 16385"), std::string(kSpeechCouldNotComplete)},
      {"EndlessWriter", stand_in_mode("@flood"), std::string(kSpeechTimedOut), 2s},
      {"ExitsWithoutReadingALargeInput", stand_in_mode("@noread") + large_tail, std::string(kSpeechInputFailed)},
      {"NonZeroExit", stand_in_mode("@exit 3"), std::string(kSpeechCouldNotComplete)},
      {"DeathBySignal", stand_in_mode("@kill"), std::string(kSpeechCouldNotComplete)},
      {"EmptyInput", "", "bytes:0"},
      {"ProgramMissing", "", std::string(kSpeechCouldNotStart), 10s, true},
      // A step of the child itself fails: reported as a start failure, not
      // as the exit status of a program that ran.
      {"WorkingFolderMissing", "", std::string(kSpeechCouldNotStart), 10s, false, true},
  };
  for (const OutcomeRow& row : rows) {
    runtime.clear_record();
    // The sender stays alive for the whole iteration, because dropping every sender counts as a
    // stop (see the stop test below).
    auto [sender, receiver] = async::Channel<CancelSignal>::make();
    SpeechProcessRequest request = request_for(runtime, row.input, std::move(receiver));
    request.time_limit = row.limit;
    if (row.missing_program) request.program = runtime.root() / "tarnagentd" / "speech" / "absent";
    if (row.missing_folder) request.working_dir = runtime.root() / "absent";
    const auto answer = tarn::test::on_shell(run_speech_process(std::move(request)));
    EXPECT_EQ(answer_text(answer), row.answer) << row.name;
    // Neither start failure runs the program, and neither has a group to check, so those rows end
    // here.
    const bool starts = !row.missing_program && !row.missing_folder;
    EXPECT_EQ(runtime.ran(), starts) << row.name;
    if (!starts) continue;
    if (answer) {
      EXPECT_EQ(answer.value(), std::string(answer.value().size(), '\0')) << row.name;
    }
    const auto pgid = runtime.pgid();
    ASSERT_TRUE(pgid.has_value()) << row.name;
    // A process group id equal to the child's pid means the child leads a group of its own, which
    // the group kill relies on.
    EXPECT_EQ(*pgid, *runtime.pid()) << row.name << ": a group of its own";
    EXPECT_TRUE(group_gone(*pgid)) << row.name;
  }
  // The missing-program and missing-folder rows never ran, so the record still holds the input of
  // EmptyInput.
  EXPECT_EQ(runtime.input(), "") << "the last started row sent an empty input";
}

// ---- what the child gets ----

struct EnvironmentRow {
  const char* name;
  bool playback;
  std::optional<std::string> home;
};

TEST(SpeechChild, ExactEnvironmentAndSignals) {
  struct sigaction own {};
  // This confirms that the parent really ignores SIGPIPE, so the later check that the child has
  // the default disposition proves the child reset it.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &own), 0);
  ASSERT_EQ(own.sa_handler, SIG_IGN) << "the test process ignores SIGPIPE, as the host does";

  SpeechRuntime runtime;
  const std::string root = runtime.root().native();
  const std::string uid = format_int(::getuid());
  // Only these two variables pass without playback. Anything else in the parent's environment,
  // such as the noise variable set below, must be absent.
  const std::map<std::string, std::string> base = {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  // Playback adds the speech library path, copies HOME only when the host has one, and derives the
  // audio paths from the uid. For uid 1000, PULSE_SERVER is "unix:/run/user/1000/pulse/native".
  auto with_playback = [&](std::optional<std::string> home) {
    auto env = base;
    env["LD_LIBRARY_PATH"] = root + "/tarnagentd/speech/lib";
    if (home) env["HOME"] = *home;
    env["XDG_RUNTIME_DIR"] = "/run/user/" + uid;
    env["PULSE_SERVER"] = "unix:/run/user/" + uid + "/pulse/native";
    return env;
  };
  const EnvironmentRow rows[] = {
      {"WithoutPlayback", false, "/home/speech-test"},
      {"PlaybackWithHome", true, "/home/speech-test"},
      {"PlaybackWithoutHome", true, std::nullopt},
  };

  for (const EnvironmentRow& row : rows) {
    runtime.clear_record();
    // The scoped environment is restored at the end of each iteration. A row whose home is nullopt
    // runs with HOME absent.
    testing::ScopedEnv env;
    env.set("HOME", row.home);
    env.set("TARN_SPEECH_PROBE_NOISE", "must not pass");
    auto [sender, receiver] = async::Channel<CancelSignal>::make();
    SpeechProcessRequest request = request_for(runtime, "hello", std::move(receiver));
    request.playback = row.playback;
    const auto answer = tarn::test::on_shell(run_speech_process(std::move(request)));
    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();

    const auto expected = row.playback ? with_playback(row.home) : base;
    EXPECT_EQ(runtime.environment(), expected) << row.name;
    // The expected folder is the canonical root, so a root reached through a symlink still
    // compares equal.
    EXPECT_EQ(runtime.cwd(), std::filesystem::canonical(runtime.root()).native()) << row.name;
    EXPECT_EQ(runtime.input(), "hello") << row.name;

    const auto masks = runtime.signal_masks();
    ASSERT_TRUE(masks.contains("SigIgn") && masks.contains("SigBlk")) << row.name;
    // The SigIgn and SigBlk masks are hexadecimal, and signal n occupies bit n-1. For SIGPIPE (13)
    // that is 1 << 12, or 0x1000.
    const auto ignored = std::stoull(masks.at("SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << row.name << ": SIGPIPE has its default disposition";
    EXPECT_EQ(ignored, 0u) << row.name << ": no signal ignored";
    EXPECT_EQ(std::stoull(masks.at("SigBlk"), nullptr, 16), 0u) << row.name << ": nothing blocked";
  }
}

// What the child holds while it runs, read from outside: its three streams
// and the open script of its shell, although the host holds descriptors
// without close-on-exec.
TEST(SpeechChild, TheChildHoldsOnlyItsThreeStreams) {
  SpeechRuntime runtime;
  // These descriptors are opened without close-on-exec, standing in for what the host may hold;
  // none of them may reach the child.
  UniqueFd leaked_file(::open("/dev/null", O_RDONLY));
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  UniqueFd leaked_read(leaked_pipe[0]), leaked_write(leaked_pipe[1]);
  ASSERT_TRUE(leaked_file);

  auto [sender, receiver] = async::Channel<CancelSignal>::make();
  auto running = start_on_shell(request_for(runtime, stand_in_mode("@sleep"), std::move(receiver)));
  ASSERT_TRUE(runtime.wait_for_grandchild().has_value());
  const pid_t pid = *runtime.pid();

  std::map<int, std::string> fds;
  // Each entry under /proc/<pid>/fd is named by its descriptor number and links to its target.
  const std::filesystem::path listing = "/proc/" + format_int(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(listing)) {
    fds[std::stoi(entry.path().filename().native())] = std::filesystem::read_symlink(entry.path()).native();
  }
  // The stop is sent only after the listing is read, so the descriptors are captured while the
  // child still runs.
  sender.send(CancelSignal{});
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
  EXPECT_TRUE(fds.at(0).starts_with("pipe:")) << fds.at(0);
  EXPECT_TRUE(fds.at(1).starts_with("pipe:")) << fds.at(1);
  // The child's stderr goes to /dev/null, while its stdin and stdout are pipes.
  EXPECT_EQ(fds.at(2), "/dev/null");
  for (const auto& [fd, target] : fds) {
    if (fd > 2) {
      // Any descriptor above 2 may only be the script that the synthesiser's shell has open; a
      // leaked file or pipe would show a different target.
      EXPECT_EQ(target, runtime.synthesiser().native()) << "descriptor " << fd;
    }
  }
}

// ---- stops ----

TEST(SpeechChild, AStopKillsTheWholeGroupAndPairsThePulses) {
  SpeechRuntime runtime;
  // A session is stopped in two ways: by an explicit message, or by dropping the last sender,
  // which must have the same effect.
  for (const bool drop_sender : {false, true}) {
    const char* name = drop_sender ? "EverySenderGone" : "StopMessage";
    runtime.clear_record();
    PulseLog pulses;
    auto [sender, receiver] = async::Channel<CancelSignal>::make();
    // Holding the sender in an optional lets the second round drop it with reset.
    std::optional<CancelSender> held(std::move(sender));
    SpeechProcessRequest request = request_for(runtime, stand_in_mode("@sleep"), std::move(receiver));
    request.playback = true;
    request.pulse = pulses.sink();
    auto running = start_on_shell(std::move(request));

    const auto grandchild = runtime.wait_for_grandchild();
    ASSERT_TRUE(grandchild.has_value()) << name;
    const pid_t pgid = *runtime.pgid();
    // The start pulse goes out once the child runs, before any stop, and it is sent only once.
    EXPECT_EQ(pulses.kinds(), Strings{"start"}) << name;
    if (drop_sender) {
      held.reset();
    } else {
      held->send(CancelSignal{});
    }
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << name;
    EXPECT_EQ(answer_text(*running.get()), kSpeechStopped) << name;
    EXPECT_EQ(pulses.kinds(), (Strings{"start", "end"})) << name;
    EXPECT_TRUE(group_gone(pgid)) << name << ": the sleeper ignores SIGTERM and its grandchild shares the group";
  }
}

// A spawn failure sends neither pulse, so no end pulse can arrive without its start.
TEST(SpeechChild, AChildThatDidNotStartSendsNoPulse) {
  SpeechRuntime runtime;
  PulseLog pulses;
  auto [sender, receiver] = async::Channel<CancelSignal>::make();
  SpeechProcessRequest request = request_for(runtime, "", std::move(receiver));
  request.program = runtime.root() / "absent";
  request.playback = true;
  request.pulse = pulses.sink();
  EXPECT_EQ(answer_text(tarn::test::on_shell(run_speech_process(std::move(request)))), kSpeechCouldNotStart);
  EXPECT_EQ(pulses.kinds(), Strings{});
}

// ---- the host goes away ----

// A probe process runs a sleeping child and is killed; the kernel kills the
// child with it.
TEST(SpeechChild, DiesWithTheHost) {
  SpeechRuntime runtime;
  // The probe is a separate process that starts its own speech child, so killing the probe plays
  // the host dying.
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    ::execl(TARN_SPEECH_PROBE, TARN_SPEECH_PROBE, runtime.root().c_str(), runtime.synthesiser().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The grandchild's appearance shows that the probe's speech child is running before the probe is
  // killed.
  const auto grandchild = runtime.wait_for_grandchild();
  ASSERT_TRUE(grandchild.has_value());
  const pid_t child = *runtime.pid();
  ASSERT_EQ(::kill(probe, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);

  // Gone, or at most a zombie waiting for its new parent.
  auto gone = [child] {
    const std::string stat = core::test::read_text("/proc/" + format_int(child) + "/stat");
    const auto paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
  };
  EXPECT_TRUE(core::test::eventually(gone, 5s));
  ::kill(-*runtime.pgid(), SIGKILL);  // the grandchild is not the probe's child
}

// A command's task destroyed mid-session (its runtime shut down): the permit
// comes back and the child's whole group is killed.
TEST(SpeechChild, ADroppedTaskFreesThePermitAndKillsTheGroup) {
  SpeechRuntime runtime;
  SpeechState state;
  // Holding the io_context in a unique_ptr lets the test destroy it, and with it the suspended
  // coroutine, at a chosen moment.
  auto context = std::make_unique<asio::io_context>();
  auto task = [](SpeechState& state, SpeechRuntime& runtime) -> asio::awaitable<void> {
    auto session = begin_speech_session(state, 7);
    if (!session) co_return;
    // The session's cancel receiver moves into the request, so the child is stopped through the
    // session.
    auto run = run_speech_process(request_for(runtime, stand_in_mode("@sleep"), session.value().take_cancel_receiver()));
    (void)co_await std::move(run);
    // This line is never reached here: the task is destroyed while it is suspended, so the
    // session's and the process's destructors alone must release the permit and kill the group.
    end_speech_session(state, std::move(session).value());
  };
  asio::co_spawn(*context, task(state, runtime), asio::detached);
  std::thread worker([&] { context->run(); });

  ASSERT_TRUE(runtime.wait_for_grandchild().has_value());
  const pid_t pgid = *runtime.pgid();
  // While the session runs, it holds the single permit.
  EXPECT_EQ(state.permit.available(), 0u);
  context->stop();
  worker.join();
  context.reset();  // destroys the suspended task

  EXPECT_EQ(state.permit.available(), 1u);
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_TRUE(begin_speech_session(state, 8).ok()) << "the next session begins";
}

// ---- the speech worker ----

struct WorkerRow {
  const char* name;
  // A row without a kind still starts from a speaking runtime; the test then removes "tarnagentd"
  // and seals the root again.
  std::optional<RuntimeKind> kind;  // none: a root without "tarnagentd"
  bool verified;
};

TEST(SpeechWorker, ResolutionTable) {
  const WorkerRow rows[] = {
      {"Packaged", RuntimeKind::speaking, true},
      {"BrokenSeal", RuntimeKind::broken_seal, false},
      {"RootWithoutTarnagentd", std::nullopt, false},
  };
  for (const WorkerRow& row : rows) {
    SpeechRuntime runtime(row.kind.value_or(RuntimeKind::speaking));
    core::RuntimeTrust trust = runtime.trust();
    std::filesystem::path root = runtime.root();
    if (!row.kind) {
      // After resealing, the seal itself is valid, so the refusal must come from the missing
      // "tarnagentd" directory.
      std::filesystem::remove_all(root / "tarnagentd");
      trust = core::test::trust_in(core::test::seal_runtime(root));
    }
    const auto worker = tarn::test::on_shell(await_speech_worker(root, trust));
    ASSERT_EQ(worker.ok(), row.verified) << row.name;
    if (!row.verified) {
      EXPECT_EQ(worker.error(), kSpeechRuntimeUnverified) << row.name;
      continue;
    }
    // A verified worker runs the canonical tarnagentd binary with "--speech-worker" as its only
    // argument.
    EXPECT_EQ(worker.value().program, std::filesystem::canonical(root / "tarnagentd" / "tarnagentd")) << row.name;
    EXPECT_EQ(worker.value().args, Strings{"--speech-worker"}) << row.name;
  }
}

}  // namespace
}  // namespace tarn::speech::test
