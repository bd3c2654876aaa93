#include "util/spawn.hpp"
#include "util/signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tarn {
namespace {

// The kernel's own sigaction: the C library refuses its internal signals
// (32 and 33) to sigaction, and a parent that ignores them is what a child
// must not inherit.
KernelSigaction kernel_sigaction(int sig, const KernelSigaction* act) {
  KernelSigaction old{};
  EXPECT_EQ(::syscall(SYS_rt_sigaction, sig, act, &old, sizeof(unsigned long)), 0) << "signal " << sig;
  return old;
}

// The parent's dispositions and mask as a host may leave them: SIGPIPE and
// others ignored (the C library's internal signals among them), one blocked.
// Restored when the test ends.
class ParentSignals {
 public:
  ParentSignals() {
    const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
    for (int sig : kIgnored) saved_.push_back(kernel_sigaction(sig, &ignore));
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~ParentSignals() {
    for (std::size_t i = 0; i < saved_.size(); ++i) kernel_sigaction(kIgnored[i], &saved_[i]);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  static constexpr int kIgnored[] = {SIGPIPE, SIGUSR1, SIGHUP, 32, 33, 40};

 private:
  std::vector<KernelSigaction> saved_;
  sigset_t old_mask_{};
};

// The lines of /proc/self/status that a child started through SpawnSetup
// prints about its signals, and its exit status.
std::pair<std::string, int> child_signal_lines(bool own_group) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed", -1};
  SpawnSetup setup;
  EXPECT_EQ(setup.init(), 0);
  EXPECT_EQ(setup.reset_signals(own_group), 0);
  EXPECT_EQ(posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO), 0);
  std::vector<std::string> argv = {"/usr/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return {"posix_spawn failed: " + std::to_string(rc), -1};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SpawnSetup, TheChildStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  const ParentSignals parent;
  for (const bool own_group : {false, true}) {
    const auto [out, code] = child_signal_lines(own_group);
    EXPECT_EQ(code, 0) << out;
    // Bits 31 and 32 (0x180000000) are the C library's internal signals.
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << "own group: " << own_group;
  }
}

// The SigIgn line of /proc/self/status in a child started by fork and exec,
// as the speech child and GLib's spawning start theirs: what it inherits.
// (posix_spawn without resetting the C library's internal signals makes
// them ignored in every child; SpawnSetup resets them.)
std::string forked_child_ignored() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  char grep[] = "/usr/bin/grep";
  char pattern[] = "^SigIgn:";
  char status[] = "/proc/self/status";
  char* const args[] = {grep, pattern, status, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(args[0], args, environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (pid < 0) return "fork failed";
  ::waitpid(pid, nullptr, 0);
  return out;
}

void on_signal(int) {}

// A host started with signals ignored (the C library's internal ones among
// them) sets each back to its default at start, so that a child started
// without resetting its signals does not inherit them; a handler stays.
TEST(InheritedSignals, TheCLibrarysInternalSignalsGoBackToTheirDefaultAndTheRestStay) {
  std::vector<KernelSigaction> saved;
  for (int sig = 1; sig < _NSIG; ++sig) saved.push_back(kernel_sigaction(sig, nullptr));
  {
    const ParentSignals parent;  // SIGPIPE, SIGUSR1, SIGHUP, 32, 33 and 40 ignored
    struct sigaction handled {};
    handled.sa_handler = on_signal;
    ASSERT_EQ(::sigaction(SIGUSR2, &handled, nullptr), 0);

    default_inherited_internal_signals();

    for (const int sig : ParentSignals::kIgnored) {
      const bool internal = sig == 32 || sig == 33;
      EXPECT_EQ(kernel_sigaction(sig, nullptr).handler, internal ? SIG_DFL : SIG_IGN) << "signal " << sig;
    }
    EXPECT_EQ(kernel_sigaction(SIGUSR2, nullptr).handler, on_signal);
    // What a child inherits through exec: SIGHUP (1), SIGUSR1 (10), SIGPIPE
    // (13) and 40 as the user left them, 32 and 33 no longer.
    EXPECT_EQ(forked_child_ignored(), "SigIgn:\t0000008000001201\n");
  }
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) kernel_sigaction(sig, &saved[static_cast<std::size_t>(sig - 1)]);
  }
}

}  // namespace
}  // namespace tarn
