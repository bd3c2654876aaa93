// Throughput of the two scrubbers and of the diagnostic report's chain of
// them (redact_log_lines, then redact_secrets on each line it keeps), on
// 1 MiB of ordinary log lines and on 1 MiB of each shape generated from the
// scrubbers' own vocabulary (support/scrub_shapes.hpp: every token of the
// credential table and of the hand-written rules repeated glued, spaced and
// before a separator, seeded mixes of a few tokens, and the shapes that made
// earlier scrubbers slow). Each figure is the best of a few runs, in MiB/s.
//
// A first pass times every shape. The largest of some two thousand figures
// is as much the machine's busiest moment as a shape's cost, so the ten
// slowest shapes of each scrubber are timed again, each in turn with the
// ordinary lines (ordinary, shape, ordinary, shape, ...), and a shape's
// ratio is its best run over the best run of the ordinary lines beside it.
// Printed for each scrubber: the ordinary lines, then the five slowest shapes
// of the second timing; the last lines name the largest ratio of the second
// timing for any of the three, and the largest of the first pass. Every input
// gets one untimed call before its runs. Large buffers come from the heap,
// not from fresh mappings (see main). --only TEXT times just the shapes whose
// name holds TEXT. Values made from the vocabulary are held as the host's
// secrets first, so that every figure includes the held-value pass on text
// full of held values and of values that begin like one, and two more shapes
// print those values in base64.
//
//   build/bench/redact_bench [--runs N] [--kib N] [--only TEXT] [--held 0]
//
// --held 0 holds no value, to see what the held-value pass costs.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"
#include "support/held_values.hpp"
#include "support/scrub_shapes.hpp"
#include "util/encoding.hpp"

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
  bool hold = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--held") hold = std::string_view(argv[i + 1]) != "0";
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
  std::vector<tarn::testing::ScrubShape> shapes = tarn::testing::generated_shapes(size);
  const std::size_t held = hold ? tarn::testing::hold_vocabulary_values() : 0;
  if (hold) {
    // The held values printed in base64, as a mail library's debug output
    // and a basic credential print them.
    std::string login, basic;
    for (const std::string& value : tarn::testing::vocabulary_values()) {
      login += "send: '" + tarn::base64_encode(value) + "\\r\\n'\n";
      basic += "auth=Basic " + tarn::base64_encode("ada:" + value) + " ok\n";
    }
    shapes.push_back({"held values in base64, AUTH LOGIN", tarn::testing::fill_with(login, size)});
    shapes.push_back({"held values in base64, auth=Basic", tarn::testing::fill_with(basic, size)});
  }
  std::printf("%zu KiB per input, best of %d runs, %zu generated shapes, %zu held values in %zu forms\n", kib, runs,
              shapes.size(), held, tarn::logs::testing::held_form_count());
  constexpr std::size_t kTimedAgain = 10;
  double worst_ratio = 0, worst_first_pass = 0;
  std::string worst;
  for (const auto& scrubber : scrubbers) {
    const auto time_ordinary = [&] { return best_seconds(runs, [&] { (void)scrubber.scrub(ordinary_text); }); };
    double ordinary = time_ordinary();
    struct Timed {
      double seconds;
      const tarn::testing::ScrubShape* shape;
      double ratio = 0;
    };
    std::vector<Timed> timed;
    for (const auto& shape : shapes) {
      if (!only.empty() && shape.name.find(only) == std::string::npos) continue;
      timed.push_back({best_seconds(runs, [&] { (void)scrubber.scrub(shape.text); }), &shape});
    }
    // The ordinary lines once more after the shapes, the best of both.
    ordinary = std::min(ordinary, time_ordinary());
    std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.seconds > b.seconds; });
    const tarn::testing::ScrubShape* first_pass_worst = timed.empty() ? nullptr : timed.front().shape;
    const double first_pass_ratio = timed.empty() ? 0 : timed.front().seconds / ordinary;
    worst_first_pass = std::max(worst_first_pass, first_pass_ratio);
    // The slowest shapes again, each beside the ordinary lines.
    timed.resize(std::min(timed.size(), kTimedAgain));
    double ordinary_beside_all = 1e300;
    for (Timed& t : timed) {
      double shape_best = 1e300, ordinary_best = 1e300;
      for (int run = 0; run < runs; ++run) {
        ordinary_best = std::min(ordinary_best, best_seconds(1, [&] { (void)scrubber.scrub(ordinary_text); }));
        shape_best = std::min(shape_best, best_seconds(1, [&] { (void)scrubber.scrub(t.shape->text); }));
      }
      t.seconds = shape_best;
      t.ratio = shape_best / ordinary_best;
      ordinary_beside_all = std::min(ordinary_beside_all, ordinary_best);
    }
    std::sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.ratio > b.ratio; });
    std::printf("%-16s %-36s %9.1f MiB/s\n", scrubber.name, "ordinary", mib / std::min(ordinary, ordinary_beside_all));
    for (std::size_t i = 0; i < std::min<std::size_t>(5, timed.size()); ++i) {
      std::printf("%-16s %-36.36s %9.1f MiB/s  %5.2fx ordinary\n", scrubber.name, timed[i].shape->name.c_str(),
                  mib / timed[i].seconds, timed[i].ratio);
    }
    for (const Timed& t : timed) {
      if (t.shape != first_pass_worst) continue;
      std::printf("%-16s first pass: slowest %s at %.2fx, timed again %.2fx\n", scrubber.name, t.shape->name.c_str(),
                  first_pass_ratio, t.ratio);
    }
    std::fflush(stdout);
    if (!timed.empty() && timed.front().ratio > worst_ratio) {
      worst_ratio = timed.front().ratio;
      worst = std::string(scrubber.name) + " on " + timed.front().shape->name;
    }
  }
  std::printf("worst shape %s\n", worst.c_str());
  std::printf("worst_ratio %.2f\n", worst_ratio);
  std::printf("worst_ratio_first_pass %.2f\n", worst_first_pass);
  return 0;
}
