// A receipt that passes every rule, as an ordered JSON object a test edits,
// and a release description that carries it with its signature.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "updates/signer.hpp"

namespace tarn::test {

inline nlohmann::ordered_json good_receipt(const std::string& version = "0.3.0", std::uint64_t build = 21,
                                           const std::string& package = "deb",
                                           const std::string& artifact = "tarn-agent_0.3.0_amd64.deb") {
  return nlohmann::ordered_json{
      {"schema", 1},
      {"version", version},
      {"build", build},
      {"platform", "linux-x86_64"},
      {"package", package},
      {"artifact", artifact},
      {"sha256", std::string(64, 'a')},
      {"bytes", 1024},
      {"source_commit", std::string(40, '0')},
      {"accepted", true},
      {"acceptance_receipt_sha256", std::string(64, 'b')},
      {"beta", false},
  };
}

// {"version", "notes", "url", "signature", "receipt", "receipt_signature"}.
inline nlohmann::json release_description(const TestSigner& signer, const std::string& receipt_text,
                                          const std::string& version, const std::string& url,
                                          const std::string& notes = "Fixes.") {
  return nlohmann::json{{"version", version},
                        {"notes", notes},
                        {"pub_date", "2024-05-01T00:00:00Z"},
                        {"url", url},
                        {"signature", "artifact-signature"},
                        {"receipt", receipt_text},
                        {"receipt_signature", signer.signature_text(receipt_text)}};
}

}  // namespace tarn::test
