// Read-only views of the vault and the secret store: which credentials are
// stored and switched on (never their values), one guarded read, and every
// (account, secret) pair of a client service for the broker code.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/naming.hpp"
#include "secrets/vault.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

struct SecretPresence {
  std::string name;
  bool present = false;  // "scope/NAME" is stored
  bool enabled = true;   // no "scope/NAME.disabled" is stored
  bool operator==(const SecretPresence&) const = default;
};

struct SecretStatus {
  CredentialScope scope;
  std::vector<SecretPresence> secrets;  // in the order asked
};

// Refuses an unknown name before any read; then reads under the
// credential-store lock after recovering an unfinished transaction.
Result<SecretStatus, VaultError> read_secret_status(CredentialScope scope, std::span<const std::string> names);
// {"scope":..,"secrets":[{"enabled":..,"name":..,"present":..}]}, compact.
std::string secret_status_json(const SecretStatus& status);

// Appends "label yes(on)", "label yes(off)" or "label no" (also on any error).
void credential_presence_label(std::vector<std::string>& lines, std::string_view label, CredentialScope scope,
                               std::string_view name);

// guarded_vault_get with its error as the shown text.
Result<std::optional<std::string>> locked_vault_get(std::string_view key);

struct StoredCredential {
  std::string account;
  std::string secret;
  bool operator==(const StoredCredential&) const = default;
};

inline constexpr std::size_t kInventoryBound = 4096;
inline constexpr std::string_view kInventoryUnavailable = "Secret Service is unavailable; unlock it and retry.";
inline constexpr std::string_view kInventorySearchFailed = "The credential inventory could not be read.";
inline constexpr std::string_view kInventoryTooLarge = "Credential inventory exceeds its safety bound.";
inline constexpr std::string_view kInventoryUnlockFailed = "A stored credential could not be unlocked.";
inline constexpr std::string_view kInventoryAttributesFailed = "A credential identity could not be read.";
inline constexpr std::string_view kInventoryNoAccount = "A credential has no account identity.";
inline constexpr std::string_view kInventoryReadFailed = "A stored credential could not be read.";
inline constexpr std::string_view kInventoryNotUtf8 = "A stored credential is unreadable.";

// The Secret Service as the inventory sees it; a fake stands in for tests.
class SecretInventory {
 public:
  struct Item {
    std::size_t id;  // the adapter's own handle
    bool locked;
  };
  virtual ~SecretInventory() = default;
  virtual Status connect() = 0;
  // Items whose attribute "service" matches, in search order.
  virtual Result<std::vector<Item>> search(std::string_view service) = 0;
  virtual Status unlock(std::size_t id) = 0;
  virtual Result<std::map<std::string, std::string>> attributes(std::size_t id) = 0;
  // The secret's bytes, not yet checked for UTF-8.
  virtual Result<std::string> secret(std::size_t id) = 0;
};

std::unique_ptr<SecretInventory> make_libsecret_inventory();

// The Secret Service road: bound, unlocked items before locked ones, the
// first failing item ends the call.
Result<std::vector<StoredCredential>> list_inventory(SecretInventory& inventory, std::string_view service);

// Every (account, secret) pair of `service` on the backend in use. Takes no
// credential-store lock. A standing folder refusal is answered first, as
// itself (check_folder_refusal).
Result<std::vector<StoredCredential>> list_stored_credentials(std::string_view service);

}  // namespace tarn::secrets
