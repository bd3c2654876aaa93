// The operation manifest: the compiled-in document against the route table
// it must hold, time-out resolution, the reader's refusals and lookups.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/manifest.hpp"

namespace tarn::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Only spaces are trimmed; text made only of spaces becomes empty.
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// getline drops a trailing empty part, so "a,b," gives {"a", "b"}; each part is trimmed, so "a, b"
// also gives {"a", "b"}.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(trim(part));
  return parts;
}

// One row of the reference table: "| op | method | path | time-out | query keys | flags |".
struct Row {
  std::string op, method, path, timeout;
  std::vector<std::string> query;
  // Flags read from the sixth cell: host-only is compared with mantle_only, and body_400 with
  // accepts_400_body.
  bool host_only = false, body_400 = false;
};

// If the fixture cannot be opened, no rows come back, and the caller's check for 101 rows fails.
std::vector<Row> reference_rows() {
  std::ifstream in(TARN_OPS_FIXTURES "/route-table.txt");
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    // Only table rows start with '|'; any other line of the fixture is skipped.
    if (!line.starts_with("|")) continue;
    // Dropping the leading '|' makes the op the first cell, and getline leaves no empty cell after
    // the closing '|'.
    const auto cells = split(line.substr(1), '|');
    EXPECT_GE(cells.size(), 6u) << line;
    // A short row has already failed the test above; skipping it keeps the indexing below in
    // range.
    if (cells.size() < 6) continue;
    Row row{cells[0], cells[1], cells[2], cells[3], {}, false, false};
    // The query cell holds comma-separated keys; "session_id, limit" becomes {"session_id",
    // "limit"}.
    if (!cells[4].empty()) row.query = split(cells[4], ',');
    row.host_only = cells[5].find("host-only") != std::string::npos;
    row.body_400 = cells[5].find("400 body") != std::string::npos;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string describe_timeout(const RouteTimeout& timeout) {
  if (const auto* name = std::get_if<std::string>(&timeout)) return *name;
  if (const auto* seconds = std::get_if<double>(&timeout)) {
    std::ostringstream out;
    out << *seconds;
    return out.str();
  }
  return "<other>";
}

TEST(OperationManifest, EmbeddedDocumentHoldsExactlyTheReferenceTable) {
  const auto rows = reference_rows();
  // Both sides must hold 101 routes, and every reference op has to be found, so the manifest can
  // hold no route the table lacks.
  ASSERT_EQ(rows.size(), 101u);
  const Manifest& manifest = operation_manifest();
  EXPECT_EQ(manifest.routes.size(), 101u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    const RouteDef* route = find_route(row.op);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->op, row.op);
    EXPECT_EQ(route->method, row.method);
    EXPECT_EQ(route->path, row.path);
    EXPECT_EQ(describe_timeout(route->timeout), row.timeout);
    EXPECT_EQ(route->query, row.query);
    EXPECT_EQ(route->mantle_only, row.host_only);
    EXPECT_EQ(route->accepts_400_body, row.body_400);
  }

  std::map<std::string, int> methods;
  std::vector<std::string> host_only, body_400;
  for (const auto& [op, route] : manifest.routes) {
    ++methods[route.method];
    if (route.mantle_only) host_only.push_back(op);
    if (route.accepts_400_body) body_400.push_back(op);
  }
  // 38 + 59 + 1 + 3 = 101, so every route has one of these four methods.
  EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 38}, {"POST", 59}, {"PUT", 1}, {"DELETE", 3}}));
  EXPECT_THAT(host_only, UnorderedElementsAreArray({"llm.codexStatus", "plugins.credentials", "plugins.install",
                                                    "plugins.preview", "plugins.probe", "plugins.remove",
                                                    "plugins.update", "brokers.credentials", "portfolio.credentials",
                                                    "runtime.config", "shutdown.request"}));
  EXPECT_THAT(body_400, UnorderedElementsAreArray({"marketMove.report", "marketMove.run", "fundamentals.statements",
                                                   "news.telegramSet", "planning.compute", "research.inputSubmit",
                                                   "research.macroSheet"}));
}

TEST(OperationManifest, EmbeddedTimeoutsAndSpotRows) {
  const Manifest& manifest = operation_manifest();
  // The compiled-in class table; the single-argument route_timeout_seconds below resolves classes
  // against it.
  EXPECT_EQ(manifest.timeouts.fast, 12);
  EXPECT_EQ(manifest.timeouts.chat_turn, 1560);
  EXPECT_EQ(manifest.timeouts.voice_turn, 30);

  const struct {
    const char* op;
    double seconds;
  } cases[] = {{"health.get", 12},     {"chat.send", 1560},     {"research.audit", 1560}, {"voice.turn", 30},
               {"market.search", 8},   {"ipo.current", 25},     {"brokers.importPreview", 75},
               {"plugins.probe", 90},  {"research.report", 60}, {"profile.delete", 12}};
  for (const auto& c : cases) {
    const RouteDef* route = find_route(c.op);
    ASSERT_NE(route, nullptr) << c.op;
    EXPECT_EQ(route_timeout_seconds(*route), c.seconds) << c.op;
  }
  // chat.historyClear accepts only the query keys listed for it, so session_id is accepted and
  // limit is not.
  const RouteDef* history = find_route("chat.historyClear");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->method, "DELETE");
  EXPECT_EQ(history->path, "/chat/history");
  EXPECT_TRUE(history->accepts_query("session_id"));
  EXPECT_FALSE(history->accepts_query("limit"));
}

TEST(OperationManifest, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(find_route("health.get"), nullptr);
  // Lookup uses neither case folding nor trimming, and neither a prefix nor the empty name
  // matches.
  for (const char* op : {"Health.get", "health.Get", "HEALTH.GET", "health.get ", " health.get", "health", ""}) {
    EXPECT_EQ(find_route(op), nullptr) << '"' << op << '"';
  }
  // A route without query keys accepts no parameter at all.
  const RouteDef* health = find_route("health.get");
  ASSERT_NE(health, nullptr);
  EXPECT_TRUE(health->query.empty());
  // With no query keys, even the empty name is refused.
  EXPECT_FALSE(health->accepts_query(""));
  EXPECT_FALSE(health->accepts_query("limit"));
}

// A small document with one route whose timeout member is `timeout` (none: no member).
std::string one_route_document(const std::string& timeout, bool with_voice = true) {
  std::string timeouts = with_voice ? R"({"fast": 12, "chat_turn": 1560, "voice_turn": 31})"
                                    : R"({"fast": 12, "chat_turn": 1560})";
  std::string route = R"({"op": "a.b", "method": "GET", "path": "/a")";
  if (!timeout.empty()) route += R"(, "timeout": )" + timeout;
  route += "}";
  return R"({"title": "t", "base": "x", "timeouts_seconds": )" + timeouts + R"(, "routes": [)" + route + "]}";
}

// Returns -1 when the document does not parse, after the failure has been recorded.
double seconds_of(const std::string& timeout, bool with_voice = true) {
  const auto manifest = parse_manifest(one_route_document(timeout, with_voice));
  EXPECT_TRUE(manifest.ok()) << (manifest.ok() ? "" : manifest.error());
  if (!manifest) return -1;
  return route_timeout_seconds(manifest->routes.at("a.b"), manifest->timeouts);
}

// Numbers are used as given, and known class names resolve through the document's own table. A
// missing member, null, booleans, arrays and objects all fall back to fast (12), and none of them
// writes to stderr.
TEST(OperationManifest, TimeoutResolution) {
  const struct {
    std::string timeout;
    double seconds;
  } silent[] = {
      {"", 12},    {"25", 25},      {"2.5", 2.5},       {R"("fast")", 12},   {R"("chat_turn")", 1560},
      {R"("voice_turn")", 31}, {"null", 12}, {"true", 12}, {"false", 12}, {"[1]", 12}, {R"({"s": 5})", 12},
  };
  for (const auto& c : silent) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(seconds_of(c.timeout), c.seconds) << c.timeout;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.timeout;
  }
  // When the document's table has no voice_turn, the class still resolves, to 30.
  EXPECT_EQ(seconds_of(R"("voice_turn")", /*with_voice=*/false), 30);

  // An unknown class falls back to fast and says so at every call.
  const auto manifest = parse_manifest(one_route_document(R"("slow")"));
  ASSERT_TRUE(manifest.ok());
  const RouteDef& route = manifest->routes.at("a.b");
  ::testing::internal::CaptureStderr();
  // The warning comes on every call and not only the first, so two calls write it twice.
  EXPECT_EQ(route_timeout_seconds(route, manifest->timeouts), 12);
  EXPECT_EQ(route_timeout_seconds(route, manifest->timeouts), 12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "unknown timeout class 'slow' in manifest; using fast\n"
            "unknown timeout class 'slow' in manifest; using fast\n");
}

// Every broken document must be refused, with an error that names the problem; each case checks
// only the listed part of the message.
TEST(OperationManifest, ReaderRefusesBrokenDocuments) {
  const std::string head = R"({"timeouts_seconds": {"fast": 12, "chat_turn": 1560}, "routes": [)";
  const std::string good = R"({"op": "a.b", "method": "GET", "path": "/a"})";
  const struct {
    std::string name, text, error_part;
  } cases[] = {
      {"duplicate op", head + good + "," + R"({"op": "a.b", "method": "POST", "path": "/b"}]})", "duplicate op 'a.b'"},
      {"key twice in a route", head + R"({"op": "a.b", "method": "GET", "path": "/a", "path": "/b"}]})", "duplicate"},
      {"missing op", head + R"({"method": "GET", "path": "/a"}]})", "missing op"},
      {"missing method", head + R"({"op": "a.b", "path": "/a"}]})", "missing method"},
      {"missing path", head + R"({"op": "a.b", "method": "GET"}]})", "missing path"},
      {"trailing text", head + good + "]} x", "trailing"},
      {"not JSON", head + good, "byte"},
      {"op not a text", head + R"({"op": 5, "method": "GET", "path": "/a"}]})", "op must be a text"},
      {"query not a list", head + R"({"op": "a.b", "method": "GET", "path": "/a", "query": "q"}]})", "query"},
      {"flag not a boolean", head + R"({"op": "a.b", "method": "GET", "path": "/a", "mantle_only": 1}]})", "mantle_only"},
      {"negative timeout", head + R"({"op": "a.b", "method": "GET", "path": "/a", "timeout": -1}]})", "timeout"},
      {"no fast class", R"({"timeouts_seconds": {"chat_turn": 1560}, "routes": []})", "fast"},
      {"no routes", R"({"timeouts_seconds": {"fast": 12, "chat_turn": 1560}})", "routes"},
  };
  for (const auto& c : cases) {
    const auto manifest = parse_manifest(c.text);
    ASSERT_FALSE(manifest.ok()) << c.name;
    EXPECT_THAT(manifest.error(), HasSubstr(c.error_part)) << c.name;
  }
  // Ignored members stay ignored.
  const auto fine = parse_manifest(
      R"({"$schema": "s", "description": "d", "auth": "a", "timeouts_seconds": {"fast": 1, "chat_turn": 2, "note": "n"},)"
      R"( "routes": [{"op": "a.b", "method": "GET", "path": "/a", "heron": "h", "query_note": "q"}]})");
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->routes.size(), 1u);
}

TEST(OperationManifestDeathTest, BuildDefectsStopTheHostNamingTheFile) {
  // The threadsafe style runs the death test in a freshly started child process rather than a
  // plain fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Any parse failure aborts, and the message names the manifest's file.
  EXPECT_DEATH(parse_manifest_or_abort("{"), "invalid operation manifest contracts/control-api.json: ");
  EXPECT_DEATH(parse_manifest_or_abort(R"({"timeouts_seconds": {"fast": 1, "chat_turn": 2}, "routes": [)"
                                       R"({"op": "a.b", "method": "GET", "path": "/a"},)"
                                       R"({"op": "a.b", "method": "GET", "path": "/b"}]})"),
               "contracts/control-api.json: duplicate op 'a.b'");
}

}  // namespace
}  // namespace tarn::ops
