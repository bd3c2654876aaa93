// The scrubbers take time linear in their input on any text: every shape
// generated from the scrubbers' own vocabulary (support/scrub_shapes.hpp),
// through both scrubbers and the diagnostic report's chain of them, at two
// sizes 8x apart. Linear work grows 8x, work that grows with the square of
// the text 64x. A shape fails only when its time grows past 16x and it also
// costs more than 4 ordinary texts of the large size, in each of three tries
// that time both sizes and the ordinary text back to back, so a busy machine
// (which slows one try, not three) cannot fail it, while a
// quadratic shape (hundreds of times the ordinary text at this size) always
// does. Times are compared, never read on their own. Values made from the
// same vocabulary are held as the host's secrets throughout, so the
// held-value pass is timed on every shape too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"
#include "support/held_values.hpp"
#include "support/scrub_shapes.hpp"

namespace tarn::logs {
namespace {

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::size_t kSmall = 16 * 1024;
constexpr std::size_t kLarge = 8 * kSmall;
constexpr double kGrowthBound = 16;
constexpr double kOrdinaryBound = 4;
constexpr int kRuns = 3;

TEST(RedactLinear, EveryGeneratedShapeGrowsLinearly) {
  const struct {
    const char* name;
    std::function<std::string(std::string_view)> scrub;
  } scrubbers[] = {
      {"redact_secrets", [](std::string_view t) { return redact_secrets(t, "/home/u"); }},
      {"redact_log_text", [](std::string_view t) { return redact_log_text(t, "/home/u"); }},
      {"the report's chain", [](std::string_view t) { return tarn::testing::report_scrub(t, "/home/u"); }},
  };
  ASSERT_GT(tarn::testing::hold_vocabulary_values(), 0u);
  const auto small_shapes = tarn::testing::generated_shapes(kSmall);
  const auto large_shapes = tarn::testing::generated_shapes(kLarge);
  ASSERT_EQ(small_shapes.size(), large_shapes.size());
  ASSERT_GT(small_shapes.size(), tarn::logs::scrubber_vocabulary().size());
  const std::string ordinary = tarn::testing::ordinary_log_lines(kLarge);
  std::size_t timed = 0;
  for (const auto& scrubber : scrubbers) {
    double best_ordinary = 1e300;
    for (int run = 0; run < kRuns; ++run) {
      best_ordinary = std::min(best_ordinary, seconds_of([&] { (void)scrubber.scrub(ordinary); }));
    }
    for (std::size_t i = 0; i < small_shapes.size(); ++i) {
      const auto& small = small_shapes[i];
      const auto& large = large_shapes[i];
      ASSERT_EQ(small.name, large.name);
      ASSERT_EQ(large.text.size(), kLarge);
      const auto fails = [&](double small_time, double large_time, double ordinary_time) {
        return large_time > kGrowthBound * small_time && large_time > kOrdinaryBound * ordinary_time;
      };
      // Up to three tries, each timing the small text, the large one and the
      // ordinary lines back to back, so that a busy spell slows all three;
      // the shape fails only when every try fails, and a shape within either
      // bound is done after one.
      double small_time = seconds_of([&] { (void)scrubber.scrub(small.text); });
      double large_time = seconds_of([&] { (void)scrubber.scrub(large.text); });
      double ordinary_time = best_ordinary;
      for (int run = 1; run < kRuns && fails(small_time, large_time, ordinary_time); ++run) {
        small_time = seconds_of([&] { (void)scrubber.scrub(small.text); });
        large_time = seconds_of([&] { (void)scrubber.scrub(large.text); });
        ordinary_time = seconds_of([&] { (void)scrubber.scrub(ordinary); });
      }
      EXPECT_FALSE(fails(small_time, large_time, ordinary_time))
          << scrubber.name << " on " << large.name << ": " << small_time * 1e3 << " ms at " << kSmall / 1024
          << " KiB, " << large_time * 1e3 << " ms at " << kLarge / 1024 << " KiB, against " << ordinary_time * 1e3
          << " ms for ordinary lines";
      ++timed;
    }
  }
  testing::forget_held_secrets();
  std::printf("timed %zu generated shapes through each of 3 scrubbers (%zu shape and scrubber pairs)\n", small_shapes.size(), timed);
}

}  // namespace
}  // namespace tarn::logs
