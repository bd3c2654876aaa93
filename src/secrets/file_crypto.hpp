// The cryptography of the credentials file: HKDF-SHA256 for the file key and
// AES-256-GCM for the content, on OpenSSL 3. Keys and plaintexts are byte
// strings; nothing here logs or keeps them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarn::secrets {

// The fixed label of the file format: HKDF info and GCM associated data.
// Files sealed under another label cannot be opened, so it never changes.
inline constexpr std::string_view kCredentialsFileLabel = "tarnagent.credentials-file.v2";
static_assert(kCredentialsFileLabel.size() == 29);

inline constexpr std::size_t kFileKeyBytes = 32;
inline constexpr std::size_t kFileSaltBytes = 16;
inline constexpr std::size_t kFileNonceBytes = 12;
inline constexpr std::size_t kFileTagBytes = 16;

// HKDF-SHA256 (RFC 5869). Any salt length, the empty salt included. None when
// OpenSSL refuses (e.g. a length beyond 255 blocks).
std::optional<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                       std::size_t length);

// The 32-byte file key: HKDF-SHA256 over the key material with the salt and
// the format label as info.
std::optional<std::string> derive_file_key(std::string_view key_material, std::string_view salt);

// AES-256-GCM: ciphertext followed by the 16-byte tag. The error is OpenSSL's
// text. `key` must be 32 bytes, `nonce` 12.
Result<std::string> seal_aes256gcm(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                   std::string_view associated_data);
// Splits off the tag and opens; none on any failure (wrong key, changed byte,
// short input, wrong sizes).
std::optional<std::string> open_aes256gcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string_view associated_data);

// Clears a key or plaintext in place when the scope ends, on every path.
struct Wipe {
  std::string& text;
  ~Wipe();
};

// n bytes from a secure random source, or the source's error text.
using RandomSource = std::function<Result<std::string>(std::size_t)>;
// The system's source (OpenSSL's RAND_bytes).
Result<std::string> system_random(std::size_t n);

}  // namespace tarn::secrets
