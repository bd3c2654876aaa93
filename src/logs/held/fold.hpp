// How the held search reads text and forms alike.
//
// Texts and forms are read through one map from byte to byte: a backslash
// (an escape's), a blank, a tab and a line break are passed over, so every
// escaped, spaced or folded printing of a value reads as the value itself
// does; a capital reads as its small letter; "-" and "_" read as "+" and
// "/", URL-safe base64 as the standard. It maps each byte alone, so what
// stands before a form cannot change how the form reads. A value that is
// mostly passed over is searched as written instead, through kSame.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "logs/held/wiping.hpp"

namespace tarn::logs::held {

inline constexpr std::uint16_t kPassedOver = 0x100;

using Map = std::array<std::uint16_t, 256>;

namespace detail {
constexpr Map make_fold() {
  Map fold{};
  for (unsigned c = 0; c < 256; ++c) fold[c] = static_cast<std::uint16_t>(c);
  for (unsigned c = 'A'; c <= 'Z'; ++c) fold[c] = static_cast<std::uint16_t>(c - 'A' + 'a');
  for (const unsigned c : {'\\', ' ', '\t', '\n', '\r'}) fold[c] = kPassedOver;
  fold['-'] = '+';
  fold['_'] = '/';
  return fold;
}

constexpr Map make_same() {
  Map same{};
  for (unsigned c = 0; c < 256; ++c) same[c] = static_cast<std::uint16_t>(c);
  return same;
}
}  // namespace detail

inline constexpr Map kFold = detail::make_fold();
inline constexpr Map kSame = detail::make_same();

// `form` as read through `map`.
inline Bytes read_through(std::string_view form, const Map& map) {
  Bytes out;
  out.reserve(form.size());
  for (const char ch : form) {
    const std::uint16_t c = map[static_cast<unsigned char>(ch)];
    if (c != kPassedOver) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace tarn::logs::held
