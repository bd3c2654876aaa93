/*
 * Turns web fixture files into the JSON route table that the program's fake core answers from, and
 * reads back what a run produced. The route JSON goes from fixture() through route_answer or
 * routes_from_fixtures into a Sandbox. The Sandbox writes it as the scenario in a fresh data
 * folder. The program then starts with Sandbox::env(). While it runs, read_until_report sorts its
 * output lines into Findings, and standin_events and closed_early_paths poll the JSON-lines log
 * that appears in that same data folder.
 */
#include "window_run.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/test_support.hpp"

namespace tarn::app::window_run {

using nlohmann::json;
using namespace std::chrono_literals;

json fixture(const std::string& name, const std::string& which) {
  std::ifstream in(std::filesystem::path(TARN_WEB_FIXTURES) / name / (which + ".json"));
  // Parsing with exceptions off means a missing or malformed file gives nlohmann's discarded value
  // instead of throwing, so one bad fixture does not abort the whole test.
  return json::parse(in, nullptr, false);
}

json routes_from_fixtures(const std::vector<std::tuple<std::string, std::string, std::string>>& picks) {
  json routes = json::object();
  for (const auto& [path, name, which] : picks) {
    const json f = fixture(name, which);
    // A fixture without a "status" answers 200. A later pick for the same path overwrites an
    // earlier one.
    routes[path] = {{"status", f.value("status", 200)}, {"body", f["data"]}};
  }
  return routes;
}

json shell_routes() {
  return routes_from_fixtures({
      {"/state", "state.get", "no-model"},
      {"/profile", "profile.get", "none"},
      {"/research/state", "research.state", "list"},
      {"/research/inputs", "research.inputs", "none"},
      {"/providers/capability", "providers.capability", "one-warning"},
      {"/portfolio/overview", "portfolio.overview", "holdings"},
  });
}

std::vector<json> standin_events(const std::filesystem::path& data, const std::string& kind) {
  std::vector<json> events;
  std::ifstream in(data / "standin-log.jsonl");
  for (std::string line; std::getline(in, line);) {
    // A line that fails to parse, such as a half-written last line, becomes a discarded value that
    // is_object rejects, so it is skipped.
    json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == kind) events.push_back(std::move(event));
  }
  return events;
}

json route_answer(const std::string& name, const std::string& which) {
  const json f = fixture(name, which);
  return {{"status", f.value("status", 200)}, {"body", f["data"]}};
}

std::vector<std::string> closed_early_paths(const std::filesystem::path& data, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> paths;
  for (;;) {
    // The whole log is reread on each pass, but this only appends when events exist, and the next
    // check returns at once in that case, so no path is counted twice.
    for (const json& event : standin_events(data, "closed_early")) paths.push_back(event.value("path", ""));
    // An empty result means no closed_early event showed up before `limit`. Polling every 250 ms
    // lets the run last up to about one interval past the limit.
    if (!paths.empty() || std::chrono::steady_clock::now() >= until) return paths;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

Sandbox::Sandbox(const json& routes)
    : data_(home_.path() / "data" / "Tarnagent"), bus_(testing::write_bus_config(bus_dir_.path())) {
  std::filesystem::create_directories(data_);
  core::test::write_scenario(data_, {{"routes", routes}});
}

std::map<std::string, std::string> Sandbox::env() const {
  return {{"HOME", home_.path().string()},
          {"XDG_DATA_HOME", (home_.path() / "data").string()},
          {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
          {"XDG_CONFIG_HOME", (home_.path() / "config").string()}};
}

Findings read_until_report(testing::Child& program, std::chrono::seconds limit) {
  Findings found;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each next_line waits up to 5 s, so the loop can end as much as about 5 s after the deadline.
  while (found.report.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto line = program.next_line(5s);
    if (!line) continue;
    const auto space = line->find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line->substr(0, space);
    const std::string rest = line->substr(space + 1);
    if (kind == "snapshot") {
      // "snapshot home /tmp/a.png" gives snapshots["home"] = "/tmp/a.png". With no second space,
      // find returns npos, npos + 1 wraps to 0, and the value is the whole rest.
      found.snapshots[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    } else if (kind == "report") {
      found.report = json::parse(rest, nullptr, false);
    } else {
      // Any other first word, such as "vault {...}", is stored under that word. A repeated kind
      // keeps only its last line.
      found.asked[kind] = json::parse(rest, nullptr, false);
    }
  }
  return found;
}

}  // namespace tarn::app::window_run
