// The interface's road to the research core's operations: core_request runs
// one operation of the manifest under a request id that cancel_core_request
// (and cancel_all_core_requests) can stop. Both reach the core link only
// through the managed Services and the cancel registry of the application
// state.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// core_request {operation, query?, body?, requestId?}: the id is the given
// one, else the registry's next. Answers [status, data], or rejects with the
// CoreCallError object {"kind", "detail", "status"}: "duplicate_request_id"
// while the id is in flight (nothing else happens), "cancelled" when a
// cancel came first (looked at before the relay's answer at every wake-up;
// the relay's connection is closed at once), "transport" with the sentence
// of a refused precheck, or the relay's own error. The id leaves the
// registry before the answer, whichever way the request ended. The data of
// a successful "news." operation goes to the thumbnail port first.
asio::awaitable<Answer> core_request(CommandCall call);

// cancel_core_request {requestId}: true only when this call delivered the
// cancellation to a request in flight.
asio::awaitable<Answer> cancel_core_request(CommandCall call);

}  // namespace tarn::app
