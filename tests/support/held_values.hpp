// Values held as the host's secrets, made from the scrubbers' own vocabulary:
// each token doubled and each with a random-looking tail, so that the
// generated shapes are full of held values and of values that begin like
// one. Timing the scrubbers with these held measures the held-value pass on
// its hardest inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"

namespace tarn::testing {

// The values, each once.
inline std::vector<std::string> vocabulary_values() {
  std::vector<std::string> values;
  for (const std::string& token : tarn::logs::scrubber_vocabulary()) {
    if (token.empty()) continue;
    std::string doubled = token;
    while (doubled.size() < tarn::logs::kShortestHeldSecret) doubled += token;
    doubled += token;
    values.push_back(doubled);
    values.push_back(token + "Kq7Lm2Xp");
  }
  return values;
}

// Holds the values, as start-up holds what it reads (in one build), and
// answers how many were held.
inline std::size_t hold_vocabulary_values() {
  const std::vector<std::string> values = vocabulary_values();
  const tarn::logs::HoldTogether together;
  for (const std::string& value : values) tarn::logs::hold_secret(value);
  return values.size();
}

// A value of about `size` bytes of every kind of character a form writes
// apart: letters and digits, quotes, backslashes, blanks, "%", "/", "+",
// accented letters and a character past the first plane, in an order drawn
// from `seed`.
inline std::string mixed_value(std::size_t size, std::uint32_t seed = 1) {
  static constexpr std::string_view kPieces[] = {
      "a", "Q", "7", "k", "Z", "3", "'", "\"", "\\", " ", "%", "/", "+", "~", "\xc3\xa9", "\xc3\xbc",
      "\xf0\x9f\x94\x91", "m", "T", "0"};
  std::string value;
  value.reserve(size + 4);
  while (value.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    value += kPieces[(seed >> 16) % std::size(kPieces)];
  }
  return value;
}

// A chain of certificates as PEM text of at least `size` bytes: blocks of
// 64-character base64 lines between their BEGIN and END lines, drawn from
// `seed`, with a stretch of "A" (zero bytes) in each. Held, it shares words with the TLS errors a log reports.
inline std::string certificate_chain(std::size_t size, std::uint32_t seed = 3) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chain;
  chain.reserve(size + 2048);
  while (chain.size() < size) {
    chain += "-----BEGIN CERTIFICATE-----\n";
    for (int line = 0; line < 24; ++line) {
      for (int c = 0; c < 64; ++c) {
        seed = seed * 1664525u + 1013904223u;
        // A stretch of zero bytes, as a certificate's fields hold.
        chain += line == 5 && c >= 8 && c < 40 ? 'A' : kAlphabet[(seed >> 16) % kAlphabet.size()];
      }
      chain += '\n';
    }
    chain += "-----END CERTIFICATE-----\n";
  }
  return chain;
}

}  // namespace tarn::testing
