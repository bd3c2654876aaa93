// The home-folder rewrite both scrubbers run first: the user's home folder,
// in any case and in the spellings a path of it takes, becomes "~".
#include "logs/redact.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "logs/redact/held.hpp"
#include "logs/redact/text.hpp"

namespace tarn::logs {
namespace {

using scrub::ascii_lower_char;

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

// An empty needle counts as found. Only positions holding the needle's first byte, in either case,
// are compared in full, and the search stops once the window would pass the text's end.
bool contains_ascii_ci(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  const char lower = ascii_lower_char(needle[0]);
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  const char first_bytes[] = {lower, upper};
  const std::string_view first(first_bytes, 2);
  for (std::size_t i = text.find_first_of(first); i != std::string_view::npos && i + needle.size() <= text.size();
       i = text.find_first_of(first, i + 1)) {
    if (equal_ascii_ci(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Matches are replaced left to right without overlap: after a match the scan jumps past it, so
// "aaa" with needle "aa" rewrites only the first two bytes.
std::string replace_ascii_ci(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i + needle.size() <= text.size()) {
    if (equal_ascii_ci(text.substr(i, needle.size()), needle)) {
      out += with;
      i += needle.size();
    } else {
      out += text[i++];
    }
  }
  // The tail shorter than the needle cannot match and is copied as it stands.
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string rewrite_home(std::string_view text, std::optional<std::string_view> home) {
  if (!home || home->empty()) return std::string(text);
  // Builds three spellings of the home folder: each backslash doubled (as inside escaped strings),
  // backslashes turned to slashes, and as given. For example, "C:\Users\ann" gives
  // "C:\\Users\\ann" and "C:/Users/ann".
  std::string doubled, forward;
  for (const char c : *home) {
    doubled += c;
    if (c == '\\') doubled += '\\';
    forward += c == '\\' ? '/' : c;
  }
  const std::array<std::string_view, 3> forms = {doubled, forward, *home};
  // Most lines hold no home folder: they are copied once, not rebuilt.
  if (std::none_of(forms.begin(), forms.end(), [&](std::string_view form) { return contains_ascii_ci(text, form); })) {
    return std::string(text);
  }
  std::string out(text);
  for (std::size_t f = 0; f < forms.size(); ++f) {
    // Skips a spelling equal to an earlier one, as with a home that has no backslash, whose three
    // forms are the same. That way each distinct form is replaced once.
    if (std::find(forms.begin(), forms.begin() + static_cast<std::ptrdiff_t>(f), forms[f]) != forms.begin() + static_cast<std::ptrdiff_t>(f)) continue;
    out = replace_ascii_ci(out, forms[f], "~");
  }
  return out;
}

namespace scrub {

// The pieces between kept spans are rewritten one by one and the spans are copied unchanged. A
// home folder that straddles a span's edge is therefore left as written.
std::string rewrite_home_around(std::string_view text, const std::vector<Span>& kept,
                                std::optional<std::string_view> home) {
  if (kept.empty()) return rewrite_home(text, home);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Span& span : kept) {
    out += rewrite_home(text.substr(at, span.begin - at), home);
    out.append(text.substr(span.begin, span.end - span.begin));
    at = span.end;
  }
  out += rewrite_home(text.substr(at), home);
  return out;
}

}  // namespace scrub
}  // namespace tarn::logs
