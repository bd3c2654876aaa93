/*
 * Derives the file key with HKDF-SHA256 from the key material, a salt and the fixed label
 * kCredentialsFileLabel, then seals and opens bytes with AES-256-GCM, the tag appended after the
 * ciphertext. Each OpenSSL object sits in an Owned pointer, so every early return frees it.
 * Sealing and random bytes fail with the text of OpenSSL's first queued error, while deriving and
 * opening answer only nullopt. Secret output buffers are cleansed on failure, and Wipe cleanses a
 * string when its scope ends.
 */
#include "secrets/file_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace tarn::secrets {
namespace {

// One deleter overloaded for each of the four OpenSSL types, so a single Owned alias frees any of
// them.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, KdfFree>;

// Only the oldest queued error is reported, and the whole queue is then cleared, so a later
// failure is not described by a stale error.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL wants a non-null pointer even for empty octet strings.
void* octets(std::string_view s) {
  // Static, so the pointer outlives the call; the size passed with it is zero.
  static unsigned char empty = 0;
  return s.empty() ? static_cast<void*>(&empty) : static_cast<void*>(const_cast<char*>(s.data()));
}

Owned<EVP_CIPHER> gcm_cipher() { return Owned<EVP_CIPHER>(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)); }

}  // namespace

std::optional<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                       std::size_t length) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // A writable array because the OpenSSL constructor takes a char pointer; its size argument of 0
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  // A length of 0 is refused before deriving, so no caller gets an empty key; on any failure the
  // caller sees only nullopt.
  if (length == 0 || EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> derive_file_key(std::string_view key_material, std::string_view salt) {
  return hkdf_sha256(key_material, salt, kCredentialsFileLabel, kFileKeyBytes);
}

Result<std::string> seal_aes256gcm(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                   std::string_view associated_data) {
  // Sizes are checked first, so OpenSSL never reads past a short key or nonce.
  if (key.size() != kFileKeyBytes || nonce.size() != kFileNonceBytes) return fail("wrong key or nonce size");
  auto cipher = gcm_cipher();
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return fail(openssl_error());
  if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), bytes(key), bytes(nonce), nullptr) != 1) return fail(openssl_error());
  int n = 0;
  // Associated data goes in with a null output buffer; an empty one is skipped.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(associated_data), static_cast<int>(associated_data.size())) != 1) {
    return fail(openssl_error());
  }
  // GCM ciphertext is as long as the plaintext, so this leaves exactly kFileTagBytes of room for
  // the tag after it.
  std::string out(plaintext.size() + kFileTagBytes, '\0');
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return fail(openssl_error());
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &tail) != 1) return fail(openssl_error());
  written += tail;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFileTagBytes), bytes(out) + written) !=
      1) {
    return fail(openssl_error());
  }
  out.resize(static_cast<std::size_t>(written) + kFileTagBytes);
  return out;
}

std::optional<std::string> open_aes256gcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string_view associated_data) {
  if (key.size() != kFileKeyBytes || nonce.size() != kFileNonceBytes || sealed.size() < kFileTagBytes) {
    return std::nullopt;
  }
  // The tag is the last kFileTagBytes bytes; it is copied because the tag-setting control takes a
  // writable pointer.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kFileTagBytes);
  std::string tag(sealed.substr(ciphertext.size()));
  auto cipher = gcm_cipher();
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size() + 16, '\0');
  int written = 0, n = 0, tail = 0;
  // The chain stops at its first failing step, and DecryptFinal succeeds only when the tag
  // matches, so a wrong key and altered bytes look the same.
  const bool ok =
      cipher && ctx && EVP_DecryptInit_ex2(ctx.get(), cipher.get(), bytes(key), bytes(nonce), nullptr) == 1 &&
      (associated_data.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(associated_data),
                                                    static_cast<int>(associated_data.size())) == 1) &&
      (ciphertext.empty() || EVP_DecryptUpdate(ctx.get(), bytes(out), &written, bytes(ciphertext),
                                               static_cast<int>(ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kFileTagBytes), bytes(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &tail) > 0;
  // Cleared on both paths, so a failed open leaves nothing queued for a later openssl_error.
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

Result<std::string> system_random(std::size_t n) {
  std::string out(n, '\0');
  // With n of 0, RAND_bytes is not called and an empty string comes back.
  if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return fail(openssl_error());
  return out;
}

// read_credentials_file holds the file text and the opened plaintext in these, so both are
// cleansed on every return.
Wipe::~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace tarn::secrets
