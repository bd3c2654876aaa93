// The research core link as the program runs it: the compiled-in timing
// contract, the supervisor's start, stop_core, the channel renewal, the
// "stopped" notice, hydration, the configuration push, the endpoint
// precheck, the relay and the cancel-all, over the application state's
// supervisor part, session context and cancel registry. The secrets of every
// configuration document it pushes and of every body the host's own callers
// send are held with the scrubbers' values (secrets/held_secrets.hpp) before
// the core sees them, whichever caller built them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "app/state.hpp"
#include "core/control.hpp"
#include "core/link.hpp"
#include "core/runtime_trust.hpp"
#include "core/supervisor.hpp"

namespace tarn::app {

// The precheck's refusals after the account gate: the core has not received
// its credentials (also when no core runs at all), or it has but its live
// endpoint is gone.
inline constexpr std::string_view kCoreStillStarting = "The research core is still starting.";
inline constexpr std::string_view kCoreNotRunning = "The core is not running yet.";

// The supervisor's part of `state`, which lives as long as the state.
core::SupervisorPart supervisor_part(AppState& state);

// `trust` is what the runtime check trusts (the program passes
// core::build_runtime_trust()). `sink` hears every supervisor it starts;
// none gives each start the host's sink over the starting application
// (app/core_events.hpp). `ready_deadline` bounds hydration's wait for a
// ready core; none takes the timing contract's "ready_seconds". Starts need
// the host runtime (core::HostRuntime) in the managed state.
std::shared_ptr<core::CoreLink> make_core_link(core::RuntimeTrust trust,
                                               std::shared_ptr<core::CoreEventSink> sink = nullptr,
                                               std::optional<std::chrono::milliseconds> ready_deadline = std::nullopt);

}  // namespace tarn::app
