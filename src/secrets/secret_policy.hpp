// What the interface may do to credentials one scope at a time: the scope
// texts it sends, the name policy that decides which names it may write or
// remove, the guard that keeps the Zerodha key and secret while a Kite
// session is held, what the running core must drop after a removal or a
// pause, and the vault transactions of a save, a removal and a pause.
//
// The transactions and the guard block on the vault (each takes the
// credential-store lock through commit_vault_transaction or a guarded read):
// call them from a worker or the blocking pool. Errors are shown texts and
// name the scope by its own name, never by the alias the caller sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/gateway.hpp"
#include "secrets/naming.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kEmptySecretNameOrValue = "empty secret name or value";
inline constexpr std::string_view kEmptySecretMap = "empty secret map";
inline constexpr std::string_view kTooManySecrets = "too many secrets";
inline constexpr std::string_view kAuthManagedByApp = "AUTH_* credentials are managed by the app itself";
inline constexpr std::string_view kBrokerBindingsManaged = "Broker account bindings are managed by the verified login flow";
inline constexpr std::string_view kZerodhaForm =
    "Zerodha credentials are entered in the secure Zerodha form (Settings \xE2\x80\xBA Connections \xE2\x80\xBA "
    "Broker).";
inline constexpr std::string_view kUseDisconnect = "Use Disconnect to end the Zerodha session.";
inline constexpr std::string_view kDisconnectZerodhaFirst = "Disconnect Zerodha before removing its API key or secret.";

// A save holds at most this many entries.
inline constexpr std::size_t kMaxSecretsPerSave = 64;

// "unknown secret scope '{text}'"
std::string unknown_secret_scope(std::string_view text);
// "secret name must be the exact upper-case credential name (got '{name}')"
std::string not_upper_case_name(std::string_view name);
// "{scope}/{name} is not an accepted credential name"
std::string not_an_accepted_name(CredentialScope scope, std::string_view name);

// The exact scope texts, plus "llm-audit" for llm and "connections" for
// gateway. Anything else (another case, spaces, "") is refused.
Result<CredentialScope> parse_credential_scope(std::string_view text);

// The name policy of saves and removals, first rule winning: upper case
// already (ASCII letters only), no "AUTH_" name in the app scope, no broker
// binding (any name holding "PINNED_USER_ID", or ZERODHA_KITE_ISSUED_AT),
// a name of the scope's table. Answers the name's core-visible flag.
Result<bool> check_secret_name(CredentialScope scope, std::string_view name);

// Pausing and resuming take any name of the scope's table.
Status check_known_name(CredentialScope scope, std::string_view name);

// The save's own checks before anything is read: no portfolio save at all,
// 1 to kMaxSecretsPerSave entries, every name and value non-empty and every
// name through check_secret_name.
Status check_save_values(CredentialScope scope, const SecretValues& values);

// Portfolio removals: never the access token itself, and neither the key nor
// the secret while a non-empty access token is stored (one guarded read).
Status check_zerodha_secret_removal(std::string_view name);

// What the core drops when `name` is removed or paused: the name, and after
// VOICE_GEMINI_API_KEY also VOICE_GEMINI_MODEL.
std::vector<std::string> core_drop_names(std::string_view name);

// {"drop": {scope: core_drop_names(name)}}, compact.
std::string drop_document(CredentialScope scope, std::string_view name);

// One transaction storing every value as received. The llm scope goes
// through the provider-switch rules with `env_provider` as the ".env"
// provider; answers the llm names the core must drop (none elsewhere).
Result<std::vector<std::string>> write_secret_values(CredentialScope scope, const SecretValues& values,
                                                     const std::optional<std::string>& env_provider);

// One transaction removing the credential and its pause marker; for the llm
// LLM_API_KEY also the active provider's slot and index entry. Answers
// whether the credential's key was stored.
Result<bool> delete_secret_entry(CredentialScope scope, std::string_view name,
                                 const std::optional<std::string>& env_provider);

// One transaction writing the pause marker (paused) or deleting it.
Status set_secret_paused(CredentialScope scope, std::string_view name, bool paused);

}  // namespace tarn::secrets
