// Percent-encoding and application/x-www-form-urlencoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::url {

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte (each byte of
// a multi-byte UTF-8 sequence included) becomes "%" and two upper-case hex
// digits. For query values of addresses the host builds by hand.
std::string percent_encode(std::string_view text);

// Every "%" followed by two hex digits becomes that byte; everything else,
// a lone "%" included, is copied. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&", skips empty pieces, cuts each at its first "=", turns "+"
// into a space, percent-decodes, and decodes UTF-8 with U+FFFD for every
// malformed sequence. Names and values are valid UTF-8 afterwards.
FormPairs form_urlencoded_parse(std::string_view input);

// name=value pairs joined with "&"; a space becomes "+", and every byte
// outside A-Z, a-z, 0-9, "*", "-", "." and "_" becomes %XX.
std::string form_urlencoded_serialize(const FormPairs& pairs);

}  // namespace tarn::url
