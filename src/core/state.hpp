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
#include "core/endpoint.hpp"
#include "async/one_shot.hpp"
#include "util/locked.hpp"

namespace tarn::async {
class Runtime;
}

namespace tarn::core {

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

// Shared between the supervisor and the commands.
struct SupervisorShared {
  Locked<CoreStatus> status{"core status"};
  Locked<std::optional<CoreEndpoint>> live{"live core"};  // none: no core running
  std::atomic<bool> restart_locked{false};
};

CoreStatus read_core_status(SupervisorShared& supervisor);
std::optional<CoreEndpoint> read_core_endpoint(SupervisorShared& supervisor);

struct SupervisorConfig {
  std::chrono::seconds handshake{10};
  std::chrono::seconds retry_base{2};
  std::chrono::seconds short_run{10};
  double shutdown_grace_seconds = 8.0;
  std::chrono::milliseconds stop_poll{200};
};

// A request to the supervisor task.
enum class SupervisorCommand { start, stop, restart };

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
