// Throughput of the two scrubbers and of the diagnostic report's chain of
// them (redact_log_lines, then redact_secrets on each line it keeps), on
// 1 MiB of ordinary log lines and on 1 MiB of each shape an attacker can put
// in a log line: many credential values glued in one word, runs of key words,
// of separators, of quotes, of backslashes, of escape letters, of "-H", bytes
// that are not UTF-8, NUL bytes, name/value pairs. Each figure is the best of
// a few runs, in MiB/s; the last line is the largest time of a shape over
// the time of the ordinary lines, for any of the three.
//
//   build/bench/redact_bench [--runs N] [--kib N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "logs/redact.hpp"
#include "support/scrub_shapes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHome = "/home/u";

double best_seconds(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::size_t kib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--kib") kib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const std::size_t size = kib * 1024;
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const struct {
    const char* name;
    std::function<std::size_t(std::string_view)> scrub;
  } scrubbers[] = {
      {"redact_secrets", [](std::string_view t) { return tarn::logs::redact_secrets(t, kHome).size(); }},
      {"redact_log_text", [](std::string_view t) { return tarn::logs::redact_log_text(t, kHome).size(); }},
      {"report_chain", [](std::string_view t) { return tarn::testing::report_scrub(t, kHome).size(); }},
  };
  std::vector<tarn::testing::ScrubShape> inputs = {{"ordinary", tarn::testing::ordinary_log_lines(size)}};
  for (auto& shape : tarn::testing::adversarial_shapes(size)) inputs.push_back(std::move(shape));
  std::printf("%zu KiB per input, best of %d runs\n", kib, runs);
  double worst_ratio = 0;
  const char* worst = "";
  for (const auto& scrubber : scrubbers) {
    double ordinary = 0;
    for (const auto& shape : inputs) {
      std::size_t written = 0;
      const double seconds = best_seconds(runs, [&] { written = scrubber.scrub(shape.text); });
      if (std::string_view(shape.name) == "ordinary") ordinary = seconds;
      const double ratio = seconds / ordinary;
      std::printf("%-16s %-20s %9.1f MiB/s  %5.2fx ordinary  (%zu bytes out)\n", scrubber.name, shape.name,
                  mib / seconds, ratio, written);
      if (ratio > worst_ratio) {
        worst_ratio = ratio;
        worst = shape.name;
      }
    }
  }
  std::printf("worst shape %s\n", worst);
  std::printf("worst_ratio %.2f\n", worst_ratio);
  return 0;
}
