// The operation manifest: the host's allow-list of the research core's HTTP
// API, compiled in from contracts/control-api.json and read once, at the
// first use, by whichever thread comes first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tarn::ops {

// The seconds of the time-out classes.
struct TimeoutTable {
  double fast = 12;
  double chat_turn = 1560;
  double voice_turn = 30;  // when the document leaves it out
};

// A route's "timeout" as the document gives it: a class name, seconds, or a
// value of another JSON type (null, a boolean, an array, an object).
struct OtherJsonType {
  bool operator==(const OtherJsonType&) const = default;
};
using RouteTimeout = std::variant<std::string, double, OtherJsonType>;

struct RouteDef {
  std::string op;
  std::string method;
  std::string path;
  RouteTimeout timeout = std::string("fast");
  std::vector<std::string> query;  // the accepted query parameter names
  bool mantle_only = false;        // only the host itself may call it
  bool accepts_400_body = false;   // a 400 answer is a normal answer

  bool accepts_query(std::string_view name) const;
};

struct Manifest {
  std::map<std::string, RouteDef, std::less<>> routes;
  TimeoutTable timeouts;
};

// Reads a manifest document. Refuses text that is not one strict JSON value
// (a member named twice anywhere, trailing text), a route without op, method
// or path, fields of the wrong type, a time-out number that is negative or
// zero, and an op listed twice. The error never quotes the document.
Result<Manifest> parse_manifest(std::string_view text);

// parse_manifest for a document that is part of the build: a fault stops
// the process with "invalid operation manifest contracts/control-api.json: "
// and the reason on standard error.
Manifest parse_manifest_or_abort(std::string_view text);

// The compiled-in document.
std::string_view embedded_manifest_text();

// The process's manifest. The first call reads the compiled-in document;
// a document that does not read is a build defect and stops the host with a
// message naming contracts/control-api.json.
const Manifest& operation_manifest();

// The route named exactly `op` (case-sensitive), or none.
const RouteDef* find_route(std::string_view op);

// The route's time-out in seconds. A class name the table does not know
// writes "unknown timeout class '<name>' in manifest; using fast" to standard
// error at every call and gives the fast value, as does any value that is
// neither a number nor a text (silently).
double route_timeout_seconds(const RouteDef& route, const TimeoutTable& table);
double route_timeout_seconds(const RouteDef& route);  // with the process's table

}  // namespace tarn::ops
