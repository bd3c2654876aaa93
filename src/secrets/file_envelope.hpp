// The sealed envelope of the credentials file: the content (service -> user
// -> secret) as JSON, sealed with AES-256-GCM under a key derived from the
// key material and a fresh salt, in a fixed-order JSON envelope. Pure: no
// file, no lock, no log.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "secrets/file_crypto.hpp"
#include "secrets/store.hpp"

namespace tarn::secrets {

// service -> user -> secret, both levels in byte order.
using CredentialsMap = std::map<std::string, std::map<std::string, std::string>>;

// The text of a file: strict JSON, or a platform failure naming the problem
// (never the text).
StoreResult<nlohmann::json> parse_credentials_json(std::string_view text);
// The plain content document; a platform failure when it is not a map of
// services to users and secrets.
StoreResult<CredentialsMap> content_from_json(const nlohmann::json& doc);

// True for a document that is a sealed envelope rather than a legacy plain file.
bool is_sealed_envelope(const nlohmann::json& doc);
// Opens a sealed envelope document: a malformed envelope is a platform
// failure; one this key material cannot open (another machine, a changed
// byte, an unknown version) answers none.
StoreResult<std::optional<std::string>> open_envelope_document(const nlohmann::json& doc,
                                                                std::string_view key_material);

// The envelope text, parsed and opened as open_envelope_document.
StoreResult<std::optional<std::string>> unseal_envelope(std::string_view envelope, std::string_view key_material);

// Seals `content` with a new salt and nonce from `random`: the envelope text
// (compact, members in their fixed order), or the reason it could not be
// sealed (never a secret).
Result<std::string> seal_credentials(const CredentialsMap& content, std::string_view key_material,
                                     const RandomSource& random);

}  // namespace tarn::secrets
