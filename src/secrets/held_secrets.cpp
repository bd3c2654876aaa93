#include "secrets/held_secrets.hpp"

#include <array>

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

// The string members of a record under a secret's name, or all of them
// inside a member so named.
void hold_members(const nlohmann::json& value, bool under_secret) {
  if (value.is_string()) {
    if (under_secret) logs::hold_secret(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) hold_members(member, under_secret || names_a_secret(name));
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
    if (const auto record = json::parse_strict(value); record.ok()) {
      hold_members(*record, secret);
      return;
    }
  }
  if (secret) logs::hold_secret(value);
}

void hold_payload_secrets(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("set") || !payload["set"].is_array()) return;
  for (const auto& scope : payload["set"]) {
    if (!scope.is_object() || !scope.contains("values")) continue;
    hold_members(scope["values"], false);
  }
}

void hold_handed_secrets(const nlohmann::json& document) { hold_members(document, false); }

}  // namespace tarn::secrets
