/*
 * Starts the core as a child with posix_spawn and holds it through a pidfd in CoreChild, along
 * with the read ends of its stdout and stderr pipes. CoreChild reads exit status with waitid on
 * the pidfd, waits asynchronously by watching the pidfd become readable, and kills and tries to
 * reap a still unreaped child when destroyed. read_process_identity takes a pid's start time from
 * /proc so a reused pid can be told apart. kill_core_process_group kills the child's process
 * group, reaps the child into its stored status, then polls until the group is gone, failing with
 * a restart refusal otherwise.
 */
#include "core/process.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/pidfd.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace tarn::core {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "tarnagent_mantle_lib::core";
constexpr auto kReapWindow = 2s;
// 50 probes with 100 ms between them make the five seconds named in the failure message.
constexpr int kGroupProbes = 50;
constexpr auto kProbeInterval = 100ms;

std::string errno_text(int error) { return std::system_category().message(error); }

// si_pid 0 means a WNOHANG wait found no exit yet. CLD_EXITED carries the exit code; other codes
// carry a signal number in si_status.
std::optional<ChildExit> exit_from(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildExit{false, info.si_status};
  return ChildExit{true, info.si_status};
}

// Waits until `fd` is readable or `timeout` passes; true when readable. The
// descriptor is watched through a duplicate, so the caller keeps its own.
asio::awaitable<Result<bool>> wait_readable(int fd, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // The stream_descriptor takes ownership and closes what it holds when destroyed, so it is given
  // a close-on-exec duplicate and the caller's descriptor stays open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return fail(errno_text(errno));
  asio::posix::stream_descriptor watched(executor, copy);
  asio::steady_timer timer(executor, timeout);
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const auto first =
      co_await (watched.async_wait(asio::posix::descriptor_base::wait_read, tuple) || timer.async_wait(tuple));
  // A timeout is a normal answer, false, not an error.
  if (first.index() == 1) co_return false;
  const auto [ec] = std::get<0>(first);
  if (ec) co_return fail(ec.message());
  co_return true;
}

}  // namespace

// Example: a child killed by SIGKILL describes as "signal: 9".
std::string ChildExit::describe() const { return (signaled ? "signal: " : "exit status: ") + format_int(value); }

// ---- CoreChild ----

CoreChild::CoreChild(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}

// The moved-from object keeps pid -1 and its moved pidfd; its destructor returns early when pidfd_
// tests false.
CoreChild::CoreChild(CoreChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(std::move(other.reaped_)) {}

CoreChild::~CoreChild() {
  // Nothing to do with no pidfd or once reaped.
  if (!pidfd_ || reaped_) return;
  // Through the pidfd: the process is ours until it is reaped, never another.
  pidfd_send_signal(pidfd_.get(), SIGKILL);
  siginfo_t info{};
  // A single non-blocking wait: a child that has not finished dying right after SIGKILL stays
  // unreaped and is only logged.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    log::warn(kLogTarget, "a core process was left unreaped");
  }
}

// WNOWAIT leaves the child waitable, so this peek reaps nothing and can be const; a stored status
// answers once reaped.
std::optional<ChildExit> CoreChild::try_exit() const {
  if (reaped_) return reaped_;
  if (!pidfd_) return std::nullopt;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) !=
      0) {
    return std::nullopt;
  }
  return exit_from(info);
}

asio::awaitable<Result<ChildExit>> CoreChild::wait_exit() {
  if (reaped_) co_return *reaped_;
  if (!pidfd_) co_return fail("the core process has no pidfd");
  for (;;) {
    // Checked before each wait, as an exit before the watch began would otherwise be missed until
    // the timeout.
    if (auto exited = try_exit()) co_return *exited;
    // A pidfd turns readable when its process has exited.
    auto readable = co_await wait_readable(pidfd_.get(), std::chrono::hours(24));
    // A timeout returns true-less but ok, so the loop simply checks and waits again.
    if (!readable.ok()) co_return fail(readable.error());
  }
}

// ---- launch ----

std::vector<std::string> core_environment(const CoreLaunch& launch) {
  // A fixed environment is built instead of inheriting the host's, with PATH limited to system
  // directories.
  std::vector<std::string> env;
  env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  if (launch.home) env.push_back("HOME=" + utf8_lossy(launch.home->native()));
  env.push_back("TARNAGENT_DATA_DIR=" + utf8_lossy(launch.data_dir.native()));
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("PYTHONNOUSERSITE=1");
  env.push_back("TARNAGENT_EPHEMERAL_PORT=1");
  env.push_back("TARNAGENT_VAULT_MANAGED=1");
  std::error_code ec;
  const fs::path site = launch.root / "site-packages";
  // The error-code overload makes a failed check simply leave PYTHONPATH out.
  if (fs::is_directory(site, ec)) env.push_back("PYTHONPATH=" + launch.root.native() + ":" + site.native());
  env.push_back("TARNAGENT_SOCKET_DIR=" + (launch.data_dir / "run").native());
  return env;
}

namespace {

Failure<std::string> launch_failed(int error) { return fail("Could not launch core: " + errno_text(error)); }

}  // namespace

Result<CoreChild> spawn_core_process(const CoreLaunch& launch) {
  // Everything the child needs is prepared before it exists.
  std::vector<std::string> argv_text;
  // argv and envp hold pointers into these strings, which stay alive until posix_spawn returns.
  argv_text.push_back(launch.program.native());
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = core_environment(launch);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec keeps every pipe end out of the child except those dup2 places on its standard
  // streams, as dup2 clears that flag on the copy.
  if (::pipe2(out, O_CLOEXEC) != 0) return launch_failed(errno);
  // Wrapped at once, so every early return below closes them.
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return launch_failed(errno);
  UniqueFd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  int rc = setup.init();
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Nothing of the host beyond the three standard streams reaches the core,
  // also not a descriptor some library opened without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, launch.root.c_str());
  // The child gets a process group of its own, the group kill_core_process_group signals.
  if (rc == 0) rc = setup.reset_signals(/*own_group=*/true);
  // rc holds the error number of the first step that failed; later steps are skipped.
  if (rc != 0) return launch_failed(rc);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno.
  rc = ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return launch_failed(rc);
  // The parent's write ends are closed so the read ends reach end of file once the child's copies
  // close.
  out_write.reset();
  err_write.reset();

  // Nobody else reaps our children, so the pid cannot be reused before this.
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    // Saved before kill and waitpid can overwrite errno.
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped at once, retrying on EINTR, so no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return launch_failed(error);
  }
  return CoreChild(pid, std::move(pidfd), std::move(out_read), std::move(err_read));
}

Result<CoreChild> spawn_core_process(const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& root, const fs::path& data_dir) {
  return spawn_core_process(CoreLaunch{program, args, root, data_dir, paths::home_dir()});
}

// ---- identity ----

Result<ProcessIdentity> read_process_identity(std::int64_t pid) {
  // 0 and 1 are refused, as is any pid beyond 32 bits.
  if (pid < 2 || pid > 0xFFFFFFFFll) return fail("Invalid core process identity.");
  // Read on every request to the core: one open and one read into the stack,
  // no streams. The line is short (the command name is at most 64 bytes).
  char path[32];
  // The longest path, a ten-digit pid, takes 21 bytes and fits the buffer.
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("The expected core process is unavailable.");
  char buffer[2048];
  ssize_t length = 0;
  for (;;) {
    length = ::read(fd, buffer, sizeof buffer);
    if (length >= 0 || errno != EINTR) break;
  }
  ::close(fd);
  if (length <= 0) return fail("The expected core process is unavailable.");
  const std::string_view stat(buffer, static_cast<std::size_t>(length));
  // The last ')' ends the command name, which may itself hold spaces or parentheses.
  const auto paren = stat.rfind(')');
  if (paren == std::string_view::npos) return fail("Invalid kernel process identity.");

  // Fields after the command name start with field 3; the start time is 22.
  std::string_view rest = stat.substr(paren + 1);
  std::string_view field;
  // Twenty tokens starting at field 3 leave field 22, the start time, in field.
  for (int i = 0; i < 20; ++i) {
    const auto begin = rest.find_first_not_of(" \t\n\v\f\r");
    if (begin == std::string_view::npos) return fail("Invalid kernel process start time.");
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \t\n\v\f\r"), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  std::string_view digits = field;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto start_time = parse_int<std::uint64_t>(digits);
  if (!start_time) return fail("Invalid kernel process start time.");
  // The range check at the top makes the 32-bit cast exact.
  return ProcessIdentity{static_cast<std::uint32_t>(pid), *start_time};
}

// ---- tree cleanup, first half ----

asio::awaitable<Status> kill_core_process_group(std::optional<std::int64_t> pgid, CoreChild& child) {
  // Only pgids from 2 are used, since kill with 0 or -1 would target the caller's own group or
  // every process it may signal.
  if (!pgid || *pgid < 2 || *pgid > 0x7FFFFFFF)
    co_return fail("Core process-group identity was lost; restart refused.");
  const pid_t group = static_cast<pid_t>(*pgid);

  // ESRCH means the group is already empty, which is not an error here.
  if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) {
    co_return fail("Could not terminate the core process group; restart refused.");
  }

  // Reap the child. One reaped before keeps its stored status; asking the
  // kernel again would only give ECHILD.
  if (!child.reaped_) {
    if (!child.pidfd_) co_return fail("Could not reap the core process; restart refused.");
    // The child gets two seconds to be reaped after SIGKILL.
    const auto until = std::chrono::steady_clock::now() + kReapWindow;
    for (;;) {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd_.get()), &info, WEXITED | WNOHANG) !=
          0) {
        if (errno == EINTR) continue;
        co_return fail("Could not reap the core process; restart refused.");
      }
      if (auto exited = exit_from(info)) {
        // Stored so later calls and the destructor see the child as reaped.
        child.reaped_ = *exited;
        break;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        co_return fail("Core did not exit after termination; restart refused.");
      }
      // Waits only for the time left in the window, so the loop ends by then.
      const auto readable = co_await wait_readable(child.pidfd_.get(), left);
      if (!readable.ok()) co_return fail("Could not reap the core process; restart refused.");
    }
  }

  // Probe the group until the kernel no longer knows it. Members killed
  // above linger as zombies until their new parent reaps them.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int probe = 0; probe < kGroupProbes; ++probe) {
    // Signal 0 only probes; ESRCH means no member, zombie or not, remains. Any other result keeps
    // probing.
    if (::kill(-group, 0) != 0 && errno == ESRCH) co_return Ok{};
    // No pause after the last probe; the 49 pauses come to about 4.9 seconds.
    if (probe + 1 == kGroupProbes) break;
    timer.expires_after(kProbeInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return fail("Core descendants did not exit within five seconds; restart refused.");
}

}  // namespace tarn::core
