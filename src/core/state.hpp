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

// Request id to its cancellation signal.
class CancelRegistry {
 public:
  using Signal = async::OneShot<>;

  // False when the id is registered already.
  bool add(std::uint64_t request_id, Signal signal);
  void remove(std::uint64_t request_id);
  bool cancel(std::uint64_t request_id);
  void cancel_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // "cancel registry"
  std::map<std::uint64_t, Signal> requests_;
};

}  // namespace tarn::core
