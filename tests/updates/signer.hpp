// A throwaway release signer for tests: an Ed25519 key pair made at test
// time, written out as minisign public-key and signature files (prehashed or
// legacy, any trusted comment, any key id). No private key leaves the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::test {

enum class SignKind { prehashed, legacy };

struct SignOptions {
  SignKind kind = SignKind::prehashed;
  std::string trusted_comment = "timestamp:1700000000\tfile:receipt.json";
  // Written into the signature instead of the key's own id.
  std::optional<std::array<std::uint8_t, 8>> key_id;
};

class TestSigner {
 public:
  TestSigner();  // a fresh key pair and a random key id
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The minisign public-key file, and its base64 (the verification key text).
  std::string public_key_file() const;
  std::string key_text() const;

  // The minisign signature file of `message`, and its base64.
  std::string signature_file(std::string_view message, const SignOptions& options = {}) const;
  std::string signature_text(std::string_view message, const SignOptions& options = {}) const;

 private:
  std::string sign(std::string_view message) const;  // 64 raw bytes

  std::shared_ptr<void> key_;  // EVP_PKEY
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace tarn::test
