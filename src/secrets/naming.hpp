// Credential naming: the scopes, every credential name the host knows, and
// the forms of vault keys.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::secrets {

// In this order; the index is used by every per-scope table.
enum class CredentialScope { llm, voice, fundamentals, portfolio, gateway, app };

inline constexpr std::array<CredentialScope, 6> kCredentialScopes = {
    CredentialScope::llm,       CredentialScope::voice,   CredentialScope::fundamentals,
    CredentialScope::portfolio, CredentialScope::gateway, CredentialScope::app};

std::string_view scope_text(CredentialScope scope);
// The exact scope text only; aliases belong to the secret commands.
std::optional<CredentialScope> scope_from_text(std::string_view text);

struct CredentialName {
  std::string_view name;
  bool core_visible;  // may be handed to the research core
};

// The known names of one scope, in their fixed order.
std::span<const CredentialName> credential_names(CredentialScope scope);
// Byte-for-byte lookup.
std::optional<CredentialName> find_credential_name(CredentialScope scope, std::string_view name);

// Vault key forms.
inline constexpr std::string_view kDisabledSuffix = ".disabled";
inline constexpr std::string_view kDisabledValue = "1";
inline constexpr std::string_view kProviderKeyPrefix = "llm-provider/";
inline constexpr std::string_view kProviderIndexKey = "llm-provider/_index";
inline constexpr std::string_view kPluginKeyPrefix = "plugin/";
// Reserved for the transaction journal; never written by a caller.
inline constexpr std::string_view kTransactionJournalKey = "host/credential-transaction-v1";

// "scope/NAME"; the name is not checked against the table.
std::string vault_key(CredentialScope scope, std::string_view name);
// "scope/NAME.disabled": present while the credential is paused.
std::string disabled_key(CredentialScope scope, std::string_view name);
std::string provider_key(std::string_view provider_id);
std::string plugin_key(std::string_view plugin_id);

}  // namespace tarn::secrets
