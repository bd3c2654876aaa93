/*
 * Builds minisign public-key and signature files from an Ed25519 key pair that OpenSSL makes in
 * the constructor, together with a random 8-byte key id. The key is held as a type-erased shared
 * pointer whose deleter casts it back to EVP_PKEY for freeing. signature_file signs either the
 * BLAKE2b-512 digest of the message (prehashed, tagged "ED") or the message itself (legacy, tagged
 * "Ed"). It then signs that signature followed by the trusted comment as the global signature. The
 * *_text variants base64-encode a whole file, which is the form the verifier takes.
 */
#include "updates/signer.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/encoding.hpp"

namespace tarn::test {

namespace {

// Copies raw bytes into a std::string so binary key ids, keys and signatures can be joined and
// base64-encoded.
std::string as_text(const std::uint8_t* data, std::size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Gives the 64-byte BLAKE2b-512 digest signed in place of the message for prehashed signatures; it
// throws rather than return a partial digest.
std::string blake2b_512(std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2b failed");
  }
  return as_text(digest, size);
}

}  // namespace

// Throws on any OpenSSL failure, so a constructed signer always has a key, its 32-byte public key
// and an id.
TestSigner::TestSigner() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("no Ed25519 key");
  // The deleter casts back to EVP_PKEY, so the member can stay untyped.
  key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  std::size_t size = public_key_.size();
  // size starts at 32 and must stay 32, since the public-key blob holds exactly 32 key bytes.
  if (EVP_PKEY_get_raw_public_key(key, public_key_.data(), &size) != 1 || size != 32) {
    throw std::runtime_error("no public key");
  }
  // A random id makes two signers differ in id as well as key unless an id is given in
  // SignOptions.
  if (RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1) throw std::runtime_error("no random");
}

TestSigner::~TestSigner() = default;

// Gives a raw 64-byte Ed25519 signature; the caller passes either the digest or the message.
std::string TestSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // Ed25519 in OpenSSL takes no separate digest, hence the null digest argument and the one-shot
  // EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

std::string TestSigner::public_key_file() const {
  const std::string id = as_text(key_id_.data(), key_id_.size());
  const std::string blob = "Ed" + id + as_text(public_key_.data(), public_key_.size());
  return "untrusted comment: minisign public key " + hex_encode(id) + "\n" + base64_encode(blob) + "\n";
}

std::string TestSigner::key_text() const { return base64_encode(public_key_file()); }

std::string TestSigner::signature_file(std::string_view message, const SignOptions& options) const {
  const bool prehashed = options.kind == SignKind::prehashed;
  // The signature is over the digest when prehashed and over the message bytes when legacy.
  const std::string signature = sign(prehashed ? blake2b_512(message) : std::string(message));
  const auto& id = options.key_id ? *options.key_id : key_id_;
  // The blob is the two-letter kind, then the 8-byte id (options.key_id if set), then the 64-byte
  // signature.
  const std::string blob = std::string(prehashed ? "ED" : "Ed") + as_text(id.data(), id.size()) + signature;
  // The global signature covers the signature bytes followed by the trusted comment, so editing
  // the comment breaks it.
  const std::string global = sign(signature + options.trusted_comment);
  return "untrusted comment: signature from a test key\n" + base64_encode(blob) + "\ntrusted comment: " +
         options.trusted_comment + "\n" + base64_encode(global) + "\n";
}

std::string TestSigner::signature_text(std::string_view message, const SignOptions& options) const {
  return base64_encode(signature_file(message, options));
}

}  // namespace tarn::test
