/*
 * Tells whether a code point is alphanumeric: ASCII by direct test, other code points by binary
 * search over sorted inclusive ranges.
 */
#include <algorithm>
#include <iterator>

#include "util/text.hpp"

namespace tarn {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kAlphanumeric[] = {
#include "util/unicode_alnum.inc"
};

}  // namespace

bool is_unicode_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  // The range just before the first one starting above cp is the only one that can hold it.
  const auto* it = std::upper_bound(std::begin(kAlphanumeric), std::end(kAlphanumeric), cp,
                                    [](char32_t value, const Range& r) { return value < r.first; });
  return it != std::begin(kAlphanumeric) && cp <= std::prev(it)->last;
}

}  // namespace tarn
