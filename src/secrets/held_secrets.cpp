#include "secrets/held_secrets.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "secrets/naming.hpp"
#include "url/encoding.hpp"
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

// Query names that carry a secret though no secret's word is in them: a
// signed link's signature and a bare "auth".
constexpr std::array<std::string_view, 3> kLinkSecretNames = {"auth", "sig", "signature"};

bool names_a_link_secret(std::string_view name) {
  if (names_a_readable(name)) return false;
  const std::string part = last_part_of(name);
  return names_a_secret(name) ||
         std::find(kLinkSecretNames.begin(), kLinkSecretNames.end(), part) != kLinkSecretNames.end();
}

// `raw` as written and percent-decoded, "+" kept and read as a blank.
void hold_encoded(std::string_view raw) {
  logs::hold_secret(raw);
  logs::hold_secret(url::percent_decode(raw));
  if (raw.find('+') == std::string_view::npos) return;
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  logs::hold_secret(url::percent_decode(spaced));
}

// A link kept under a readable name (a server's address, a provider's base
// URL) may carry a secret of its own: its userinfo's password
// ("https://ada:Pw7Hn2@matrix.example.org") and its query's values under a
// secret's name ("?key=…", "&sig=…"). Those are held; the rest of the link
// (the user, host, path, a sign-in's one-time code) stays readable. Only a
// value that opens with a link's scheme is read so.
void hold_link_secrets(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == 0 || scheme_end == std::string_view::npos) return;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return;
  }
  const logs::HoldTogether together;
  const std::string_view rest = text.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      hold_encoded(userinfo.substr(colon + 1));
    }
  }
  const std::size_t question = rest.find('?', authority.size());
  if (question == std::string_view::npos) return;
  std::string_view query = rest.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(pair.substr(0, eq));
    std::replace(name.begin(), name.end(), '+', ' ');
    if (names_a_link_secret(url::percent_decode(name))) hold_encoded(pair.substr(eq + 1));
  }
}

// The string members of a record under a secret's name, at any depth and
// element by element in arrays, and the secrets of every link in it. Inside a member so named ("credentials"),
// the members whose names say nothing (a broker's pin) are held too; the
// readable ones (an id, a redirect address, an expiry) never are, nor what
// lies under them unless named a secret again.
void hold_members(const nlohmann::json& value, bool under_secret) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (under_secret) logs::hold_secret(text);
    hold_link_secrets(text);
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
  hold_link_secrets(value);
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
