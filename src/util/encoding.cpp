/*
 * Encodes and decodes base64 in two alphabets and lower-case hex, and supplies random bytes and
 * SHA-256 digests through OpenSSL. Both base64 alphabets share one encoder and one decoder;
 * decoding looks characters up in a reverse table built at compile time. Decoding is strict: an
 * unknown character, wrong padding or nonzero leftover bits all give nullopt.
 */
#include "util/encoding.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tarn {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes, so 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make a 24-bit value, read as four 6-bit alphabet indexes from the top.
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two characters (its low four bits padded with zeros) and "==" when
  // padding; two bytes give three characters and "=".
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  // Every byte outside the alphabet, '=' included, maps to -1, which the decoder refuses.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStdReverse = reverse_table(kStd);
constexpr auto kUrlReverse = reverse_table(kUrl);

std::optional<std::string> decode(std::string_view text, const std::array<std::int8_t, 256>& table,
                                  Base64Padding padding) {
  std::size_t pad_count = 0;
  while (pad_count < 2 && pad_count < text.size() && text[text.size() - 1 - pad_count] == '=') ++pad_count;
  const std::string_view body = text.substr(0, text.size() - pad_count);
  // One character carries only 6 bits, less than a byte, so no encoding ends with a group of one.
  if (body.size() % 4 == 1) return std::nullopt;
  // A body of 6 characters misses 2, so padding, when present, must be exactly "==".
  const std::size_t missing = (4 - body.size() % 4) % 4;
  if (pad_count > 0) {
    if (padding == Base64Padding::omitted || pad_count != missing) return std::nullopt;
  } else if (missing > 0 && padding == Base64Padding::required) {
    return std::nullopt;
  }

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : body) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits arrive six at a time and a byte leaves once eight are ready; older bits may shift out
    // of the top of acc, but only the low ones are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }

std::string base64url_encode(std::string_view data, bool pad) { return encode(data, kUrl, pad); }

std::optional<std::string> base64_decode(std::string_view text) {
  return decode(text, kStdReverse, Base64Padding::required);
}

std::optional<std::string> base64url_decode(std::string_view text, Base64Padding padding) {
  return decode(text, kUrlReverse, padding);
}

std::string hex_encode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An odd length would leave a digit without its partner.
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "7F" gives 7 << 4 | 15, the byte 0x7F.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A count of zero skips OpenSSL and answers an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string random_hex(std::size_t n) { return hex_encode(random_bytes(n)); }

std::string sha256_digest(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The size EVP_Digest writes sets the length of the answer, 32 for SHA-256.
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace tarn
