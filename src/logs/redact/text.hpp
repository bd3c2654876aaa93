// The small pieces every part of the scrubbers shares: ASCII tests, a span of
// the text, a line as code points, the marker of redact_secrets.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarn::logs::scrub {

inline char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

inline bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool is_token_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '/' || c == '+' || c == '=' || c == '.';
}

inline bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

inline bool is_line_break_byte(char c) { return c == '\n' || c == '\r'; }

struct Span {
  std::size_t begin, end;
};

// A line as code points. A byte that is not part of valid UTF-8 is kept as
// kRawByte + byte: neither a word character nor white space, and written back
// as the same byte.
using Chars = std::vector<char32_t>;
constexpr char32_t kRawByte = 0x110000;

constexpr std::string_view kRedacted = "[redacted]";

}  // namespace tarn::logs::scrub
