#include "ops/relay.hpp"

#include <chrono>
#include <utility>

#include "core/loopback.hpp"
#include "ops/manifest.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"

namespace tarn::ops {

namespace {

using Failed = Failure<core::CoreCallError>;

// The status stays none for errors raised before any answer arrived.
core::CoreCallError error_of(std::string_view kind, std::string detail, std::optional<int> status = std::nullopt) {
  return core::CoreCallError{std::string(kind), std::move(detail), status};
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---- the address ----

bool allowed_method(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "DELETE";
}

// The query as form pairs, in the order the object keeps its members
// (ascending bytes), or the refusal.
Result<url::FormPairs, core::CoreCallError> query_pairs(std::string_view operation, const RouteDef& route,
                                                        const nlohmann::json& query,
                                                        const NumberTexts& numbers) {
  if (!query.is_object()) return Failed{error_of(kBadQuery, std::string(kQueryNotAnObject))};
  url::FormPairs pairs;
  for (const auto& [name, value] : query.items()) {
    // The name comes first, so a foreign name is refused even with a null.
    if (!route.accepts_query(name)) return Failed{foreign_query_name(operation, name)};
    // A null value is dropped once its name passes, so {"limit": null} sends no limit pair.
    if (value.is_null()) continue;
    if (value.is_string()) {
      pairs.emplace_back(name, value.get<std::string>());
    } else if (value.is_number_float()) {
      // For a float, the caller's text for this member, looked up by its JSON pointer, is sent
      // when present; otherwise dump() writes it.
      const auto written = numbers.find(json::member_pointer(name));
      pairs.emplace_back(name, written != numbers.end() ? written->second : value.dump());
    } else if (value.is_boolean() || value.is_number()) {
      pairs.emplace_back(name, value.dump());
    } else {
      return Failed{non_scalar_query_value(name)};
    }
  }
  return pairs;
}

Result<url::Url, core::CoreCallError> operation_url(std::string_view operation, const RouteDef& route,
                                                    std::uint16_t port, const std::optional<nlohmann::json>& query,
                                                    const NumberTexts& numbers) {
  std::string_view path = route.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  auto address = url::Url::parse("http://127.0.0.1:" + format_int(port) + std::string(path));
  // A path the URL parser refuses is reported as a transport error carrying the parser's
  // description.
  if (!address) return Failed{error_of(kTransport, std::string(url::describe(address.error())))};
  // An absent query and a JSON null query both leave the URL without a search part; a refused
  // query stops the call before anything is sent.
  if (query && !query->is_null()) {
    auto pairs = query_pairs(operation, route, *query, numbers);
    if (!pairs) return Failed{std::move(pairs).error()};
    address->set_search(url::form_urlencoded_serialize(*pairs));
  }
  return std::move(address).value();
}

// ---- the answer ----

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Result<OperationReply, core::CoreCallError> shape(const RouteDef& route, core::CoreHttpResponse response,
                                                  std::chrono::steady_clock::time_point start) {
  const int status = response.status;
  // The body is parsed before the status is judged, because a 503 takes its detail from the body
  // when it reads.
  auto parsed = json::parse_strict(response.body);
  // A 503 is busy whatever the body; a body that does not read, or holds no error text, gives
  // kCoreStillBusy as the detail.
  if (status == 503) {
    std::optional<std::string> detail;
    if (parsed) detail = core_error_text(*parsed);
    return Failed{error_of(kBusy, detail.value_or(std::string(kCoreStillBusy)), status)};
  }
  // Any other status with an unreadable body is a decoding error stamped with the elapsed time, as
  // in "(after 2.3s)".
  if (!parsed) {
    return Failed{error_of(kDecoding,
                           "The core sent data this build cannot read: " + parsed.error().message() + " (after " +
                               format_fixed(seconds_since(start), 1) + "s)",
                           status)};
  }
  // Only 200, or 400 on a route with accepts_400_body, succeeds; the reply keeps the status so a
  // caller can tell 400 apart.
  if (status == 200 || (status == 400 && route.accepts_400_body)) {
    return OperationReply{response.status, std::move(parsed).value()};
  }
  // For example a 404 with {"detail":"no run"} gives "control API returned HTTP 404: no run".
  std::string detail = "control API returned HTTP " + format_int(status);
  if (const auto text = core_error_text(*parsed)) detail += ": " + *text;
  return Failed{error_of(kBadStatus, std::move(detail), status)};
}

}  // namespace

// ---- texts ----

core::CoreCallError unknown_operation(std::string_view operation) {
  return error_of(kUnknownOperation, "operation " + in_quotes(operation) + " is not in the CoreOperation allowlist");
}

core::CoreCallError host_only_operation(std::string_view operation) {
  // Shares the unknown-operation kind, so only the detail text tells a host-only refusal from an
  // unknown op.
  return error_of(kUnknownOperation, "operation " + in_quotes(operation) + " is restricted to the trusted host");
}

core::CoreCallError foreign_query_name(std::string_view operation, std::string_view name) {
  return error_of(kBadQuery, "operation " + in_quotes(operation) + " does not accept query parameter " + in_quotes(name));
}

core::CoreCallError non_scalar_query_value(std::string_view name) {
  return error_of(kBadQuery, "Query parameter " + in_quotes(name) + " must be a scalar.");
}

core::CoreCallError duplicate_request_id(std::uint64_t request_id) {
  return error_of(kDuplicateRequestId, "Request id " + format_int(request_id) + " is already in flight.");
}

core::CoreCallError request_cancelled() { return error_of(kCancelled, std::string(kRequestCancelled)); }

// Preference order: a text top-level "detail", then "error" as a text, then error.detail, then
// error.message. {"error":{"message":"x"}} gives "x", while an error.detail that is present but
// not a text gives none without trying message.
std::optional<std::string> core_error_text(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  if (const auto detail = value.find("detail"); detail != value.end() && detail->is_string()) {
    return detail->get<std::string>();
  }
  const auto error = value.find("error");
  if (error == value.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (!error->is_object()) return std::nullopt;
  auto chosen = error->find("detail");
  if (chosen == error->end()) chosen = error->find("message");
  if (chosen == error->end() || !chosen->is_string()) return std::nullopt;
  return chosen->get<std::string>();
}

// The status is JSON null when the error carries none.
nlohmann::json core_call_error_json(const core::CoreCallError& error) {
  return {
      {"kind", error.kind},
      {"detail", error.detail},
      {"status", error.status ? nlohmann::json(*error.status) : nlohmann::json(nullptr)},
  };
}

// ---- the call ----

asio::awaitable<Result<OperationReply, core::CoreCallError>> call_core_operation(
    core::CoreEndpoint endpoint, std::string operation, std::optional<nlohmann::json> query,
    std::optional<nlohmann::json> body, bool host, NumberTexts query_numbers) {
  // JSON null counts as no body.
  core::RequestBody written = body && !body->is_null() ? core::RequestBody::from_value(*body) : core::RequestBody();
  // The JSON body is released once written, so it is not kept in the coroutine frame across the
  // await.
  body.reset();
  auto call = call_core_operation(std::move(endpoint), std::move(operation), std::move(query), std::move(written),
                                  host, std::move(query_numbers));
  co_return co_await std::move(call);
}

asio::awaitable<Result<OperationReply, core::CoreCallError>> call_core_operation(
    core::CoreEndpoint endpoint, std::string operation, std::optional<nlohmann::json> query,
    core::RequestBody body, bool host, NumberTexts query_numbers) {
  // The checks run in order: manifest membership, host-only, then method. All of them run before
  // the URL is built or anything is sent.
  const RouteDef* route = find_route(operation);
  if (!route) co_return Failed{unknown_operation(operation)};
  if (route->mantle_only && !host) co_return Failed{host_only_operation(operation)};
  if (!allowed_method(route->method)) {
    co_return Failed{error_of(kUnknownOperation, "manifest declares unsupported method " + in_quotes(route->method))};
  }
  auto address = operation_url(operation, *route, endpoint.port, query, query_numbers);
  if (!address) co_return Failed{std::move(address).error()};

  const auto start = std::chrono::steady_clock::now();
  // Fractional seconds become nanoseconds, truncated by duration_cast; 12 becomes 12,000,000,000
  // ns.
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(route_timeout_seconds(*route)));
  auto send = core::send_trusted_core_request(std::move(endpoint), route->method, std::move(address).value(),
                                              std::move(body), timeout, kMaxOperationResponseBytes);
  auto sent = co_await std::move(send);
  // A failed send becomes a transport error with no status.
  if (!sent) co_return Failed{error_of(kTransport, std::move(sent).error())};
  // `start` was taken before sending, so the time in a decoding error covers the whole exchange.
  co_return shape(*route, std::move(sent).value(), start);
}

}  // namespace tarn::ops
