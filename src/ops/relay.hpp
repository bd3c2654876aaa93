// One operation of the manifest, sent to the research core and shaped into
// either (status, data) or a CoreCallError. The relay refuses what the
// manifest does not list, host-only operations asked for by the interface,
// query names a route does not take and query values that are not scalars;
// it builds the address, sends through the trusted loopback client within
// the route's time-out, and reads the answer's body once.
//
// Every error's detail is one of the texts below, the loopback client's own
// sentence, or the core's message from its error body; none of them ever
// holds the control token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/endpoint.hpp"
#include "core/link.hpp"
#include "core/loopback.hpp"
#include "util/number_texts.hpp"
#include "util/result.hpp"

namespace tarn::ops {

// The kinds of CoreCallError.
inline constexpr std::string_view kUnknownOperation = "unknown_operation";
inline constexpr std::string_view kBadQuery = "bad_query";
inline constexpr std::string_view kTransport = "transport";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kDecoding = "decoding";
inline constexpr std::string_view kBadStatus = "bad_status";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDuplicateRequestId = "duplicate_request_id";

inline constexpr std::string_view kQueryNotAnObject = "Query parameters must be an object.";
inline constexpr std::string_view kCoreStillBusy = "Tarn Agent is still processing the previous request. Retry shortly.";
inline constexpr std::string_view kRequestCancelled = "Request cancelled.";

// The largest answer body the relay accepts.
inline constexpr std::uint64_t kMaxOperationResponseBytes = 67'108'864;

// A success: 200, or 400 on a route whose 400 answers carry a body.
struct OperationReply {
  std::uint16_t status = 0;
  nlohmann::json data;  // the one parse of the core's body
};

// The message a core error body carries: a string "detail"; else an "error"
// that is a string, or an object's "detail" when present, otherwise its
// "message" (the chosen member must be a string: a "detail" of another type
// does not fall back to "message"). None for anything else.
std::optional<std::string> core_error_text(const nlohmann::json& value);

// {"kind", "detail", "status"}; status is null when there is none.
nlohmann::json core_call_error_json(const core::CoreCallError& error);

// The relay's errors of its own, with their texts.
core::CoreCallError unknown_operation(std::string_view operation);       // not in the manifest
core::CoreCallError host_only_operation(std::string_view operation);     // host false on a host-only route
core::CoreCallError foreign_query_name(std::string_view operation, std::string_view name);
core::CoreCallError non_scalar_query_value(std::string_view name);
core::CoreCallError duplicate_request_id(std::uint64_t request_id);
core::CoreCallError request_cancelled();

// Sends `operation` to the core at `endpoint`. `query` and `body` may be
// absent (JSON null counts as absent); `host` allows the manifest's host-only
// operations and is true only for the host's own callers. The query's
// members go out in ascending byte order of their names as
// application/x-www-form-urlencoded; booleans and numbers as their JSON
// text, strings as they are, null members left out. A number's JSON text is
// the one it was written with when `query_numbers` (pointers relative to the
// query, "/range") holds it, so an integer beyond 64 bits keeps its digits.
// The manifest is read on the first call. Runs on the caller's executor;
// cancelling the awaiting coroutine closes the connection at once.
asio::awaitable<Result<OperationReply, core::CoreCallError>> call_core_operation(
    core::CoreEndpoint endpoint, std::string operation, std::optional<nlohmann::json> query,
    std::optional<nlohmann::json> body, bool host, NumberTexts query_numbers = {});

// The same with the body already written (core_request writes the page's
// argument where it lies, without a copy of the value).
asio::awaitable<Result<OperationReply, core::CoreCallError>> call_core_operation(
    core::CoreEndpoint endpoint, std::string operation, std::optional<nlohmann::json> query,
    core::RequestBody body, bool host, NumberTexts query_numbers = {});

}  // namespace tarn::ops
