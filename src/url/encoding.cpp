/*
 * Percent-encodes and decodes bytes, and reads and writes application/x-www-form-urlencoded pairs.
 * in_encode_set decides for each byte whether a set escapes it, building each set from a smaller
 * one by recursion. append_percent_encoded applies that test and writes %XX through append_escape.
 * Parsing splits pairs, turns '+' into spaces, percent-decodes and then runs utf8_decode_lossy, so
 * names and values end as valid UTF-8. Serialising runs each name and value through the form set,
 * with spaces written as '+'.
 */
#include "url/encoding.hpp"

#include "url/internal.hpp"
#include "util/text.hpp"

namespace tarn::url {
namespace {

// Indexed by a nibble, upper-case: byte 0x2F becomes "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Returns -1 for a non-hex character, which makes percent_decode copy the '%' as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace internal {

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Every byte below 0x20 or above 0x7E is escaped in every set, c0_control included; that covers
  // DEL and every byte of a multi-byte UTF-8 sequence.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_encode_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_encode_set(b, EncodeSet::query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_encode_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::component:
      return in_encode_set(b, EncodeSet::userinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    case EncodeSet::form:
      // '\'' through ')' covers the apostrophe and both parentheses. What the form set leaves
      // unescaped is ASCII letters, digits, '*', '-', '.' and '_'.
      return in_encode_set(b, EncodeSet::component) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  return true;
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set, bool space_as_plus) {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Checked before the set, so a space becomes '+' even in sets that would escape it.
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (in_encode_set(b, set)) {
      append_escape(out, b);
    } else {
      out += ch;
    }
  }
}

void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set) {
  // Each byte of the UTF-8 form is tested on its own: U+00E9 is C3 A9, both above 0x7E, so it
  // always becomes "%C3%A9".
  std::string utf8;
  append_utf8(utf8, cp);
  append_percent_encoded(out, utf8, set);
}

std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  // needed and seen count the continuation bytes owed and received. lower and upper bound the next
  // continuation byte, and are narrowed only for the first one after E0, ED, F0 or F4.
  int needed = 0;
  int seen = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 needs A0..BF next to exclude overlong forms; ED needs 80..9F to exclude surrogates.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // F0 needs 90..BF next to exclude overlong forms; F4 needs 80..8F to stay at or below
        // U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // C0, C1, F5 to FF and a stray continuation byte each give one U+FFFD.
        append_utf8(out, 0xFFFD);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence ends here; the byte starts over on its own.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, 0xFFFD);
      // Stepping back makes the loop read this byte again as a new lead: E2 82 41 gives U+FFFD and
      // then 'A'.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    // Six bits per continuation byte: E2 82 AC gives 2, then 2<<6|2 = 0x82, then 0x82<<6|0x2C =
    // 0x20AC.
    cp = cp << 6 | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // A sequence cut off by the end of input yields one U+FFFD.
  if (needed != 0) append_utf8(out, 0xFFFD);
  return out;
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // Adds C0 controls, '%' and DEL to the host list; it is applied to the result of domain to
  // ASCII.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

}  // namespace internal

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Unlike the form set, this keeps '~' and escapes '*', and a space becomes "%20" rather than
    // '+'.
    const bool keep = internal::is_ascii_alpha(b) || internal::is_ascii_digit(b) || b == '-' || b == '.' ||
                      b == '_' || b == '~';
    if (keep) {
      out += ch;
    } else {
      append_escape(out, b);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1;
    int lo = -1;
    // Both hex digits must exist: a trailing "%4" or a "%zz" leaves the '%' and the characters
    // after it as they are.
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = hex_value(text[i + 1]);
      lo = hex_value(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi << 4 | lo);
      // The decoded byte is not read again: "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  const auto decode = [](std::string_view raw) {
    std::string spaced(raw);
    for (char& c : spaced) {
      // '+' becomes a space before decoding, so "%2B" still yields a literal '+'.
      if (c == '+') c = ' ';
    }
    return internal::utf8_decode_lossy(percent_decode(spaced));
  };
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    // Empty pieces, from "a&&b" or a trailing '&', produce no pair.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Only the first '=' splits: "a=b=c" gives ("a", "b=c"), and "a" gives ("a", "").
      pairs.emplace_back(decode(piece), std::string{});
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    internal::append_percent_encoded(out, name, internal::EncodeSet::form, true);
    // The '=' is written even for an empty value, so ("a", "") becomes "a="; an empty list becomes
    // "".
    out += '=';
    internal::append_percent_encoded(out, value, internal::EncodeSet::form, true);
  }
  return out;
}

}  // namespace tarn::url
