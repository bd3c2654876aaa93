#include "speech_linux/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "paths/paths.hpp"
#include "util/fd.hpp"
#include "util/numbers.hpp"
#include "util/pidfd.hpp"

namespace tarn::speech {
namespace fs = std::filesystem;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kFirstReadSize = 1024;

Failure<std::string> failed(std::string_view sentence) { return fail(std::string(sentence)); }

// ---- the start ----

// Everything the child needs, prepared before the fork: after it, the child
// may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  pid_t parent = 0;
  int stdin_fd = -1;   // the read end of the input pipe
  int stdout_fd = -1;  // the write end of the output pipe
  int stderr_fd = -1;  // the null device
  int report_fd = -1;  // close-on-exec: closed by a successful exec, else it carries errno
};

void point_at(std::vector<std::string>& text, std::vector<char*>& pointers) {
  for (auto& entry : text) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
}

// Makes `fd` a descriptor above the three standard ones (close-on-exec), so
// that the child's dup2 onto 0, 1 and 2 never overwrites a source it still
// needs. Only a host started with a closed standard stream hands out such
// low numbers.
UniqueFd above_stdio(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  const int value = error;
  (void)!::write(report_fd, &value, sizeof value);
  ::_exit(127);
}

bool onto(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;  // the copy is not close-on-exec
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_child(const ChildPlan& plan) {
  // The kernel kills the child when the host dies; a host that already died
  // between the fork and this call is caught by the parent check.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(1);
  if (::setpgid(0, 0) != 0) report_and_exit(plan.report_fd, errno);
  if (!onto(plan.stdin_fd, STDIN_FILENO) || !onto(plan.stdout_fd, STDOUT_FILENO) ||
      !onto(plan.stderr_fd, STDERR_FILENO)) {
    report_and_exit(plan.report_fd, errno);
  }
  if (::chdir(plan.dir.c_str()) != 0) report_and_exit(plan.report_fd, errno);

  // Nothing of the host beyond the three streams reaches the child (no
  // listener, lock file or core socket), also no descriptor that some
  // library opened without close-on-exec. The report pipe stays until exec.
  const auto report = static_cast<unsigned>(plan.report_fd);
  bool closed = report == 3 || ::close_range(3, report - 1, 0) == 0;
  if (closed) closed = ::close_range(report + 1, ~0u, 0) == 0;
  if (!closed) {
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top && fd < 1048576; ++fd) {
      if (static_cast<int>(fd) != plan.report_fd) ::close(static_cast<int>(fd));
    }
  }

  // Every signal back to its default (an ignored SIGPIPE would otherwise
  // survive the exec) and nothing blocked.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  report_and_exit(plan.report_fd, errno);
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct Started {
  pid_t pid = -1;
  UniqueFd input;   // the write end of the child's standard input
  UniqueFd output;  // the read end of its standard output
};

// Forks and execs the child. Any failure before the program runs (the
// child's own steps included) is a failed start, with no child left.
Result<Started> start_child(const SpeechProcessRequest& request) {
  ChildPlan plan;
  plan.argv_text.push_back(request.program.native());
  plan.argv_text.insert(plan.argv_text.end(), request.args.begin(), request.args.end());
  plan.env_text = speech_environment(request.working_dir, request.playback, paths::home_dir(), ::getuid());
  point_at(plan.argv_text, plan.argv);
  point_at(plan.env_text, plan.envp);
  plan.dir = request.working_dir.native();
  plan.parent = ::getpid();

  int in[2];
  int out[2];
  int report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(kSpeechCouldNotStart);
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(kSpeechCouldNotStart);
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(kSpeechCouldNotStart);
  UniqueFd report_read(report[0]), report_write(report[1]);
  UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  in_read = above_stdio(std::move(in_read));
  out_write = above_stdio(std::move(out_write));
  report_write = above_stdio(std::move(report_write));
  null_device = above_stdio(std::move(null_device));
  if (!in_read || !out_write || !report_write || !null_device) return failed(kSpeechCouldNotStart);
  plan.stdin_fd = in_read.get();
  plan.stdout_fd = out_write.get();
  plan.stderr_fd = null_device.get();
  plan.report_fd = report_write.get();

  // No handler of the host may run in the child before its dispositions are
  // reset: every signal stays blocked across the fork.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failed(kSpeechCouldNotStart);

  in_read.reset();
  out_write.reset();
  null_device.reset();
  report_write.reset();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    // The child reported a failed step (or the pipe failed): it has exited
    // or is about to, and nobody else reaps it.
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    return failed(kSpeechCouldNotStart);
  }
  return Started{pid, std::move(in_write), std::move(out_read)};
}

// ---- the running child ----

// Owns a started child through its pidfd. Until finish() has run it is the
// guard: destroying it (the calling task dropped) kills the group and reaps
// the child.
class SpeechChild {
 public:
  SpeechChild(asio::any_io_executor executor, pid_t pid, UniqueFd pidfd)
      : pid_(pid), pidfd_(executor, pidfd.release()) {}
  SpeechChild(const SpeechChild&) = delete;
  SpeechChild& operator=(const SpeechChild&) = delete;
  ~SpeechChild() { finish(); }

  // Completes once the child has exited, without reaping it, so that its
  // pid and group number stay ours until the group is killed.
  asio::awaitable<Result<siginfo_t>> wait_exit() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.native_handle()), &info,
                   WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        co_return fail(std::string(kSpeechDidNotStop));
      }
      if (info.si_pid != 0) co_return info;
      // A pidfd turns readable when its process has exited.
      auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      if (ec) co_return fail(std::string(kSpeechDidNotStop));
    }
  }

  // Kills the group and the child and reaps it; failures are ignored. A
  // killed child exits at once, so the wait is short.
  void finish() {
    if (finished_) return;
    finished_ = true;
    ::kill(-pid_, SIGKILL);
    pidfd_send_signal(pidfd_.native_handle(), SIGKILL);
    // By pid, not through the pidfd: the runtime made the pidfd non-blocking,
    // and a non-blocking pidfd answers EAGAIN instead of waiting. The pid is
    // still ours, as nobody else reaps our children.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  bool finished_ = false;
};

// ---- the work ----

// Completes when the session's stop signal comes (a message, or every
// sender gone). The wait itself is a timer of the runtime, which the channel
// rings from the system executor through a weak reference: the channel holds
// neither this task nor its runtime's executor, so a task destroyed with its
// runtime is really gone (and its guard runs), and a late signal, or the
// sender dropped after the runtime itself is gone, finds nothing to touch.
asio::awaitable<void> stop_requested(CancelReceiver& receiver) {
  struct Bell {
    explicit Bell(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
  };
  const auto strand = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(strand);
  // The ring is posted to this strand, so it cannot run before the wait below
  // has started.
  receiver.async_receive([weak = std::weak_ptr<Bell>(bell)](std::error_code, std::optional<CancelSignal>) {
    const auto alive = weak.lock();
    if (!alive) return;
    asio::post(alive->timer.get_executor(), [weak] {
      if (const auto rung = weak.lock()) rung->timer.cancel();
    });
  });
  (void)co_await bell->timer.async_wait(kTuple);
}

// Reads standard output to its end, but never more than one byte over the
// limit: a child that writes on is no longer read and blocks.
asio::awaitable<Result<std::string>> read_output(asio::posix::stream_descriptor& output) {
  std::string bytes(kFirstReadSize, '\0');
  std::size_t size = 0;
  while (size <= kSpeechOutputLimit) {
    if (size == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kSpeechOutputLimit + 1));
    auto [ec, n] = co_await output.async_read_some(asio::buffer(bytes.data() + size, bytes.size() - size), kTuple);
    size += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return failed(kSpeechOutputFailed);
  }
  bytes.resize(size);
  co_return bytes;
}

asio::awaitable<Result<std::string>> exchange(asio::posix::stream_descriptor& input,
                                              asio::posix::stream_descriptor& output, SpeechChild& child,
                                              const std::string& text) {
  if (!text.empty()) {
    auto [ec, written] = co_await asio::async_write(input, asio::buffer(text), kTuple);
    if (ec || written != text.size()) co_return failed(kSpeechInputFailed);
  }
  std::error_code ignored;
  input.close(ignored);  // end of input for the child

  auto answer = co_await read_output(output);
  if (!answer) co_return answer;
  auto exit = co_await child.wait_exit();
  if (!exit) co_return fail(std::move(exit).error());
  const siginfo_t& info = exit.value();
  if (info.si_code != CLD_EXITED || info.si_status != 0 || answer.value().size() > kSpeechOutputLimit) {
    co_return failed(kSpeechCouldNotComplete);
  }
  co_return answer;
}

void pulse(const SpeechProcessRequest& request, std::string_view kind) {
  if (request.playback && request.pulse) request.pulse(kind);
}

// The whole run, on a strand of its own so that the stop, the work and the
// time limit never race each other's handlers. (Optional only because
// co_spawn needs a default value.)
asio::awaitable<std::optional<Result<std::string>>> run_on_strand(SpeechProcessRequest request) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;

  auto started = start_child(request);
  if (!started) co_return Result<std::string>(fail(std::move(started).error()));
  const pid_t pid = started.value().pid;
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    co_return Result<std::string>(failed(kSpeechNoProcessIdentity));
  }
  SpeechChild child(executor, pid, std::move(pidfd));  // the guard is armed from here

  asio::posix::stream_descriptor input(executor);
  asio::posix::stream_descriptor output(executor);
  std::error_code ec;
  input.assign(started.value().input.get(), ec);
  if (ec) co_return Result<std::string>(failed(kSpeechInputUnavailable));
  started.value().input.release();
  output.assign(started.value().output.get(), ec);
  if (ec) co_return Result<std::string>(failed(kSpeechOutputUnavailable));
  started.value().output.release();

  pulse(request, "start");
  asio::steady_timer limit(executor, request.time_limit);
  auto first = co_await (stop_requested(request.cancel_receiver) ||
                         exchange(input, output, child, request.input) || limit.async_wait(kTuple));
  Result<std::string> answer = failed(kSpeechStopped);
  if (first.index() == 1) answer = std::move(std::get<1>(first));
  if (first.index() == 2) answer = failed(kSpeechTimedOut);
  pulse(request, "end");
  child.finish();
  co_return answer;
}

}  // namespace

std::vector<std::string> speech_environment(const fs::path& working_dir, bool playback,
                                            const std::optional<fs::path>& home, uid_t uid) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
  if (!playback) return env;
  env.push_back("LD_LIBRARY_PATH=" + (working_dir / "tarnagentd" / "speech" / "lib").native());
  if (home) env.push_back("HOME=" + home->native());
  const std::string runtime_dir = "/run/user/" + format_int(uid);
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  env.push_back("PULSE_SERVER=unix:" + runtime_dir + "/pulse/native");
  return env;
}

asio::awaitable<Result<std::string>> run_speech_process(SpeechProcessRequest request) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = run_on_strand(std::move(request));
  auto answer = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  co_return std::move(*answer);
}

}  // namespace tarn::speech
