#include "secrets/file_envelope.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarn::secrets {
namespace {

constexpr std::string_view kProtection = "machine";
constexpr std::uint32_t kEnvelopeVersion = 2;

std::string content_to_json(const CredentialsMap& content) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [service, users] : content) {
    auto& out = doc[service] = nlohmann::json::object();
    for (const auto& [user, secret] : users) out[user] = secret;
  }
  return doc.dump();
}

struct Envelope {
  std::uint64_t version = 0;
  std::string protection, salt, nonce, sealed;  // the last three as Base64
};

StoreResult<Envelope> envelope_from_json(const nlohmann::json& doc) {
  const auto malformed = [](std::string_view member, std::string_view problem) {
    return Failure{StoreError::platform_failure("the credentials file's envelope is malformed: member \"" +
                                                std::string(member) + "\" " + std::string(problem))};
  };
  if (!doc.is_object()) return malformed("sealed", "is not in an object");
  Envelope out;
  const auto version = doc.find("version");
  if (version == doc.end()) return malformed("version", "is missing");
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return malformed("version", "is not an unsigned 32-bit number");
  }
  out.version = version->get<std::uint64_t>();
  for (auto [name, field] : {std::pair{"protection", &out.protection}, std::pair{"salt", &out.salt},
                             std::pair{"nonce", &out.nonce}, std::pair{"sealed", &out.sealed}}) {
    const auto member = doc.find(name);
    if (member == doc.end()) return malformed(name, "is missing");
    if (!member->is_string()) return malformed(name, "is not a string");
    *field = member->get<std::string>();
  }
  return out;
}

// Compact, members in their fixed order, no line feed.
std::string envelope_to_json(const Envelope& e) {
  nlohmann::ordered_json doc;
  doc["version"] = e.version;
  doc["protection"] = e.protection;
  doc["salt"] = e.salt;
  doc["nonce"] = e.nonce;
  doc["sealed"] = e.sealed;
  return doc.dump();
}

std::optional<std::string> open_envelope(const Envelope& e, std::string_view key_material) {
  if (e.version != kEnvelopeVersion || e.protection != kProtection) return std::nullopt;
  const auto salt = base64_decode(e.salt);
  const auto nonce = base64_decode(e.nonce);
  const auto sealed = base64_decode(e.sealed);
  if (!salt || !nonce || !sealed || nonce->size() != kFileNonceBytes || sealed->size() < kFileTagBytes) {
    return std::nullopt;
  }
  auto key = derive_file_key(key_material, *salt);
  if (!key) return std::nullopt;
  const Wipe wipe_key{*key};
  return open_aes256gcm(*key, *nonce, *sealed, kCredentialsFileLabel);
}

}  // namespace

StoreResult<nlohmann::json> parse_credentials_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Failure{StoreError::platform_failure("the credentials file is not valid JSON: " + doc.error().message())};
  return std::move(doc).value();
}

StoreResult<CredentialsMap> content_from_json(const nlohmann::json& doc) {
  const auto malformed = [] {
    return Failure{StoreError::platform_failure("the credentials file does not hold a map of services to users and secrets")};
  };
  if (!doc.is_object()) return malformed();
  CredentialsMap content;
  for (const auto& [service, users] : doc.items()) {
    if (!users.is_object()) return malformed();
    auto& out = content[service];
    for (const auto& [user, secret] : users.items()) {
      if (!secret.is_string()) return malformed();
      out.emplace(user, secret.get<std::string>());
    }
  }
  return content;
}

bool is_sealed_envelope(const nlohmann::json& doc) { return doc.is_object() && doc.contains("sealed"); }

StoreResult<std::optional<std::string>> open_envelope_document(const nlohmann::json& doc,
                                                                std::string_view key_material) {
  auto parsed = envelope_from_json(doc);
  if (!parsed) return Failure{std::move(parsed).error()};
  return open_envelope(*parsed, key_material);
}

StoreResult<std::optional<std::string>> unseal_envelope(std::string_view envelope, std::string_view key_material) {
  auto doc = parse_credentials_json(envelope);
  if (!doc) return Failure{std::move(doc).error()};
  return open_envelope_document(*doc, key_material);
}

Result<std::string> seal_credentials(const CredentialsMap& content, std::string_view key_material,
                                     const RandomSource& random) {
  auto salt = random(kFileSaltBytes);
  if (!salt) return fail(salt.error());
  auto nonce = random(kFileNonceBytes);
  if (!nonce) return fail(nonce.error());
  if (salt->size() != kFileSaltBytes || nonce->size() != kFileNonceBytes) return fail("short random read");

  std::string plain = content_to_json(content);
  const Wipe wipe_plain{plain};
  auto key = derive_file_key(key_material, *salt);
  if (!key) return fail("the file key could not be derived");
  const Wipe wipe_key{*key};
  auto sealed = seal_aes256gcm(*key, *nonce, plain, kCredentialsFileLabel);
  if (!sealed) return fail(sealed.error());
  return envelope_to_json(Envelope{kEnvelopeVersion, std::string(kProtection), base64_encode(*salt),
                                   base64_encode(*nonce), base64_encode(*sealed)});
}

}  // namespace tarn::secrets
