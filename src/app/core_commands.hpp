// The interface's commands for the research core itself: start it (with
// hydration), restart it, and read its status. They reach the core only
// through the managed Services' ports and the application state.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// How long core_restart waits for the old core's proven stop.
inline constexpr std::chrono::seconds kRestartStopBudget{20};

// core_ensure_started: null once the core is hydrated (at once when it was
// already), else the hydration's failure text.
asio::awaitable<Answer> core_ensure_started(CommandCall call);

// core_restart: under the account-operation lock for its whole run. The
// gate's sentence refuses with nothing stopped; otherwise hydrated is
// cleared, every core request and broker login is cancelled, local speech
// stops, the core is stopped (a failed stop is the answer and nothing
// restarts), the channel renewed and the core started and hydrated again
// under a new launch id. Null, or the first failure's text.
asio::awaitable<Answer> core_restart(CommandCall call);

// core_status: {"connected", "status"}, with no gate, the status's members
// in their declared order (as in the bootstrap answer). Connected only
// while a live core exists and is hydrated; the status's launch error is
// scrubbed and its "stderr_tail" always "". Never fails.
asio::awaitable<Answer> core_status(CommandCall call);

}  // namespace tarn::app
