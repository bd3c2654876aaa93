// Signatures of the release process, in the minisign file format, verified
// in-process with OpenSSL. The key and the signature arrive as the standard
// base64 of their file texts; both are bounded before anything is decoded.
//
// Only the prehashed kind of signature is accepted (Ed25519 over the
// BLAKE2b-512 digest of the message): the legacy kind that signs the message
// itself is refused, so one key cannot be made to vouch for a message under
// the other scheme. The trusted comment is covered by the global signature
// and must verify too.
//
// Every failure is one of the fixed sentences below; none names the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarn::updates {

inline constexpr std::size_t kMaxSignedTextBytes = 16'384;

inline constexpr std::string_view kInvalidSignature = "Invalid update signature.";
inline constexpr std::string_view kInvalidSignatureEncoding = "Invalid update signature encoding.";
inline constexpr std::string_view kInvalidVerificationKey = "Invalid update verification key.";
inline constexpr std::string_view kSignatureDidNotVerify = "The update signature did not verify.";

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

enum class SignatureKind { prehashed, legacy };

struct MinisignSignature {
  SignatureKind kind = SignatureKind::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Over 16,384 bytes: kInvalidSignature. Otherwise the text trimmed of white
// space, read as padded standard base64, must give UTF-8 text, else
// kInvalidSignatureEncoding.
Result<std::string> decode_base64_text(std::string_view text);

// A public-key file: an "untrusted comment: " line, then the base64 of the
// algorithm "Ed", the 8-byte key id and the 32-byte key; none when the
// text is not one.
std::optional<MinisignKey> read_minisign_key(std::string_view text);

// A signature file: an "untrusted comment: " line, the base64 of the
// algorithm ("ED" prehashed, "Ed" legacy), key id and signature, a
// "trusted comment: " line and the base64 of the 64-byte global signature;
// none when the text is not one (an unknown algorithm included).
std::optional<MinisignSignature> read_minisign_signature(std::string_view text);

// Nothing on success; else kSignatureDidNotVerify.
Status verify_minisign(std::string_view message, const MinisignSignature& signature, const MinisignKey& key);

// The whole step over the base64 texts, in order: key text, key, signature
// text, signature, verification; the first failure's sentence.
Status verify_receipt_signature(std::string_view message, std::string_view signature_text, std::string_view key_text);

}  // namespace tarn::updates
