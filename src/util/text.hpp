// UTF-8 validation and Unicode white space. GLib's g_unichar_isspace misses
// U+000B and U+0085, so the White_Space property is kept here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

bool is_valid_utf8(std::string_view text);

// The UTF-8 byte-order mark some editors put before a text file's first byte.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The text without a leading byte-order mark.
std::string_view without_byte_order_mark(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one for
// each maximal subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// The last bytes of a longer text begin inside a line, and what is left of
// that line cannot be judged (the rest of a secret whose key word was cut
// off): the text after its first "\n", or nothing when it holds none.
std::string_view without_partial_first_line(std::string_view tail);

// Decodes the code point at `pos` and advances it; nullopt on malformed input
// (overlong forms, surrogates, values past U+10FFFF, truncation).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Alphabetic (the Unicode Alphabetic property) or numeric (general category
// Nd, Nl or No). From a table generated from the Unicode Character Database,
// so the answer never depends on the locale (unlike iswalnum).
bool is_unicode_alphanumeric(char32_t cp);

// Trim Unicode white space. Invalid UTF-8 is left as it is at the edges.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_blank(std::string_view text);

// True when the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F); a sequence that is not UTF-8 counts as one.
bool has_control_character(std::string_view text);

// ASCII-only lower-casing, for protocol tokens (never for user text).
std::string ascii_lower(std::string_view text);

// Protocol text (HTTP heads, handshake lines): only the ASCII white space
// characters space, tab, CR, LF, VT and FF count, and letters compare
// without their case in ASCII only.
bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view text);
std::vector<std::string_view> split_ascii_words(std::string_view text);
// The lines of a text file, each without its line feed (and a carriage
// return before it); a final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

}  // namespace tarn
