/*
 * Reads minisign public-key and signature files and verifies a message against them with OpenSSL's
 * Ed25519 and BLAKE2b-512. verify_receipt_signature drives the path: decode_base64_text turns each
 * base64 argument into its file text, then read_minisign_key and read_minisign_signature split
 * those texts into fixed-size fields. verify_minisign then checks, in order, the key id, the
 * signature kind, the signature over the message digest and the global signature over the trusted
 * comment, and stops at the first failure.
 */
#include "updates/minisign.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tarn::updates {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The key file's algorithm tag. It is the same two bytes as kLegacy, while prehashed signatures
// carry kPrehashed.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::string_view kLegacy = "Ed";

// ---- the file texts ----

// The lines of a file text, without blank lines after the last field.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && trim_ascii(lines.back()).empty()) lines.pop_back();
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

std::optional<std::string> decode_line(std::string_view line, std::size_t expected_bytes) {
  auto bytes = base64_decode(trim_ascii(line));
  // A length mismatch is refused here, which lets copy_bytes and every later substr use fixed
  // offsets without bounds checks. For example, a key line must decode to 2 + 8 + 32 = 42 bytes.
  if (!bytes || bytes->size() != expected_bytes) return std::nullopt;
  return bytes;
}

// ---- Ed25519 and BLAKE2b ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
                    const std::array<std::uint8_t, 64>& signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
              &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // Ed25519 in OpenSSL takes no separate digest, so the digest type is null and the one-shot
  // EVP_DigestVerify below must be used instead of update calls.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view message) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  digest.resize(size);
  return digest;
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view text) {
  // The size bound is checked before decoding, so an oversized key text also fails with the
  // signature sentence rather than kInvalidVerificationKey.
  if (text.size() > kMaxSignedTextBytes) return fail(std::string(kInvalidSignature));
  auto decoded = base64_decode(trim(text));
  if (!decoded || !is_valid_utf8(*decoded)) return fail(std::string(kInvalidSignatureEncoding));
  return std::move(*decoded);
}

std::optional<MinisignKey> read_minisign_key(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  const auto bytes = decode_line(lines[1], 2 + 8 + 32);
  if (!bytes || std::string_view(*bytes).substr(0, 2) != kKeyAlgorithm) return std::nullopt;
  MinisignKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.public_key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::optional<MinisignSignature> read_minisign_signature(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  // The layout is a 2-byte tag, the 8-byte key id at offset 2 and the 64-byte signature at offset
  // 10, 74 bytes in all. The fourth line is the 64-byte global signature alone.
  const auto bytes = decode_line(lines[1], 2 + 8 + 64);
  const auto global = decode_line(lines[3], 64);
  if (!bytes || !global) return std::nullopt;
  const std::string_view head(*bytes);
  MinisignSignature signature;
  if (head.substr(0, 2) == kPrehashed) {
    signature.kind = SignatureKind::prehashed;
  } else if (head.substr(0, 2) == kLegacy) {
    signature.kind = SignatureKind::legacy;
  } else {
    return std::nullopt;
  }
  copy_bytes(signature.key_id, head.substr(2, 8));
  copy_bytes(signature.signature, head.substr(10, 64));
  // Only the prefix is stripped, and the rest is kept byte for byte because the global signature
  // covers it exactly as stored.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, std::string_view(*global));
  return signature;
}

Status verify_minisign(std::string_view message, const MinisignSignature& signature, const MinisignKey& key) {
  const auto refused = fail(std::string(kSignatureDidNotVerify));
  // A signature from another key, or of the legacy kind that reading still accepts, is refused
  // before any cryptography runs. Every refusal returns the same sentence.
  if (signature.key_id != key.key_id || signature.kind != SignatureKind::prehashed) return refused;
  const auto digest = blake2b_512(message);
  // The Ed25519 signature covers the 64-byte BLAKE2b-512 digest of the message, not the message
  // itself.
  if (!digest || !ed25519_verify(key.public_key, *digest, signature.signature)) return refused;
  // The global signature binds the trusted comment to this signature.
  std::string covered(signature.signature.begin(), signature.signature.end());
  covered += signature.trusted_comment;
  // The global signature covers the 64 signature bytes followed by the comment text with no
  // separator, so changing either one fails this check.
  if (!ed25519_verify(key.public_key, covered, signature.global_signature)) return refused;
  return Ok{};
}

Status verify_receipt_signature(std::string_view message, std::string_view signature_text, std::string_view key_text) {
  auto key_file = decode_base64_text(key_text);
  if (!key_file) return fail(std::move(key_file).error());
  const auto key = read_minisign_key(*key_file);
  if (!key) return fail(std::string(kInvalidVerificationKey));
  auto signature_file = decode_base64_text(signature_text);
  if (!signature_file) return fail(std::move(signature_file).error());
  const auto signature = read_minisign_signature(*signature_file);
  if (!signature) return fail(std::string(kInvalidSignature));
  return verify_minisign(message, *signature, *key);
}

}  // namespace tarn::updates
