// How fast a page reaches the host: the time from the process's start to the
// first command a page sends, and the round trip of one command, over 1000
// calls that the page sends one after the other. Needs a display
// (xvfb-run -a build/bench/shell_invoke_bench).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/main_loop.hpp"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

constexpr int kTrips = 1000;

// The process's start as seen from inside: taken by the first constructor
// that runs, after the dynamic loader. (The kernel's start time in
// /proc/self/stat is offset from the boot clock on some machines.)
Clock::time_point process_start;
__attribute__((constructor(101))) void note_process_start() { process_start = Clock::now(); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The page says hello, then awaits each ping before it sends the next, so the
// time between two arrivals at the host is one full round trip (page -> host
// -> page -> host). Measured on the host's clock: the page's clock is
// coarsened to 1 ms.
class BenchAssets final : public shell::AssetSource {
 public:
  std::optional<shell::Asset> find(std::string_view path) const override {
    static const std::map<std::string_view, shell::Asset, std::less<>> files = {
        {"/index.html",
         {"text/html",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
          "<script type=\"module\" src=\"/main.js\"></script></head><body></body></html>",
          kPolicy}},
        {"/main.js",
         {"text/javascript",
          "await window.__TARN__.invoke('hello', {});\n"
          "const start = performance.now();\n"
          "for (let i = 0; i <= " + std::to_string(kTrips) + "; i++) await window.__TARN__.invoke('ping', {});\n"
          "await window.__TARN__.invoke('done', { page_ms: performance.now() - start });\n",
          kPolicy}},
    };
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr const char* kPolicy = "default-src 'none'; script-src 'self'";
};

struct Seen {
  std::optional<Clock::time_point> hello;
  std::vector<Clock::time_point> pings;
  std::optional<double> page_ms;
};
Seen seen;

bool handle(shell::App&, shell::Invocation call) {
  const std::string& name = call.name();
  if (name == "hello") {
    if (!seen.hello) seen.hello = Clock::now();
  } else if (name == "ping") {
    seen.pings.push_back(Clock::now());
  } else if (name == "done") {
    seen.page_ms = call.args().value("page_ms", 0.0);
  } else {
    return false;
  }
  call.resolve(nullptr);
  return true;
}

}  // namespace

int main() {
  shell::Context context;
  context.assets = std::make_shared<BenchAssets>();
  context.windows.push_back(shell::WindowConfig{.label = "main", .width = 480, .height = 360, .incognito = true});
  for (const char* command : {"hello", "ping", "done"}) context.grants.allow(command, "main");
  auto built = shell::Builder().on_command(handle).build(std::move(context));
  if (!built.ok()) {
    std::fprintf(stderr, "shell_invoke_bench: %s\n", built.error().c_str());
    return 1;
  }
  shell::App app = *built;
  if (const auto launched = app.launch(); !launched.ok()) {
    std::fprintf(stderr, "shell_invoke_bench: %s\n", launched.error().c_str());
    return 1;
  }
  if (!test::iterate_until([] { return seen.page_ms.has_value(); }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "shell_invoke_bench: the page did not finish within 120 s (%zu pings)\n", seen.pings.size());
    return 1;
  }

  std::vector<double> trips;
  for (std::size_t i = 1; i < seen.pings.size(); ++i) trips.push_back(ms(seen.pings[i] - seen.pings[i - 1]));
  std::sort(trips.begin(), trips.end());
  const auto at = [&](double share) { return trips[static_cast<std::size_t>(share * static_cast<double>(trips.size() - 1))]; };
  std::printf("process start to first invoke from a page: %.1f ms\n", ms(*seen.hello - process_start));
  std::printf("%zu invoke round trips: median %.3f ms, p99 %.3f ms, max %.3f ms (page clock: %.0f ms in all)\n",
              trips.size(), at(0.5), at(0.99), trips.back(), *seen.page_ms);
  return 0;
}
