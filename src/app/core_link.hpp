// The research core link as the program runs it: the compiled-in timing
// contract, the supervisor's start, stop_core, the channel renewal, the
// "stopped" notice, the endpoint precheck, the relay and the cancel-all are
// the real ones, over the application state's supervisor part, session
// context and cancel registry. Hydration and the configuration push are
// still stand-ins that refuse as a core that never started would.
#pragma once

#include <memory>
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
// core::build_runtime_trust()); `sink` hears every supervisor it starts.
// Starts need the host runtime (core::HostRuntime) in the managed state.
std::shared_ptr<core::CoreLink> make_core_link(core::RuntimeTrust trust, std::shared_ptr<core::CoreEventSink> sink);

}  // namespace tarn::app
