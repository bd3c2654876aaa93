// Base64 (standard and URL-safe), lower-case hex and random tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

using Bytes = std::vector<std::uint8_t>;

enum class Base64Padding { required, omitted, optional };

std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data, bool pad = false);

// Standard alphabet with canonical padding. Refuses white space, missing or
// extra padding, and set bits in the unused tail of the last character.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet; padding as the caller allows it. Stray bits are refused.
std::optional<std::string> base64url_decode(std::string_view text, Base64Padding padding = Base64Padding::optional);

std::string hex_encode(std::string_view data);
// Accepts lower- and upper-case digits; an odd length or other character fails.
std::optional<std::string> hex_decode(std::string_view text);

// n bytes from the operating system's random source as 2n lower-case hex digits.
std::string random_hex(std::size_t n);
// n random bytes; aborts if the system cannot supply them (nothing is safe then).
std::string random_bytes(std::size_t n);

// The 32 raw bytes of the SHA-256 digest of `data`.
std::string sha256_digest(std::string_view data);

}  // namespace tarn
