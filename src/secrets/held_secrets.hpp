// Which of the values the vault and the credential payload pass through are
// secrets, handed to the scrubbers' held values (logs/known_secrets.hpp) so
// that no log line or report prints them, whatever words stand around them.
//
// A secret is the value under a name that says so (a key, token, secret,
// password, passphrase, cookie or credential, in any case and spelling:
// LLM_API_KEY, AUTH_SESSION_TOKEN, api_secret), a model provider's key slot
// and a plugin's key. A stored record (a JSON object or array) gives the
// string members under such names at any depth, arrays element by element,
// and inside a member so named (or a key slot's record) the members whose
// names say nothing; members with a readable name (an id, uri, url,
// endpoint, host, port, *_at, expires, type, scope, model, region, label,
// name, username, email, version) never. A value that is a link gives
// its userinfo's password and its query's values under a secret's name (or
// "auth", "sig", "signature"), as written and percent-decoded. Everything
// else the vault keeps (a model, an address, a port, a flag, a date) stays
// readable.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarn::secrets {

// The vault entry `key` (its user attribute: "llm/LLM_API_KEY", a broker
// connection's id) holds `value`.
void hold_stored_secrets(std::string_view key, std::string_view value);

// Every secret the credential payload ({"set": [{"scope", "values"}...]})
// carries.
void hold_payload_secrets(const nlohmann::json& payload);

// Every secret a document the host hands to the core carries (a broker's
// gathered credentials, a configuration push, a plugin operation's body):
// the string members under a secret's name at any depth, all of them inside
// a member so named ("credentials", "credential"). Called before the
// document leaves, so that whatever the core or its libraries print of a
// value it refuses is hidden too.
void hold_handed_secrets(const nlohmann::json& document);

}  // namespace tarn::secrets
