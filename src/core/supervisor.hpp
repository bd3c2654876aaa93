// The core supervisor: the one task that owns the research core's process
// while it exists. It prepares the data directory, has the shipped runtime
// checked, launches the core, proves its identity, reads its handshake,
// publishes the live endpoint and "ready", and after a crash or a failed
// launch cleans up the whole process tree and launches again, until it gives
// up or is told to stop. It answers no command: commands read the shared
// record, and the window shell hears of every change through the sink.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/runtime_trust.hpp"
#include "core/state.hpp"

namespace tarn::core {

// The supervisor's outlet. Called from the supervisor task only, one call at
// a time, never while it holds one of its locks.
class CoreEventSink {
 public:
  virtual ~CoreEventSink() = default;
  // The state text just stored in CoreStatus.
  virtual void status(const std::string& state) = 0;
  // The text just stored as launch_error.
  virtual void crashed(const std::string& detail) = 0;
  // "core://starting", "core://ready", "core://crashed" ({}) and
  // "core://restart-exhausted" ({"detail"}).
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The standard error tail of a core that ended with its cleanup proved.
  virtual void report(std::string stderr_tail) = 0;
};

// Launch errors and give-up texts the supervisor stores as launch_error.
inline constexpr std::string_view kDataDirFailed = "Could not create Tarn Agent data directory: ";
inline constexpr std::string_view kSocketDirFailed = "Could not create the core's socket folder: ";
inline constexpr std::string_view kSocketDirUnprotected = "Could not protect the core's socket folder: ";
inline constexpr std::string_view kRuntimeCheckLost = "The research runtime check stopped unexpectedly.";
inline constexpr std::string_view kIdentityLost = "Could not establish the core process identity.";
inline constexpr std::string_view kRelaunchFailed = "Core crashed 3\u00d7; relaunch failed.";
inline constexpr std::string_view kShortRunsExhausted =
    "The core kept dying immediately after start (3 consecutive short runs). Fix the reported error and press "
    "Restart.";
// "Core started but did not complete its handshake within {}s."
std::string handshake_incomplete(std::chrono::seconds limit);

// The detail of the third failed launch: the last line of `stderr_tail` that
// is not blank once a trailing "\r" is dropped and it is trimmed, cut to its
// first 300 characters; none when every line is blank.
std::optional<std::string> last_stderr_line(std::string_view stderr_tail);

// What one supervisor task is given when it is spawned.
struct SupervisorRun {
  std::filesystem::path source_root;  // where the shipped runtime is looked for
  std::filesystem::path data_dir;
  std::string launch_id;
  SupervisorConfig config;
  RuntimeTrust trust;
  std::shared_ptr<CoreEventSink> sink;
  std::shared_ptr<SupervisorShared> shared;
};

// The task body. Spawn it on a strand of the host runtime (everything it
// starts runs on its own executor). Sets task_alive on entry; on every way
// out drops the receiver, clears task_alive and raises status_changed. A
// stop request or a closed channel, met while the core runs or during a
// wait between failed launches, ends it after stopping the core. One that
// arrives as the core exits by itself, or as a wait runs out, ends it too,
// whichever the supervisor noticed first: before it relaunches, it looks at
// the channel once more. The channel is read at no other time.
asio::awaitable<void> run_core_supervisor(SupervisorRun run, SupervisorChannel::Receiver receiver);

}  // namespace tarn::core
