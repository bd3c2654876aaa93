// The passes of redact_log_text, one line of the event log at a time.
//
// After the home rewrite and the values the table finds (both written
// "«redacted»"), it scans for links, e-mail addresses, base64 runs, long
// tokens and market symbols and writes the markers "«url»", "«email»",
// "«redacted»" and "«sym»". A run of letters, digits, "-", "_", "/", "+" and
// "=" that holds one of the last three, 32 or more long, with a letter and a
// digit and either "+", "=" or capitals beside small letters, and is no path
// of words, is hidden whole before the token passes would cut it at "/" and
// "+"; a link ends before a backslash that ends the line. A key word in
// capitals ("PASSWORD") is no symbol, nor is a header's name in capitals
// before its separator ("COOKIE:"), but a capitals word that only begins
// like one ("COOKIES are here") is. Bytes that are not UTF-8 pass through as
// they are.
#pragma once

#include <array>
#include <string_view>

namespace tarn::logs::scrub {

constexpr std::array<std::string_view, 4> kLinkPrefixes = {"https://", "http://", "ftp://", "file://"};
// What the other hand-written rules turn on: addresses, long tokens and runs,
// hexadecimal words, symbols and their kept words, the home folder, and the
// word rules' assignment markers.
constexpr std::array<std::string_view, 16> kHandWrittenTriggers = {
    "@", ".", "a@b.co", "-", "_", "/", "+", "Zz9", "f00d", "RELIANCE", "M&M", "INFO", "/home/u", "~", "http",
    "token="};

}  // namespace tarn::logs::scrub
