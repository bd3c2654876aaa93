// Domain to ASCII. ASCII names without a Punycode label take the fast path
// and never reach libidn2; everything else goes through libidn2's UTS #46
// processing, non-transitional. libidn2 adds IDNA2008's own label rules on
// top (no symbols or emoji, no ASCII punctuation inside a non-ASCII label,
// no hyphen at a label's edge or in its third and fourth places, DNS length
// limits), so it refuses some names that the URL standard's non-strict
// settings accept. Those names fail to parse here; the known cases are marked
// in tests/url/url_tables.json.

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "url/internal.hpp"

namespace tarn::url::internal {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether any dot-separated label starts with "xn--" in any case: such a
// label is Punycode and must be checked even though it is ASCII.
bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0; start <= domain.size();) {
    const auto end = std::min(domain.find('.', start), domain.size());
    const auto label = domain.substr(start, end - start);
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain) && !has_ace_label(domain)) {
    result.reserve(domain.size());
    for (const char c : domain) result += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    // libidn2 reads a C string: a NUL would cut the name short. NUL is a
    // forbidden domain code point anyway.
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string input(domain);
    char* raw = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, Idn2Free> output(raw);
    if (rc != IDN2_OK || !output) return std::nullopt;
    result = output.get();
    if (!is_ascii(result)) return std::nullopt;
  }
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace tarn::url::internal
