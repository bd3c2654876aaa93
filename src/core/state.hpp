// The research core link's records that the application state holds: the
// supervisor's shared record and settings, its command channel, and the
// registry of cancellable core requests. They start in the state below; the
// core link (supervisor, relay, hydration) is what changes them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "core/endpoint.hpp"
#include "async/one_shot.hpp"
#include "util/locked.hpp"

namespace tarn::async {
class Runtime;
}

namespace tarn::core {

class StderrRing;

// The handle to the host runtime (two workers, I/O and timers) that start-up
// places into the window shell's managed state. The supervisor task and what
// it starts run there, and nothing else.
struct HostRuntime {
  async::Runtime* runtime = nullptr;
};

// The supervisor's status record; `state` is one of "starting", "ready",
// "failed", "stopped" and "restart-exhausted".
struct CoreStatus {
  std::string state = "stopped";
  std::uint32_t attempts = 0;
  std::optional<std::string> launch_error;
  std::string stderr_tail;
  bool operator==(const CoreStatus&) const = default;
};

// Shared between the supervisor tasks and the commands; lives for the whole
// process. Every lock here is held only for a copy or a store, never across
// a wait.
struct SupervisorShared {
  // Raised after every state change and when a supervisor task ends; only
  // waiters present at that moment wake.
  async::Notify status_changed;
  // The current launch's standard error buffer (none before the first launch).
  Locked<std::shared_ptr<StderrRing>> stderr_ring{"core stderr ring"};
  Locked<CoreStatus> status{"core status"};
  // The live core: present from just before "ready" until its supervisor
  // leaves the running phase.
  Locked<std::optional<CoreEndpoint>> live{"live core"};
  // True from just before a supervisor task is spawned until it has ended.
  std::atomic<bool> task_alive{false};
  // Set by a stop (under the channels lock), cleared by a channel reset or a
  // spawn: a supervisor whose launch was refused and that was then asked to
  // stop (the quit sequence) is not started afresh.
  std::atomic<bool> stop_asked{false};
  // Set when the end of a core's process tree was not proved; never cleared.
  std::atomic<bool> restart_locked{false};
  // The process group of the launched core, from its spawn until its tree
  // cleanup begins; cleared under this lock before the cleanup kills and
  // reaps, so an id held here always names an unreaped child's group.
  Locked<std::optional<std::int64_t>> core_group{"core group"};
};

CoreStatus read_core_status(SupervisorShared& supervisor);
std::optional<CoreEndpoint> read_core_endpoint(SupervisorShared& supervisor);

// The last resort of a host that leaves while a stop is unproved: SIGKILL to
// the recorded core group, under its lock. True when a group was recorded
// (and signalled); false when none is.
bool kill_recorded_core_group(SupervisorShared& supervisor);

struct SupervisorConfig {
  std::chrono::seconds handshake{10};
  std::chrono::seconds retry_base{2};
  std::chrono::seconds short_run{10};
  double shutdown_grace_seconds = 8.0;
  std::chrono::milliseconds stop_poll{200};
};

// The one message of the supervisor's channel.
enum class SupervisorCommand { stop };

using SupervisorChannel = async::Channel<SupervisorCommand>;

// Both ends of the supervisor's channel; the supervisor takes the receiving
// end when it starts.
struct SupervisorChannels {
  SupervisorChannel::Sender sender;
  std::optional<SupervisorChannel::Receiver> receiver;

  static SupervisorChannels make();
};

// The requests of the operation relay that can still be cancelled: request
// id to its cancellation signal. An entry lives from the request's
// registration until the request itself removes it, whichever way it ended;
// a cancel takes the signal out and leaves the entry, so the id stays taken
// until its request has answered. Every call holds the lock for one map
// operation only and never waits; signals are set after it is released.
class CancelRegistry {
 public:
  using Signal = async::OneShot<>;

  // The id for a request that brought none: 1 first, then counting up for
  // the life of the registry (one per process). Lock-free.
  std::uint64_t next_request_id();

  // False when the id has an entry already (cancelled or not); the registry
  // is then unchanged.
  bool add(std::uint64_t request_id, Signal signal);
  // Drops the id's entry, and its signal when one is left.
  void remove(std::uint64_t request_id);
  // Takes the id's signal out and sets it. True only when this call
  // delivered it: false for an unknown id, an id cancelled before, and a
  // request that has ended (its entry is gone).
  bool cancel(std::uint64_t request_id);
  // Cancels every entry that still holds its signal; the entries stay until
  // their requests remove them. Any thread.
  void cancel_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // "cancel registry"
  std::map<std::uint64_t, std::optional<Signal>> requests_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace tarn::core
