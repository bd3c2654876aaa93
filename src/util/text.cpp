/*
 * UTF-8 decoding, repair and trimming, plus byte-level ASCII helpers for protocol text.
 * next_code_point is the one strict decoder: it accepts only shortest-form scalar values and
 * leaves pos unchanged on failure. is_valid_utf8, utf8_lossy, trim_start, trim_end and
 * has_control_character all walk the text through it. utf8_lossy pairs it with maximal_subpart to
 * decide how many bad bytes each U+FFFD covers, and append_utf8 does the reverse, turning a code
 * point into bytes. The trimming and splitting functions return views into the caller's buffer, so
 * their results live only as long as that buffer.
 */
#include "util/text.hpp"

#include <algorithm>

namespace tarn {
namespace {

// The length of the longest start of a UTF-8 sequence at `pos` that could
// still be completed (at least 1): what one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(pos);
  std::size_t need;
  // Standard UTF-8 second-byte limits: E0 starts at A0 and F0 at 90 to exclude overlong forms, ED
  // stops at 9F to exclude surrogates, and F4 stops at 8F to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF can never start a sequence, so each is replaced on
    // its own.
    return 1;
  }
  // Example: E0 80 stops at length 1 because 80 is below A0, so each of the two bytes gets its own
  // U+FFFD; a truncated E2 82 at the end of the text returns 2 and gets one.
  std::size_t len = 1;
  while (len < need && pos + len < bytes.size()) {
    const unsigned char c = at(pos + len);
    const bool ok = len == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
    if (!ok) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string_view without_partial_first_line(std::string_view tail) {
  const std::size_t feed = tail.find('\n');
  // "abc\ndef" gives "def"; "abc" gives an empty view, and so does "abc\n".
  return feed == std::string_view::npos ? std::string_view() : tail.substr(feed + 1);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    // On failure next_code_point leaves pos where it was, so the replacement is measured from
    // start.
    if (next_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, U'\uFFFD');
      // maximal_subpart returns at least 1, so the loop always advances.
      pos = start + maximal_subpart(bytes, start);
    }
  }
  return out;
}


std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 pass this mask, and F5 to F7 pass the next one; the range checks after decoding
  // reject them.
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails here, before any continuation byte is read.
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = at(pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Example: C3 A9 gives cp 3, then 3 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (c & 0x3F);
  }
  // C0 AF decodes to 0x2F, which is below the 0x80 minimum for two bytes, so this overlong form is
  // rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  return text;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The return is required, because a failed decode does not move pos.
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

// Example: U+00E9 becomes 0xC0 | 0xE9 >> 6 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the run of typographic spaces.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto cp = next_code_point(text, next);
    // Decoding into a copy leaves pos at the first byte that is not white space or is invalid, and
    // that byte is kept.
    if (!cp || !is_unicode_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Example: 61 E3 80 80 steps back from 3 to 1, decodes U+3000 ending exactly at 4, and trims
  // down to "a".
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const auto cp = next_code_point(text, probe);
    // probe != end rejects tail bytes that do not form exactly one code point ending at end, such
    // as a stray continuation byte, so invalid tails stay as they are.
    if (!cp || probe != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a code point.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Empty text counts as blank.
bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of 0x80 and above are untouched, so UTF-8 passes through unchanged.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // Trailing white space leaves start at the end of the text, so no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first, so the three-iterator std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = next_code_point(text, pos);
    // Invalid UTF-8 returns true here, which also ends the loop, since pos does not advance on
    // failure.
    if (!cp || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b"; "\n" gives one empty line; empty text gives no lines.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace tarn
