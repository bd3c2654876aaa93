/*
 * Reads the compiled-in operation manifest into a map of routes keyed by op plus a table of
 * time-out classes, and answers lookups against it. parse_manifest checks the document top down:
 * strict JSON first, then timeouts_seconds through read_timeouts and read_seconds, then each route
 * through read_route, stopping at the first fault with a message that names the route's position.
 * operation_manifest parses the embedded text once into a function-local static and aborts on any
 * fault; find_route and the one-argument route_timeout_seconds read that shared copy. A route's
 * timeout is kept as written and turned into seconds only when asked.
 */
#include "ops/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace tarn::ops {

namespace generated {
std::string_view control_api_text();
}

namespace {

using Json = nlohmann::json;

// Only names the file in the abort message; the text itself comes from
// generated::control_api_text.
constexpr std::string_view kManifestFile = "contracts/control-api.json";

// `index` is the route's zero-based position in the routes list, so a fault in the third route
// reads "route 2: ...".
Failure<std::string> route_fault(std::size_t index, std::string_view what) {
  return fail("route " + std::to_string(index) + ": " + std::string(what));
}

Result<double> read_seconds(const Json& value, std::string_view name) {
  if (!value.is_number()) return fail("timeouts_seconds." + std::string(name) + " must be a number");
  const double seconds = value.get<double>();
  // The negated comparison refuses every value that does not compare above zero: 0 and -1 fail,
  // 0.5 passes.
  if (!(seconds > 0)) return fail("timeouts_seconds." + std::string(name) + " must be above zero");
  return seconds;
}

Result<TimeoutTable> read_timeouts(const Json& doc) {
  const auto it = doc.find("timeouts_seconds");
  if (it == doc.end() || !it->is_object()) return fail("timeouts_seconds must be an object");
  TimeoutTable table;
  // Both required classes are checked for presence before either is read, so a missing class is
  // reported ahead of a badly typed one.
  for (const char* required : {"fast", "chat_turn"}) {
    if (!it->contains(required)) return fail("timeouts_seconds." + std::string(required) + " is missing");
  }
  auto fast = read_seconds(it->at("fast"), "fast");
  if (!fast) return fail(fast.error());
  table.fast = *fast;
  auto chat = read_seconds(it->at("chat_turn"), "chat_turn");
  if (!chat) return fail(chat.error());
  table.chat_turn = *chat;
  // Optional: when absent, voice_turn keeps TimeoutTable's default of 30.
  if (it->contains("voice_turn")) {
    auto voice = read_seconds(it->at("voice_turn"), "voice_turn");
    if (!voice) return fail(voice.error());
    table.voice_turn = *voice;
  }
  return table;
}

Result<RouteDef> read_route(const Json& value, std::size_t index) {
  if (!value.is_object()) return route_fault(index, "not an object");
  RouteDef route;
  // Read in the order op, method, path, so the first missing or mistyped one is the one reported;
  // the method's value is checked only when the route is called, by allowed_method in relay.cpp.
  for (auto [field, target] : {std::pair{"op", &route.op}, std::pair{"method", &route.method}, std::pair{"path", &route.path}}) {
    const auto it = value.find(field);
    if (it == value.end()) return route_fault(index, std::string("missing ") + field);
    if (!it->is_string()) return route_fault(index, std::string(field) + " must be a text");
    *target = it->get<std::string>();
  }
  if (route.op.empty()) return route_fault(index, "op is empty");
  if (route.path.empty() || route.path.front() != '/') return route_fault(index, "path must start with '/'");

  // A string is kept unchecked, so an unknown class name surfaces only in route_timeout_seconds. A
  // value of another type is kept as OtherJsonType rather than refused; both resolve to the fast
  // value.
  if (const auto it = value.find("timeout"); it != value.end()) {
    if (it->is_string()) {
      route.timeout = it->get<std::string>();
    } else if (it->is_number()) {
      const double seconds = it->get<double>();
      if (!(seconds > 0)) return route_fault(index, "timeout must be above zero");
      route.timeout = seconds;
    } else {
      route.timeout = OtherJsonType{};
    }
  }
  // Names are kept as listed, repeats included; accepts_query only tests membership.
  if (const auto it = value.find("query"); it != value.end()) {
    if (!it->is_array()) return route_fault(index, "query must be a list");
    for (const auto& name : *it) {
      if (!name.is_string()) return route_fault(index, "query names must be texts");
      route.query.push_back(name.get<std::string>());
    }
  }
  // An absent flag keeps RouteDef's default of false.
  for (auto [field, target] : {std::pair{"mantle_only", &route.mantle_only}, std::pair{"accepts_400_body", &route.accepts_400_body}}) {
    const auto it = value.find(field);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return route_fault(index, std::string(field) + " must be true or false");
    *target = it->get<bool>();
  }
  return route;
}

}  // namespace

bool RouteDef::accepts_query(std::string_view name) const {
  return std::find(query.begin(), query.end(), name) != query.end();
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = tarn::json::parse_strict(text);
  if (!parsed) return fail(parsed.error().message());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return fail("the document must be an object");

  Manifest manifest;
  auto timeouts = read_timeouts(doc);
  if (!timeouts) return fail(timeouts.error());
  manifest.timeouts = *timeouts;

  const auto routes = doc.find("routes");
  if (routes == doc.end() || !routes->is_array()) return fail("routes must be a list");
  std::size_t index = 0;
  // The index counts every route in order and the loop ends at the first fault, so later routes go
  // unread.
  for (const auto& value : *routes) {
    auto route = read_route(value, index++);
    if (!route) return fail(route.error());
    // The op is copied before the route moves into the map so the duplicate message can still name
    // it; emplace keeps the first route and answers false for a second with the same op.
    std::string op = route->op;
    if (!manifest.routes.emplace(op, std::move(route).value()).second) return fail("duplicate op '" + op + "'");
  }
  return manifest;
}

std::string_view embedded_manifest_text() { return generated::control_api_text(); }

Manifest parse_manifest_or_abort(std::string_view text) {
  auto read = parse_manifest(text);
  if (!read) {
    std::fprintf(stderr, "invalid operation manifest %.*s: %s\n", static_cast<int>(kManifestFile.size()),
                 kManifestFile.data(), read.error().c_str());
    std::abort();
  }
  return std::move(read).value();
}

// A fault aborts inside the initialiser, so the static is never seen half-built.
const Manifest& operation_manifest() {
  // A function-local static: concurrent first callers wait for the one read.
  static const Manifest manifest = parse_manifest_or_abort(embedded_manifest_text());
  return manifest;
}

// The map's std::less<> comparator lets the string_view be looked up without building a string.
const RouteDef* find_route(std::string_view op) {
  const auto& routes = operation_manifest().routes;
  const auto it = routes.find(op);
  return it == routes.end() ? nullptr : &it->second;
}

// A number wins; a known class name maps to the table. For example "chat_turn" with the default
// table gives 1560. An unknown name warns on each call and falls through, as OtherJsonType does
// silently, to the fast value.
double route_timeout_seconds(const RouteDef& route, const TimeoutTable& table) {
  if (const double* seconds = std::get_if<double>(&route.timeout)) return *seconds;
  if (const std::string* name = std::get_if<std::string>(&route.timeout)) {
    if (*name == "fast") return table.fast;
    if (*name == "chat_turn") return table.chat_turn;
    if (*name == "voice_turn") return table.voice_turn;
    const std::string line = "unknown timeout class '" + *name + "' in manifest; using fast\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return table.fast;
}

// The first call here triggers the one-time parse of the embedded manifest.
double route_timeout_seconds(const RouteDef& route) { return route_timeout_seconds(route, operation_manifest().timeouts); }

}  // namespace tarn::ops
