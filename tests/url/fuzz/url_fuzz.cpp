// libFuzzer target for the URL layer. Besides crashes and sanitizer reports
// it checks the properties the link checks rely on: a parsed URL serialises
// to ASCII and reads back to the same text and host; setters keep that true;
// form and percent encoding round-trip.
//
// Built only with -DTARN_FUZZ=ON and clang; see tests/url/CMakeLists.txt.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url/encoding.hpp"
#include "url/url.hpp"
#include "util/text.hpp"

namespace {

using tarn::url::Url;

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_stable(const Url& url, const char* what) {
  const std::string href = url.href();
  for (const char c : href) {
    // Opaque paths may keep spaces; everything else outside 0x21-0x7E is escaped.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) violated("href is not printable ASCII", href);
  }
  const auto again = Url::parse(href);
  if (!again) violated(what, href);
  if (again->href() != href || again->parsed_host() != url.parsed_host()) violated(what, href);
  if (const auto& host = url.parsed_host(); host && host->ip()) (void)tarn::url::is_public_address(*host->ip());
}

const Url& base(std::uint8_t which) {
  static const Url bases[] = {
      *Url::parse("http://user:pw@example.com:8080/a/b/c?q#f"),
      *Url::parse("file:///C:/dir/file"),
      *Url::parse("file://host/share/x"),
      *Url::parse("sc://host/p/q"),
      *Url::parse("sc:/p"),
      *Url::parse("mailto:a@b"),
  };
  return bases[which % std::size(bases)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first byte picks a base (or none); the rest is the input.
  if (size > 0) {
    const std::string_view input = text.substr(1);
    const auto url = data[0] < 0x40 ? Url::parse(input) : Url::parse(input, base(data[0]));
    if (url) {
      check_stable(*url, "href does not read back");
      Url https = *url;
      if (https.set_protocol("https")) {
        if (https.scheme() != "https") violated("set_protocol reported a change it did not make", https.href());
        check_stable(https, "href after set_protocol does not read back");
      }
      Url search = *url;
      search.set_search(input);
      check_stable(search, "href after set_search does not read back");
      search.set_hash(input);
      check_stable(search, "href after set_hash does not read back");
      search.set_search("");
      search.set_hash("");
      check_stable(search, "href after clearing query and fragment does not read back");
    }
  }

  (void)tarn::url::parse_host(text, false);
  (void)tarn::url::parse_host(text, true);

  if (tarn::url::percent_decode(tarn::url::percent_encode(text)) != text) violated("percent round trip", text);

  const auto pairs = tarn::url::form_urlencoded_parse(text);
  for (const auto& [name, value] : pairs) {
    if (!tarn::is_valid_utf8(name) || !tarn::is_valid_utf8(value)) violated("form parse gave invalid UTF-8", text);
  }
  if (tarn::url::form_urlencoded_parse(tarn::url::form_urlencoded_serialize(pairs)) != pairs) {
    violated("form round trip", text);
  }
  return 0;
}
