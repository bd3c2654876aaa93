// Throughput of the two scrubbers and of the diagnostic report's chain of
// them (redact_log_lines, then redact_secrets on each line it keeps), on
// 1 MiB of ordinary log lines and on 1 MiB of each shape generated from the
// scrubbers' own vocabulary (support/scrub_shapes.hpp: every token of the
// credential table and of the hand-written rules repeated glued, spaced and
// before a separator, seeded mixes of a few tokens, and the shapes that made
// earlier scrubbers slow). Each figure is the best of a few runs, in MiB/s.
// The ordinary lines are printed for each scrubber, then the five slowest
// shapes; the last lines name the largest time of a shape over the time of
// the ordinary lines, for any of the three. Every input gets one untimed
// call before its runs, and the ordinary lines are timed before and after the
// shapes. Large buffers come from the heap, not from fresh mappings (see
// main). --only TEXT times just the shapes whose name holds TEXT.
//
//   build/bench/redact_bench [--runs N] [--kib N] [--only TEXT]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/redact.hpp"
#include "support/scrub_shapes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHome = "/home/u";

// One untimed call first: the allocator serves a scrubber's large buffers
// from fresh mappings until it has seen a buffer of that size freed, and the
// figures compare inputs measured in the same warm state.
double best_seconds(int runs, const std::function<void()>& f) {
  f();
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
  // The figures are the scrubbers' work: glibc would otherwise serve every
  // buffer of a megabyte or more from a fresh mapping, fault its pages in on
  // each call and give them back after it, so that one input ran at 12 or
  // 27 MiB/s by what the allocator had seen before.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  int runs = 5;
  std::size_t kib = 1024;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--only") only = argv[i + 1];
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
  const std::string ordinary_text = tarn::testing::ordinary_log_lines(size);
  const std::vector<tarn::testing::ScrubShape> shapes = tarn::testing::generated_shapes(size);
  std::printf("%zu KiB per input, best of %d runs, %zu generated shapes\n", kib, runs, shapes.size());
  double worst_ratio = 0;
  std::string worst;
  for (const auto& scrubber : scrubbers) {
    const auto time_ordinary = [&] { return best_seconds(runs, [&] { (void)scrubber.scrub(ordinary_text); }); };
    double ordinary = time_ordinary();
    struct Timed {
      double seconds;
      const tarn::testing::ScrubShape* shape;
    };
    std::vector<Timed> timed;
    for (const auto& shape : shapes) {
      if (!only.empty() && shape.name.find(only) == std::string::npos) continue;
      timed.push_back({best_seconds(runs, [&] { (void)scrubber.scrub(shape.text); }), &shape});
    }
    // The ordinary lines once more after the shapes, the best of both: the
    // shapes then never meet an ordinary figure taken in a colder state.
    ordinary = std::min(ordinary, time_ordinary());
    std::printf("%-16s %-36s %9.1f MiB/s\n", scrubber.name, "ordinary", mib / ordinary);
    std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.seconds > b.seconds; });
    for (std::size_t i = 0; i < std::min<std::size_t>(5, timed.size()); ++i) {
      std::printf("%-16s %-36.36s %9.1f MiB/s  %5.2fx ordinary\n", scrubber.name, timed[i].shape->name.c_str(),
                  mib / timed[i].seconds, timed[i].seconds / ordinary);
    }
    if (!timed.empty() && timed.front().seconds / ordinary > worst_ratio) {
      worst_ratio = timed.front().seconds / ordinary;
      worst = std::string(scrubber.name) + " on " + timed.front().shape->name;
    }
  }
  std::printf("worst shape %s\n", worst.c_str());
  std::printf("worst_ratio %.2f\n", worst_ratio);
  return 0;
}
