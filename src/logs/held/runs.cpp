/*
 * Finds text that repeats pieces of long held values, using every 8-byte window of their folded
 * forms. The windows are kept sorted and without duplicates, with a 2^20-bit filter that rejects
 * most misses before a binary search. `spans` reads the text through kFold and keeps the last 8
 * bytes read in a doubled ring, so each window can be read as one integer. It links matching
 * windows that follow each other byte by byte into a chain. Once the chain is not all one repeated
 * byte, and its extent with the blanks and backslashes beside it reaches kRunHidden, it adds the
 * chain's text as a span.
 */
#include "logs/held/runs.hpp"

#include <algorithm>
#include <cstring>

#include "logs/held/fold.hpp"
#include "logs/known_secrets.hpp"

namespace tarn::logs::held {
namespace {

constexpr std::size_t kRun = kShortestHeldSecret;
constexpr std::size_t kRunHidden = 16;
// A run must fit exactly in one 64-bit word for `run_at` and the sorted index to work.
static_assert(kRun == sizeof(std::uint64_t));
static_assert(kRunHidden > kRun);

std::uint64_t run_at(const unsigned char* bytes) {
  std::uint64_t run;
  // `memcpy` reads unaligned bytes in host order, the same order for both indexing and search, so
  // comparisons agree.
  std::memcpy(&run, bytes, sizeof(run));
  return run;
}

// Multiplying the low byte by 0x0101… copies it into all 8 bytes, so the values are equal only
// when every byte is the same.
bool one_byte_repeated(std::uint64_t run) { return run == (run & 0xFF) * 0x0101010101010101ull; }

std::size_t seen_index(std::uint64_t run) {
  // Shifts and a multiply spread every byte of the run into the low bits that the filter's mask
  // keeps.
  run ^= run >> 33;
  run *= 0xff51afd7ed558ccdull;
  run ^= run >> 33;
  return static_cast<std::size_t>(run);
}

}  // namespace

Runs::Runs(std::vector<Form>& forms) {
  std::size_t count = 0;
  // A form of n ≥ 8 bytes has n − 7 runs: 10 bytes give 3.
  for (const Form& f : forms) count += f.bytes.size() >= kRun ? f.bytes.size() - kRun + 1 : 0;
  runs_.reserve(count);
  for (Form& f : forms) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(f.bytes.data());
    for (std::size_t i = 0; i + kRun <= f.bytes.size(); ++i) runs_.push_back(run_at(bytes + i));
    Bytes().swap(f.bytes);
  }
  std::sort(runs_.begin(), runs_.end());
  runs_.erase(std::unique(runs_.begin(), runs_.end()), runs_.end());
  runs_.shrink_to_fit();
  for (const std::uint64_t run : runs_) {
    // kSeenBits is a power of two, so the mask gives the bit index; `at / 64` picks the word and
    // `at % 64` the bit.
    const std::size_t at = seen_index(run) & (kSeenBits - 1);
    seen_[at / 64] |= 1ull << (at % 64);
  }
}

inline bool Runs::holds(std::uint64_t run) const {
  const std::size_t at = seen_index(run) & (kSeenBits - 1);
  // A clear bit proves the run absent; a set bit may be another run's, so the sorted list decides.
  if ((seen_[at / 64] & (1ull << (at % 64))) == 0) return false;
  return std::binary_search(runs_.begin(), runs_.end(), run);
}

void Runs::spans(std::string_view text, Places& places, std::vector<Span>& out) const {
  places.clear();
  std::array<unsigned char, kRun * 2> window{};
  std::size_t have = 0;  // bytes read
  // The chain of matching runs, each one byte after the last: its first
  // byte read, the blanks and backslashes it counts before that byte, and
  // the count of bytes read when its last run matched.
  std::size_t chain_begin = 0, chain_before = 0, last_match = 0;
  bool varied = false;  // whether a run of the chain is more than one byte repeated
  const auto passed_over = [&](std::size_t at) { return kFold[static_cast<unsigned char>(text[at])] == kPassedOver; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint16_t c = kFold[static_cast<unsigned char>(text[i])];
    if (c == kPassedOver) continue;
    places.push_back(static_cast<std::uint32_t>(i));
    // The last bytes read, kept twice so that a run reads in one piece.
    window[have % kRun] = window[have % kRun + kRun] = static_cast<unsigned char>(c);
    ++have;
    if (have < kRun) continue;
    const std::uint64_t run = run_at(window.data() + have % kRun);
    if (!holds(run)) continue;
    // A match that is not one byte after the last one starts a new chain at this run's first byte.
    if (last_match + 1 != have) {
      varied = false;
      chain_begin = have - kRun;
      std::size_t at = places[chain_begin], backslashes = 0;
      while (at > 0 && passed_over(at - 1)) backslashes += text[--at] == '\\' ? 1 : 0;
      // Going back over passed-over bytes counts the backslashes; the rest are blanks. Text lies
      // beyond them only if the walk stopped before position 0.
      chain_before = beside(places[chain_begin] - at - backslashes, backslashes, at > 0);
    }
    last_match = have;
    varied = varied || !one_byte_repeated(run);
    // Once one run of the chain varies, the chain counts until it breaks.
    if (!varied) continue;
    std::size_t after = i + 1, backslashes = 0;
    for (; after < text.size() && passed_over(after); ++after) backslashes += text[after] == '\\' ? 1 : 0;
    // For example, a chain over 14 text bytes with two blanks and a word before it counts 1 of
    // them, and 0 at the text's end, so its extent is 15 and it stays visible.
    const std::size_t extent = chain_before + (i + 1 - places[chain_begin]) +
                               beside(after - i - 1 - backslashes, backslashes, after < text.size());
    // Only the chain's own bytes are hidden, again each time it grows; the spans added overlap.
    if (extent >= kRunHidden) add_span(out, {places[chain_begin], i + 1, false});
  }
  ::explicit_bzero(window.data(), window.size());
}

inline std::size_t Runs::beside(std::size_t blanks, std::size_t backslashes, bool word_beyond) {
  // For example, 3 blanks and 1 backslash with a word beyond count 1 + min(2, 2) = 3.
  const std::size_t own = word_beyond && blanks > 0 ? blanks - 1 : blanks;
  return backslashes + std::min<std::size_t>(own, kBlanksBeside);
}

}  // namespace tarn::logs::held
