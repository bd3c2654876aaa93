// What holding a value costs: for a value of 1 KiB, 64 KiB (held whole), 64 KiB
// + 1 (by its runs), 1 MiB, 1 MiB + 1 (in fewer forms) and 4 MiB of
// every kind of character (support/held_values.hpp's mixed_value), the
// heap the held search keeps per byte of the value, the most it used at
// once while building, and the time the hold took; then the time to hold
// 1,000 values of 28 bytes as start-up reads them (in one build), one by one
// (a build each), and one more value after the thousand; last, how long a
// hold of a value already held takes while a 1 MiB value is being built.
// The heap is counted
// through the program's own operator new (support/counting_heap.cpp).
//
//   build/bench/held_secrets_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logs/known_secrets.hpp"
#include "support/counting_heap.hpp"
#include "support/held_values.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> startup_values(std::size_t count) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(tarn::testing::mixed_value(24, static_cast<std::uint32_t>(i + 7)) + std::to_string(1000 + i));
  }
  return values;
}

}  // namespace

int main() {
  namespace logs = tarn::logs;
  for (const std::size_t size :
       {std::size_t{1} << 10, std::size_t{64} << 10, (std::size_t{64} << 10) + 1, std::size_t{1} << 20,
        (std::size_t{1} << 20) + 1, std::size_t{4} << 20}) {
    logs::testing::forget_held_secrets();
    std::string value = tarn::testing::mixed_value(size);
    value.resize(size);  // exactly: 64 KiB is held whole, 64 KiB + 1 by its runs
    const std::size_t before = tarn::testing::heap_figures().live;
    tarn::testing::mark_heap();
    const auto start = Clock::now();
    logs::hold_secret(value);
    const double took = seconds_since(start);
    const auto heap = tarn::testing::heap_figures();
    std::printf("held %7zu bytes: kept %7.1f B/byte, peak %7.1f B/byte, %zu forms, %.3f s\n", value.size(),
                static_cast<double>(heap.live - before) / static_cast<double>(value.size()),
                static_cast<double>(heap.peak - before) / static_cast<double>(value.size()),
                logs::testing::held_form_count(), took);
  }

  const std::vector<std::string> values = startup_values(1000);
  logs::testing::forget_held_secrets();
  auto start = Clock::now();
  {
    const logs::HoldTogether together;
    for (const std::string& v : values) logs::hold_secret(v);
  }
  std::printf("1000 values held at start-up (one build): %.3f s\n", seconds_since(start));
  start = Clock::now();
  logs::hold_secret(tarn::testing::mixed_value(40, 99));
  std::printf("one more value after them: %.4f s\n", seconds_since(start));

  logs::testing::forget_held_secrets();
  start = Clock::now();
  for (const std::string& v : values) logs::hold_secret(v);
  std::printf("1000 values held one by one: %.3f s (%zu builds)\n", seconds_since(start),
              logs::testing::held_search_builds());
  logs::testing::forget_held_secrets();

  // A vault read holds what it reads, mostly values held long ago: such a
  // hold should not wait for a build of another value.
  const std::string known = tarn::testing::mixed_value(40, 5);
  logs::hold_secret(known);
  std::atomic<bool> building{false};
  std::thread build([&] {
    building.store(true);
    logs::hold_secret(tarn::testing::mixed_value(std::size_t{1} << 20, 11));
  });
  while (!building.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the build under way
  start = Clock::now();
  logs::hold_secret(known);
  const double again = seconds_since(start);
  build.join();
  std::printf("a value held again while a 1 MiB value builds: %.4f s (the build: %.3f s)\n", again,
              seconds_since(start));
  logs::testing::forget_held_secrets();
  return 0;
}
