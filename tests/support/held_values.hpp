// Values held as the host's secrets, made from the scrubbers' own vocabulary:
// each token doubled and each with a random-looking tail, so that the
// generated shapes are full of held values and of values that begin like
// one. Timing the scrubbers with these held measures the held-value pass on
// its hardest inputs.
#pragma once

#include <string>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"

namespace tarn::testing {

// Holds the values and answers how many were held.
inline std::size_t hold_vocabulary_values() {
  std::size_t held = 0;
  for (const std::string& token : tarn::logs::scrubber_vocabulary()) {
    if (token.empty()) continue;
    std::string doubled = token;
    while (doubled.size() < tarn::logs::kShortestHeldSecret) doubled += token;
    doubled += token;
    tarn::logs::hold_secret(doubled);
    tarn::logs::hold_secret(token + "Kq7Lm2Xp");
    held += 2;
  }
  return held;
}

}  // namespace tarn::testing
