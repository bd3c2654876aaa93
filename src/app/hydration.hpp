// Hydration: getting the research core to the point where it is of use. A
// signed-in user with a verified session gets a supervisor (when none runs),
// the wait for a ready core, the credential payload pushed into the core's
// runtime configuration, a proof that the core which took it is still the
// same process, and only then the hydrated mark and "core://hydrated".
//
// Both calls run on a worker of the shell runtime and never on the GTK
// thread. The payload is built on the blocking pool and dropped after the
// push, whatever its outcome. A failure leaves `hydrated` false and a
// running supervisor running; the next "core://ready" or core_ensure_started
// tries again. The plugin re-arm that follows a hydration runs as a task of
// its own that nothing waits for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kHydratedEvent = "core://hydrated";

inline constexpr std::string_view kSessionExpired = "Your saved session expired or was revoked. Sign in again.";
inline constexpr std::string_view kCoreNotReady = "core did not become ready: ";
inline constexpr std::string_view kCoreCouldNotStart = "The core could not be started.";
inline constexpr std::string_view kVaultUnavailable = "vault unavailable: ";
inline constexpr std::string_view kCoreRestartedDuringSetup =
    "The core restarted during credential setup. Waiting for the new process.";

// "core not ready after {} ms (state: {})"
std::string core_not_ready_after(std::chrono::milliseconds deadline, std::string_view state);

// The hydration sequence; the caller holds the account-operation lock.
// `ready_deadline` bounds the wait for a ready core, counted from the start
// of that wait. Answers nothing, or the first failure's text: the gate's
// sentence, the session's, kCoreNotReady followed by the launch error (as
// soon as the supervisor has ended in a failed state) or by
// core_not_ready_after, kVaultUnavailable with the vault's text, the push's
// text, or kCoreRestartedDuringSetup. Already hydrated: nothing at once.
// The application handle must manage the AppState, the Services and (for a
// start) the host runtime.
asio::awaitable<Status> start_and_hydrate_core(shell::App app, std::chrono::milliseconds ready_deadline);

// start_and_hydrate_core under the account-operation lock, which is waited
// for and held for the whole run, waits included.
asio::awaitable<Status> ensure_core_started(shell::App app, std::chrono::milliseconds ready_deadline);

}  // namespace tarn::app
