/*
 * Reports what the credential store holds. For each name in a scope it gives whether a value is
 * present and whether it is enabled, and it can render that as JSON or as a label line. It also
 * reads single entries under the lock and lists the user and secret pairs stored for a service.
 * Status reads validate every name, check the folder refusal, take the store lock and recover any
 * vault transaction before reading. Stored credentials come from the credentials file when one is
 * configured, and otherwise from a libsecret inventory.
 */
#include "secrets/inventory.hpp"

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/file_store.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"
#include "util/text.hpp"

namespace tarn::secrets {

// Every name is checked before the lock is taken, so a single unknown name fails the whole call
// and nothing is read.
Result<SecretStatus, VaultError> read_secret_status(CredentialScope scope, std::span<const std::string> names) {
  for (const auto& name : names) {
    if (!find_credential_name(scope, name)) {
      return Failure{VaultError::message(std::string(scope_text(scope)) + "/" + name +
                                         " is not an accepted credential name")};
    }
  }
  if (auto refused = check_folder_refusal(); !refused) return Failure{std::move(refused).error()};
  auto guard = credential_store_lock().acquire();
  if (!guard) return Failure{VaultError::failed(std::move(guard).error())};
  // Recovery runs under the held guard and before any read; if it fails, the status call fails
  // with that error.
  if (auto recovered = recover_vault_transaction(*guard); !recovered) {
    return Failure{VaultError::failed(std::move(recovered).error())};
  }
  SecretStatus status{scope, {}};
  const logs::HoldTogether together;  // the values read below, held in one build
  for (const auto& name : names) {
    auto value = vault_get(vault_key(scope, name));
    if (!value) return Failure{VaultError::failed(std::move(value).error())};
    // A name counts as enabled only when no entry exists under its disabled key. A value plus a
    // disabled entry gives present true and enabled false.
    auto paused = vault_get(disabled_key(scope, name));
    if (!paused) return Failure{VaultError::failed(std::move(paused).error())};
    status.secrets.push_back(SecretPresence{name, value->has_value(), !paused->has_value()});
  }
  return status;
}

std::string secret_status_json(const SecretStatus& status) {
  nlohmann::json secrets = nlohmann::json::array();
  for (const auto& s : status.secrets) {
    secrets.push_back({{"enabled", s.enabled}, {"name", s.name}, {"present", s.present}});
  }
  return nlohmann::json{{"scope", scope_text(status.scope)}, {"secrets", std::move(secrets)}}.dump();
}

// Any failure of the status read, such as an unknown name or a lock error, prints as "no". A
// present but disabled secret prints the label followed by "yes(off)".
void credential_presence_label(std::vector<std::string>& lines, std::string_view label, CredentialScope scope,
                               std::string_view name) {
  const std::string names[] = {std::string(name)};
  const auto status = read_secret_status(scope, names);
  std::string_view word = "no";
  if (status && !status->secrets.empty() && status->secrets.front().present) {
    word = status->secrets.front().enabled ? "yes(on)" : "yes(off)";
  }
  lines.push_back(std::string(label) + " " + std::string(word));
}

Result<std::optional<std::string>> locked_vault_get(std::string_view key) {
  auto value = guarded_vault_get(key);
  if (!value) return fail(format_vault_error(value.error()));
  return std::move(value).value();
}

// Results above kInventoryBound are refused before any unlocking. Unlocked items are read first
// and locked ones after, each group in search order. A locked item is unlocked just before it is
// read, and the first failing step fails the whole listing with its fixed message.
Result<std::vector<StoredCredential>> list_inventory(SecretInventory& inventory, std::string_view service) {
  if (!inventory.connect()) return fail(std::string(kInventoryUnavailable));
  auto found = inventory.search(service);
  if (!found) return fail(std::string(kInventorySearchFailed));
  if (found->size() > kInventoryBound) return fail(std::string(kInventoryTooLarge));

  std::vector<SecretInventory::Item> ordered;
  ordered.reserve(found->size());
  for (const auto& item : *found) {
    if (!item.locked) ordered.push_back(item);
  }
  for (const auto& item : *found) {
    if (item.locked) ordered.push_back(item);
  }

  std::vector<StoredCredential> out;
  out.reserve(ordered.size());
  for (const auto& item : ordered) {
    if (item.locked && !inventory.unlock(item.id)) return fail(std::string(kInventoryUnlockFailed));
    auto attributes = inventory.attributes(item.id);
    if (!attributes) return fail(std::string(kInventoryAttributesFailed));
    const auto account = attributes->find("username");
    // An item without a "username" attribute fails the listing instead of being skipped.
    if (account == attributes->end()) return fail(std::string(kInventoryNoAccount));
    auto secret = inventory.secret(item.id);
    if (!secret) return fail(std::string(kInventoryReadFailed));
    if (!is_valid_utf8(*secret)) return fail(std::string(kInventoryNotUtf8));
    out.push_back(StoredCredential{account->second, std::move(secret).value()});
  }
  return out;
}

Result<std::vector<StoredCredential>> list_stored_credentials(std::string_view service) {
  if (auto refused = check_folder_refusal(); !refused) return fail(format_vault_error(refused.error()));
  const auto state = credentials_file_state();
  // With no credentials-file state the libsecret inventory is used, and no file lock is taken.
  if (!state) {
    auto inventory = make_libsecret_inventory();
    return list_inventory(*inventory, service);
  }
  auto guard = lock_credentials_file(state->path);
  if (!guard) return fail(guard.error().text());
  auto content = load_credentials_map(state->path, state->key_material);
  if (!content) return fail(content.error().text());
  std::vector<StoredCredential> out;
  // A service with no entry in the file yields an empty list, not a failure.
  if (const auto users = content->find(std::string(service)); users != content->end()) {
    for (auto& [user, secret] : users->second) out.push_back(StoredCredential{user, std::move(secret)});
  }
  return out;
}

}  // namespace tarn::secrets
