#include "secrets/held_secrets.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "secrets/naming.hpp"
#include "util/json.hpp"

namespace tarn::secrets {
namespace {

// Words that make a name a secret's, matched inside the name with case and
// separators ignored ("pass" covers password, passwd and passphrase).
constexpr std::array<std::string_view, 5> kSecretWords = {"key", "token", "secret", "pass", "cookie"};
constexpr std::string_view kCredentialWord = "credential";

bool names_a_secret(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      folded += c;
    }
  }
  for (const std::string_view word : kSecretWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return folded.find(kCredentialWord) != std::string::npos;
}

// Last parts of names whose value is there to be read, even beside a
// secret: an id, an address, a kind, a place, a date, a person's name.
constexpr std::array<std::string_view, 19> kReadableParts = {
    "id",    "uri",  "url",   "endpoint", "host",  "hostname", "port",     "at",    "expires", "expiry",
    "type",  "scope", "model", "region",  "label", "name",     "username", "email", "version"};

// The name's last part, lower-cased: after the last "_", "-", "." or blank,
// or its last camelCase step (client_id, redirectUri, expires_at).
std::string last_part_of(std::string_view name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      start = i + 1;
    } else if (i > start && c >= 'A' && c <= 'Z' && !(name[i - 1] >= 'A' && name[i - 1] <= 'Z')) {
      start = i;
    }
  }
  std::string part;
  for (const char c : name.substr(start)) part += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return part;
}

bool names_a_readable(std::string_view name) {
  const std::string part = last_part_of(name);
  return std::find(kReadableParts.begin(), kReadableParts.end(), part) != kReadableParts.end();
}

// The string members of a record under a secret's name, at any depth and
// element by element in arrays. Inside a member so named ("credentials"),
// the members whose names say nothing (a broker's pin) are held too; the
// readable ones (an id, a redirect address, an expiry) never are, nor what
// lies under them unless named a secret again.
void hold_members(const nlohmann::json& value, bool under_secret) {
  if (value.is_string()) {
    if (under_secret) logs::hold_secret(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      hold_members(member, !names_a_readable(name) && (under_secret || names_a_secret(name)));
    }
  } else if (value.is_array()) {
    for (const auto& element : value) hold_members(element, under_secret);
  }
}

bool is_key_slot(std::string_view key) {
  if (key.starts_with(kProviderKeyPrefix)) return key != kProviderIndexKey;
  return key.starts_with(kPluginKeyPrefix);
}

}  // namespace

void hold_stored_secrets(std::string_view key, std::string_view value) {
  if (value.size() < logs::kShortestHeldSecret) return;
  // The journal's values are held as the vault writes them; its names and
  // settings stay readable.
  if (key.ends_with(kDisabledSuffix) || key == kTransactionJournalKey) return;
  const std::string_view name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  const bool secret = is_key_slot(key) || names_a_secret(name);
  const char first = value.front();
  if (first == '{' || first == '[') {
    const logs::HoldTogether together;  // a record's members in one build
    if (const auto record = json::parse_strict(value); record.ok()) {
      hold_members(*record, secret);
      return;
    }
  }
  if (secret) logs::hold_secret(value);
}

void hold_payload_secrets(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("set") || !payload["set"].is_array()) return;
  const logs::HoldTogether together;
  for (const auto& scope : payload["set"]) {
    if (!scope.is_object() || !scope.contains("values")) continue;
    hold_members(scope["values"], false);
  }
}

void hold_handed_secrets(const nlohmann::json& document) { hold_members(document, false); }

}  // namespace tarn::secrets
