#include "secrets/payload.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "secrets/held_secrets.hpp"
#include "secrets/naming.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"

namespace tarn::secrets {
namespace {

using nlohmann::json;

// The scopes the core may hear about, in payload order.
constexpr std::array<CredentialScope, 5> kCoreScopes = {CredentialScope::llm, CredentialScope::voice,
                                                        CredentialScope::fundamentals, CredentialScope::portfolio,
                                                        CredentialScope::gateway};

constexpr std::string_view kVoiceKey = "VOICE_GEMINI_API_KEY";
constexpr std::string_view kVoiceModel = "VOICE_GEMINI_MODEL";
constexpr std::string_view kPortfolioScope = "portfolio";
// The Zerodha names withheld and dropped while their retirement is pending.
constexpr std::array<std::string_view, 2> kRetiredKiteNames = {"PORTFOLIO_KITE_API_KEY",
                                                               "PORTFOLIO_KITE_ACCESS_TOKEN"};

// ---- reading the vault ----

// The stored, unpaused core-visible values of one scope, as an object.
Result<json, VaultError> read_scope_values(CredentialScope scope) {
  json values = json::object();
  for (const auto& name : credential_names(scope)) {
    if (!name.core_visible) continue;
    auto paused = vault_get(disabled_key(scope, name.name));
    if (!paused) return Failure{VaultError::failed(std::move(paused).error())};
    if (paused->has_value()) continue;
    auto value = vault_get(vault_key(scope, name.name));
    if (!value) return Failure{VaultError::failed(std::move(value).error())};
    if (value->has_value()) values[std::string(name.name)] = std::move(**value);
  }
  return values;
}

// The "set" array. Holds the credential-store lock for the reads only.
Result<json, VaultError> read_core_credentials() {
  // Every value read here is held in one build when the reading is done.
  const logs::HoldTogether together;
  auto guard = credential_store_lock().acquire();
  if (!guard) return Failure{VaultError::failed(std::move(guard).error())};
  if (auto recovered = recover_vault_transaction(*guard); !recovered) {
    return Failure{VaultError::failed(std::move(recovered).error())};
  }
  json set = json::array();
  for (const auto scope : kCoreScopes) {
    auto values = read_scope_values(scope);
    if (!values) return Failure{std::move(values).error()};
    if (scope == CredentialScope::voice) {
      // A model alone is of no use to the core: the voice entry goes with its key.
      if (!values->contains(kVoiceKey)) continue;
      if (!values->contains(kVoiceModel)) (*values)[std::string(kVoiceModel)] = kDefaultVoiceModel;
    }
    if (values->empty()) continue;
    set.push_back(json{{"scope", scope_text(scope)}, {"values", std::move(*values)}});
  }
  return set;
}

// ---- the Zerodha retirement ----

void withhold_retired_kite_credentials(json& payload) {
  json kept = json::array();
  for (auto& entry : payload["set"]) {
    const auto values = entry.find("values");
    if (values == entry.end() || !values->is_object()) continue;
    if (entry.value("scope", std::string()) == kPortfolioScope) {
      for (const auto name : kRetiredKiteNames) values->erase(std::string(name));
    }
    if (!values->empty()) kept.push_back(std::move(entry));
  }
  payload["set"] = std::move(kept);
  payload["drop"] = json{{kPortfolioScope, json(kRetiredKiteNames)}};
}

}  // namespace

Result<json, VaultError> build_credential_payload(BrokerRetirementPort& brokers) {
  if (auto refused = check_folder_refusal(); !refused) return Failure{std::move(refused).error()};
  const auto retirement = brokers.zerodha_retirement_pending(brokers.logs_parent_dir());
  if (!retirement.ok()) return Failure{VaultError::failed(retirement.error())};

  auto set = read_core_credentials();
  if (!set) return Failure{std::move(set).error()};
  json payload = json{{"set", std::move(*set)}};
  if (retirement.value()) withhold_retired_kite_credentials(payload);
  hold_payload_secrets(payload);
  return payload;
}

void merge_drop_list(json& payload, const json& drop) {
  if (!drop.is_object()) return;
  json& merged = payload["drop"];
  if (!merged.is_object()) merged = json::object();
  for (const auto& [scope, names] : drop.items()) {
    json& held = merged[scope];
    if (!held.is_array()) held = json::array();
    if (!names.is_array()) continue;
    for (const auto& name : names) {
      if (std::find(held.begin(), held.end(), name) == held.end()) held.push_back(name);
    }
  }
}

}  // namespace tarn::secrets
