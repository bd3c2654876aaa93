/*
 * The scope and name checks here read nothing except check_zerodha_secret_removal, which does one
 * vault read. Saves and removals stage their writes in a lambda given to commit_vault_transaction.
 * Values the lambda captures are answered only when the commit's status is ok. llm saves, and
 * removals of LLM_API_KEY, go through the provider slot functions so that slots and the index move
 * with the key.
 */
#include "secrets/secret_policy.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "secrets/provider_slots.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"

namespace tarn::secrets {
namespace {

struct ScopeText {
  std::string_view text;
  CredentialScope scope;
};

// The interface's older names of two scopes.
constexpr ScopeText kScopeAliases[] = {
    {"llm-audit", CredentialScope::llm},
    {"connections", CredentialScope::gateway},
};

constexpr std::string_view kAuthPrefix = "AUTH_";
constexpr std::string_view kPinnedUserId = "PINNED_USER_ID";
constexpr std::string_view kZerodhaIssuedAt = "ZERODHA_KITE_ISSUED_AT";
constexpr std::string_view kKiteAccessToken = "PORTFOLIO_KITE_ACCESS_TOKEN";
constexpr std::string_view kVoiceKey = "VOICE_GEMINI_API_KEY";
constexpr std::string_view kVoiceModel = "VOICE_GEMINI_MODEL";

// Only ASCII a to z count: "VOICE_2" and non-ASCII bytes pass, while "Voice" fails.
bool has_ascii_lower_case(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string unknown_secret_scope(std::string_view text) { return "unknown secret scope '" + std::string(text) + "'"; }

std::string not_upper_case_name(std::string_view name) {
  return "secret name must be the exact upper-case credential name (got '" + std::string(name) + "')";
}

std::string not_an_accepted_name(CredentialScope scope, std::string_view name) {
  return std::string(scope_text(scope)) + "/" + std::string(name) + " is not an accepted credential name";
}

Result<CredentialScope> parse_credential_scope(std::string_view text) {
  // Exact scope texts are tried first, and aliases only after them.
  if (const auto scope = scope_from_text(text)) return *scope;
  for (const ScopeText& alias : kScopeAliases) {
    if (alias.text == text) return alias.scope;
  }
  return fail(unknown_secret_scope(text));
}

Result<bool> check_secret_name(CredentialScope scope, std::string_view name) {
  // The case check comes first, so "auth_x" in the app scope gets the upper-case error rather than
  // the AUTH_ one.
  if (has_ascii_lower_case(name)) return fail(not_upper_case_name(name));
  if (scope == CredentialScope::app && name.starts_with(kAuthPrefix)) return fail(std::string(kAuthManagedByApp));
  // This check applies in every scope. PINNED_USER_ID matches anywhere in the name, so
  // "X_PINNED_USER_ID" is refused even if the table lists it, while ZERODHA_KITE_ISSUED_AT must
  // match exactly.
  if (name.find(kPinnedUserId) != std::string_view::npos || name == kZerodhaIssuedAt) {
    return fail(std::string(kBrokerBindingsManaged));
  }
  const auto known = find_credential_name(scope, name);
  if (!known) return fail(not_an_accepted_name(scope, name));
  return known->core_visible;
}

Status check_known_name(CredentialScope scope, std::string_view name) {
  if (!find_credential_name(scope, name)) return fail(not_an_accepted_name(scope, name));
  return Ok{};
}

Status check_save_values(CredentialScope scope, const SecretValues& values) {
  // The scope check comes before the size checks, so even an empty portfolio map answers
  // kZerodhaForm rather than kEmptySecretMap.
  if (scope == CredentialScope::portfolio) return fail(std::string(kZerodhaForm));
  if (values.empty()) return fail(std::string(kEmptySecretMap));
  // A save of 65 entries is refused before any name is checked.
  if (values.size() > kMaxSecretsPerSave) return fail(std::string(kTooManySecrets));
  for (const auto& [name, value] : values) {
    if (name.empty() || value.empty()) return fail(std::string(kEmptySecretNameOrValue));
    if (auto checked = check_secret_name(scope, name); !checked.ok()) return fail(std::move(checked).error());
  }
  return Ok{};
}

Status check_zerodha_secret_removal(std::string_view name) {
  // The token itself is refused without any vault read.
  if (name == kKiteAccessToken) return fail(std::string(kUseDisconnect));
  auto token = vault_get_scoped(CredentialScope::portfolio, kKiteAccessToken);
  if (!token) return fail(format_vault_error(token.error()));
  // A stored but empty token counts as no session, so the key or secret may go. A read error
  // blocks the removal.
  if (token->has_value() && !(*token)->empty()) return fail(std::string(kDisconnectZerodhaFirst));
  return Ok{};
}

std::vector<std::string> core_drop_names(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  // The core's voice model only makes sense with the key it belongs to.
  if (name == kVoiceKey) names.emplace_back(kVoiceModel);
  return names;
}

// For the voice key this gives {"drop":{"<scope
// text>":["VOICE_GEMINI_API_KEY","VOICE_GEMINI_MODEL"]}}.
std::string drop_document(CredentialScope scope, std::string_view name) {
  nlohmann::json drop = nlohmann::json::object();
  drop[std::string(scope_text(scope))] = core_drop_names(name);
  return nlohmann::json{{"drop", std::move(drop)}}.dump();
}

Result<std::vector<std::string>> write_secret_values(CredentialScope scope, const SecretValues& values,
                                                     const std::optional<std::string>& env_provider) {
  std::vector<std::string> dropped;
  const Status committed = commit_vault_transaction([&](CredentialStore& staged) -> Status {
    if (scope == CredentialScope::llm) {
      auto names = apply_llm_changes(staged, values, env_provider);
      if (!names) return fail(std::move(names).error());
      // Only the llm path fills `dropped`. Other scopes store each value unchanged under its vault
      // key and answer an empty list.
      dropped = std::move(*names);
      return Ok{};
    }
    for (const auto& [name, value] : values) {
      if (auto set = staged.set(vault_key(scope, name), value); !set) return set;
    }
    return Ok{};
  });
  if (!committed) return fail(committed.error());
  return dropped;
}

Result<bool> delete_secret_entry(CredentialScope scope, std::string_view name,
                                 const std::optional<std::string>& env_provider) {
  bool stored = false;
  const std::string key = vault_key(scope, name);
  const Status committed = commit_vault_transaction([&](CredentialStore& staged) -> Status {
    // Presence is recorded before the removal. Answering false still removes the key, the marker
    // and, for the llm key, the slot.
    auto before = staged.get(key);
    if (!before) return fail(std::move(before).error());
    stored = before->has_value();
    if (auto removed = staged.remove(key); !removed) return removed;
    if (scope == CredentialScope::llm && name == kApiKeyName) {
      // The active provider's own copy of the key goes with it.
      auto active = resolve_active_provider(read_through(staged), env_provider);
      if (!active) return fail(std::move(active).error());
      if (active->has_value()) {
        if (auto slot = delete_provider_slot(staged, **active); !slot) return slot;
      }
    }
    // The pause marker goes last, and its status is the lambda's result.
    return staged.remove(disabled_key(scope, name));
  });
  if (!committed) return fail(committed.error());
  return stored;
}

Status set_secret_paused(CredentialScope scope, std::string_view name, bool paused) {
  const std::string marker = disabled_key(scope, name);
  // Pausing writes kDisabledValue under the marker key; resuming deletes the marker.
  return paused ? vault_transaction_set(marker, kDisabledValue) : vault_transaction_delete(marker);
}

}  // namespace tarn::secrets
