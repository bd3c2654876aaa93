/*
 * Number text through to_chars, so the output never depends on LC_NUMERIC, plus a strict unsigned
 * decimal reader.
 */
#include "util/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace tarn {

std::string format_fixed(double value, int precision) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  // Fixed notation of the largest double needs 309 integer digits; a precision beyond the
  // remaining space makes to_chars fail, giving "0".
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
  if (r.ec != std::errc{}) return "0";
  return std::string(buf, r.ptr);
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Stripped here because from_chars refuses a plus; the digit check then bars a second sign, '-'
  // and spaces.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parse_int<std::uint64_t>(text);
}

}  // namespace tarn
