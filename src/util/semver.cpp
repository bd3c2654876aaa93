/*
 * Reads Semantic Versioning text by peeling parts from the right: build metadata after the first
 * '+', then pre-release after the first '-' of what remains, then exactly MAJOR.MINOR.PATCH.
 * Identifiers are checked before being stored, and the three numbers refuse leading zeros and
 * values past 64 bits.
 */
#include "util/semver.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tarn {
namespace {

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones
// without leading zeros when `numeric_rule` holds (pre-release).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto end = std::min(text.find('.', start), text.size());
    const auto id = text.substr(start, end - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_alnum_or_hyphen(c)) return false;
    }
    // Only pre-release numeric identifiers are held to this: "01" is refused, while "0" and "0a"
    // pass.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build is split off first so that a '-' inside it, as in "1.0.0+x-y", is not taken for a
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    v.build = text.substr(plus + 1);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1), true)) return std::nullopt;
    v.prerelease = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace tarn
