// What holding a value leaves on the heap, counted through this program's
// own operator new and delete (support/counting_heap.cpp): a bounded amount
// per byte of the value whatever its characters, and no freed block with a
// piece of the value in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"
#include "support/counting_heap.hpp"
#include "support/held_values.hpp"

namespace tarn::logs {
namespace {

class HeldMemory : public ::testing::Test {
 protected:
  HeldMemory() { testing::forget_held_secrets(); }
  ~HeldMemory() override {
    tarn::testing::watch_freed_blocks(nullptr);
    testing::forget_held_secrets();
  }
};

// A 64 KiB value of quotes, backslashes, blanks, accented letters and the
// rest: the search keeps at most 512 bytes per byte of it, and building it
// never took more at once.
TEST_F(HeldMemory, HoldingA64KiBValueOfAnyCharactersCostsABoundedHeap) {
  constexpr double kBytesPerByte = 512;
  for (const std::uint32_t seed : {1u, 2u}) {
    testing::forget_held_secrets();
    const std::string value = tarn::testing::mixed_value(kLongestWholeValue - 8, seed);
    const std::size_t before = tarn::testing::heap_figures().live;
    tarn::testing::mark_heap();
    hold_secret(value);
    std::string out;
    ASSERT_TRUE(hide_held_secrets("x " + value + " y", "[redacted]", out));
    const auto heap = tarn::testing::heap_figures();
    const double kept = static_cast<double>(heap.live - before) / static_cast<double>(value.size());
    const double peak = static_cast<double>(heap.peak - before) / static_cast<double>(value.size());
    EXPECT_LE(kept, kBytesPerByte) << "seed " << seed;
    EXPECT_LE(peak, kBytesPerByte) << "seed " << seed;
    std::printf("64 KiB value, seed %u: kept %.1f, peak %.1f bytes per byte\n", seed, kept, peak);
  }
}

// Every 8 bytes in a row of the value that a freed block may not hold.
std::vector<std::uint64_t> g_pieces;
std::size_t g_dirty_blocks = 0;

void look_for_pieces(const unsigned char* block, std::size_t size) {
  for (std::size_t i = 0; i + 8 <= size; ++i) {
    std::uint64_t piece;
    std::memcpy(&piece, block + i, 8);
    if (std::binary_search(g_pieces.begin(), g_pieces.end(), piece)) {
      ++g_dirty_blocks;
      return;
    }
  }
}

// Holding, scrubbing and forgetting a value free no block with a piece of it
// left in: every buffer made on the way is wiped first.
TEST_F(HeldMemory, NoFreedBlockHoldsAPieceOfAHeldValue) {
  // Runs of letters and digits between the characters each form writes
  // apart, so that the forms carry long pieces of the value as it is. Made
  // without a buffer that grows or a temporary on the heap: a block freed
  // before the watch starts would leave pieces for later blocks to carry.
  std::string value;
  value.reserve(512);
  for (const char* between : {"\"", "\\", " ", "\xc3\xa9", "'", "/", "%"}) {
    value += tarn::testing::mixed_value(1, static_cast<std::uint32_t>(value.size()));
    value += "Kq7Lm2Xp9Rt5Gh8Nw3";
    value += std::to_string(value.size());
    value += between;
  }
  g_pieces.clear();
  g_pieces.reserve(value.size());
  for (std::size_t i = 0; i + 8 <= value.size(); ++i) {
    std::uint64_t piece;
    std::memcpy(&piece, value.data() + i, 8);
    g_pieces.push_back(piece);
  }
  std::sort(g_pieces.begin(), g_pieces.end());
  std::string text;
  text.reserve(value.size() + 64);
  text.append("the upstream answered ").append(value).append(" and gave up");
  std::string longer;
  longer.reserve(value.size() + 1);
  longer.append(value).append("2");
  std::string out;
  out.reserve(text.size() * 2);
  g_dirty_blocks = 0;
  tarn::testing::watch_freed_blocks(&look_for_pieces);
  hold_secret(value);
  {
    const HoldTogether together;
    hold_secret(longer);
    hold_secret(std::string_view(value).substr(3));
  }
  const bool found = hide_held_secrets(text, "[redacted]", out);
  testing::forget_held_secrets();
  tarn::testing::watch_freed_blocks(nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(g_dirty_blocks, 0u) << "freed blocks that held a piece of the value";
}

}  // namespace
}  // namespace tarn::logs
