// The research core's child process: start it with a cleared environment in
// a process group of its own, read its identity, watch for its exit without
// reaping it, and prove its whole group gone (first half of the tree
// cleanup; the second half, close_core_stderr, is in core/stderr.hpp).
//
// Nothing here reaps globally: the core is waited for through its pidfd
// only, so the statuses of other children of the host stay theirs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/endpoint.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::core {

// How a child ended.
struct ChildExit {
  bool signaled = false;  // killed by a signal, else exited
  int value = 0;          // the exit status or the signal number
  bool operator==(const ChildExit&) const = default;
  std::string describe() const;  // "exit status: 3", "signal: 9"
};

class CoreChild {
 public:
  CoreChild(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err);
  CoreChild(CoreChild&& other) noexcept;
  CoreChild& operator=(CoreChild&&) noexcept = delete;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  // A child that was never reaped is killed (through its pidfd, so never a
  // stranger) and reaped when it is already gone; callers run the tree
  // cleanup before this point.
  ~CoreChild();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // The read ends of standard output and standard error (once each).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Completes when the child has exited, leaving it unreaped, so that its
  // pid and group number cannot be reused before the group is killed.
  asio::awaitable<Result<ChildExit>> wait_exit();

  // The status of an exited child without waiting or reaping; none while it runs.
  std::optional<ChildExit> try_exit() const;

  // Set once the child was reaped (by kill_core_process_group).
  const std::optional<ChildExit>& reaped_status() const { return reaped_; }

 private:
  friend asio::awaitable<Status> kill_core_process_group(std::optional<std::int64_t> pgid, CoreChild& child);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ChildExit> reaped_;
};

// What spawn_core_process needs. `home` is HOME for the core; none leaves it unset.
struct CoreLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path root;      // working directory; PYTHONPATH when root/site-packages exists
  std::filesystem::path data_dir;  // TARNAGENT_DATA_DIR; TARNAGENT_SOCKET_DIR is data_dir/run
  std::optional<std::filesystem::path> home;
};

// The exact environment the core gets, as "NAME=value" entries.
std::vector<std::string> core_environment(const CoreLaunch& launch);

// Starts the core: working directory the root, standard input the null
// device, standard output and error pipes (close-on-exec on the host's side),
// its own process group (pgid = pid), no parent-death signal, and exactly the
// environment of core_environment. Failure: "Could not launch core: {}".
Result<CoreChild> spawn_core_process(const CoreLaunch& launch);

// The same with HOME taken from paths::home_dir().
Result<CoreChild> spawn_core_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const std::filesystem::path& root, const std::filesystem::path& data_dir);

// $HOME when it is set, not empty and absolute; otherwise none.

// The identity of `pid` from /proc/<pid>/stat.
Result<ProcessIdentity> read_process_identity(std::int64_t pid);

// Kills the core's process group, reaps the child within 2 s (a child reaped
// before keeps its stored status) and probes the group up to 50 times 100 ms
// apart until it is gone. Every failure ends in "restart refused.". Runs its
// waits as timers on the calling coroutine's executor.
asio::awaitable<Status> kill_core_process_group(std::optional<std::int64_t> pgid, CoreChild& child);

}  // namespace tarn::core
