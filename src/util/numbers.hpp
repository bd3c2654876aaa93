// Locale-independent number text. gtk_init sets LC_NUMERIC from the user's
// locale, after which printf may write "1,5"; everything here uses to_chars.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tarn {

template <class Int>
  requires std::is_integral_v<Int>
std::string format_int(Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Fixed notation with `precision` digits after the point, ties to even.
std::string format_fixed(double value, int precision);

// Shortest text that reads back as the same double.
std::string format_double(double value);

// Whole-text parses; nullopt on anything but digits (and a leading '-' for signed).
template <class Int>
  requires std::is_integral_v<Int>
std::optional<Int> parse_int(std::string_view text) {
  Int value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A decimal unsigned number of protocol text: digits only, with an optional
// leading "+", no white space; nullopt past 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace tarn
