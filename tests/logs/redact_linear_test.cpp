// The scrubbers cost about as much on any text as on ordinary log lines of
// the same size: each adversarial shape against ordinary lines, for both
// scrubbers and the diagnostic report's chain of them. Times are compared,
// never read on their own: each side is the best of a few alternating runs,
// and the bound is far below what work growing with the square of the line
// costs at this size (hundreds of times the ordinary lines), yet far above
// what a busy machine does to a best-of-runs ratio.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "logs/redact.hpp"
#include "support/scrub_shapes.hpp"

namespace tarn::logs {
namespace {

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RedactLinear, EveryShapeCostsAboutWhatOrdinaryLinesOfItsSizeCost) {
  constexpr std::size_t kSize = 128 * 1024;
  constexpr double kBound = 10;
  constexpr int kRuns = 5;
  const std::string ordinary = tarn::testing::ordinary_log_lines(kSize);
  const struct {
    const char* name;
    std::function<std::string(std::string_view)> scrub;
  } scrubbers[] = {
      {"redact_secrets", [](std::string_view t) { return redact_secrets(t, "/home/u"); }},
      {"redact_log_text", [](std::string_view t) { return redact_log_text(t, "/home/u"); }},
      {"the report's chain", [](std::string_view t) { return tarn::testing::report_scrub(t, "/home/u"); }},
  };
  for (const auto& scrubber : scrubbers) {
    for (const auto& shape : tarn::testing::adversarial_shapes(kSize)) {
      ASSERT_EQ(shape.text.size(), ordinary.size());
      // Both sides alternate, so that a busy spell slows both; the first
      // run where the shape is within the bound ends the comparison.
      double best_ordinary = seconds_of([&] { (void)scrubber.scrub(ordinary); });
      double best_shape = seconds_of([&] { (void)scrubber.scrub(shape.text); });
      for (int run = 1; run < kRuns && best_shape > kBound * best_ordinary; ++run) {
        best_ordinary = std::min(best_ordinary, seconds_of([&] { (void)scrubber.scrub(ordinary); }));
        best_shape = std::min(best_shape, seconds_of([&] { (void)scrubber.scrub(shape.text); }));
      }
      EXPECT_LE(best_shape, kBound * best_ordinary)
          << scrubber.name << " on " << shape.name << ": " << best_shape * 1e3 << " ms against "
          << best_ordinary * 1e3 << " ms for ordinary lines";
    }
  }
}

}  // namespace
}  // namespace tarn::logs
