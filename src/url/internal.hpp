// Pieces shared by the URL layer's sources; not part of its interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::url::internal {

// The standard's percent-encode sets, each a superset of the one before
// (fragment and query branch off the C0 control set).
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the UTF-8 bytes of `cp`, each as %XX when it is in `set`.
void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set);
// Appends `bytes`, each as %XX when it is in `set`; a space becomes "+" when
// `space_as_plus`.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set, bool space_as_plus = false);

// UTF-8 decoding as browsers do it: every malformed sequence becomes one
// U+FFFD, and a leading byte order mark is kept.
std::string utf8_decode_lossy(std::string_view bytes);

bool is_forbidden_host_code_point(char32_t cp);
bool is_forbidden_domain_code_point(char32_t cp);

// Domain to ASCII with the standard's non-strict settings. ASCII input with
// no "xn--" label is only lower-cased; everything else goes through IDNA
// (UTS #46, non-transitional). Nothing when IDNA refuses the name, the result
// is empty or it holds a forbidden domain code point.
std::optional<std::string> domain_to_ascii(std::string_view domain);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace tarn::url::internal
