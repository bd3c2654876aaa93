// Credential headers: Authorization, Proxy-Authorization, Cookie and
// Set-Cookie, in any case, with "-", "_" or nothing between the words, whose
// whole value is a credential whatever scheme words it (a user and password
// in base64 after "Basic", the fields of "Digest", session cookies). Both
// scrubbers hide it wherever programs print it (a request as a byte-string
// literal with escaped line breaks, a header map inside a JSON string,
// logfmt, a dict literal, a curl flag): wherever the name stands apart from
// other letters and digits (after a quote, a backslash, an escaped "\n",
// "-H") and is followed, past quotes, backslashes and blanks, by ":" or "=".
// The value ends at the next line break, real or escaped ("\r\n" written as
// text), or, when it opens with a quote, at the same quote escaped alike.
// Prose is no header: "cookies are set", and a name before blanks and a word
// of prose ("Cookie Policy updated"). The finders here run over bytes
// (redact_secrets) or code points (redact_log_text); the "header" row of the
// table (rows.cpp) finds the values.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "logs/redact/text.hpp"
#include "util/text.hpp"

namespace tarn::logs::scrub {

// A Unicode letter or digit ends just before i.
inline bool letter_or_digit_before(std::string_view s, std::size_t i) {
  const auto last = static_cast<unsigned char>(s[i - 1]);
  if (last < 0x80) return is_ascii_alnum(static_cast<char>(last));
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const auto cp = next_code_point(s, pos);
  return cp && pos == i && is_unicode_alphanumeric(*cp);
}

inline bool letter_or_digit_before(const Chars& s, std::size_t i) {
  return s[i - 1] < kRawByte && is_unicode_alphanumeric(s[i - 1]);
}

inline char32_t unit_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
inline char32_t unit_at(const Chars& s, std::size_t i) { return s[i]; }

// The header's name stands apart at i: nothing before it, or something that
// is no letter or digit, or the letter of an escape ("\n", "\r", "\t") or of
// a flag glued to its value ("-HCookie:").
template <class Text>
bool header_name_may_start(const Text& s, std::size_t i) {
  if (i == 0 || !letter_or_digit_before(s, i)) return true;
  if (i < 2) return false;
  const char32_t letter = unit_at(s, i - 1);
  const char32_t lead = unit_at(s, i - 2);
  return (lead == U'\\' && (letter == U'n' || letter == U'r' || letter == U't')) || (lead == U'-' && letter == U'H');
}

// The end of a credential header's name at i, in any case and with "-" or
// nothing between its words; 0 when none starts there. "_" is no letter, so
// "SET_COOKIE" and "proxy_authorization" are found by their last word.
template <class Text>
std::size_t header_name_end(const Text& s, std::size_t i) {
  if (!header_name_may_start(s, i)) return 0;
  static constexpr std::array<std::array<std::string_view, 2>, 4> kNames = {{
      {"proxy", "authorization"}, {"", "authorization"}, {"set", "cookie"}, {"", "cookie"}}};
  const auto lower_at = [&](std::size_t p) {
    const char32_t c = unit_at(s, p);
    return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
  };
  const auto match = [&](std::size_t p, std::string_view word) -> std::size_t {
    if (s.size() - p < word.size()) return 0;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (lower_at(p + k) != static_cast<char32_t>(word[k])) return 0;
    }
    return p + word.size();
  };
  for (const auto& [first, second] : kNames) {
    std::size_t p = i;
    if (!first.empty()) {
      p = match(p, first);
      if (p == 0) continue;
      if (p < s.size() && unit_at(s, p) == U'-') ++p;
    }
    if (const std::size_t end = match(p, second)) return end;
  }
  return 0;
}

inline bool is_blank_unit(char32_t c) { return c == U' ' || c == U'\t'; }
inline bool is_quote_unit(char32_t c) { return c == U'"' || c == U'\''; }

// Where the separator after a header's name ends: the ":" or "=" that comes
// after quotes, backslashes and blanks ("Cookie:", "\"Cookie\": ",
// "Authorization : ", "cookie="); 0 when another character comes first.
template <class Text>
std::size_t header_separator_end(const Text& s, std::size_t name_end) {
  for (std::size_t p = name_end; p < s.size(); ++p) {
    const char32_t c = unit_at(s, p);
    if (c == U':' || c == U'=') return p + 1;
    if (!is_quote_unit(c) && c != U'\\' && !is_blank_unit(c)) return 0;
  }
  return 0;
}

// A credential header's name as fold_key writes it ("Set-Cookie",
// "SET_COOKIE" and "setCookie" alike).
inline bool is_header_name(std::string_view folded) {
  return folded == "authorization" || folded == "proxyauthorization" || folded == "cookie" || folded == "setcookie";
}

}  // namespace tarn::logs::scrub
