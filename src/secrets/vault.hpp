// The vault: the host's store of secrets and settings, one text value per
// vault key, kept as entries of the secret-store client under the service
// "Tarn Agent" (or an isolated run's own service).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "paths/run_profile.hpp"
#include "secrets/naming.hpp"
#include "secrets/store.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

// The service of the vault's entries in a normal run.
inline constexpr std::string_view kVaultService = "Tarn Agent";

struct VaultError {
  enum class Kind {
    unavailable,  // the platform store is missing, locked or not accessible
    message,      // a sentence of our own, shown as it is
    failed,       // any other failure of a vault operation
  };
  Kind kind;
  std::string text;

  static VaultError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static VaultError message(std::string text) { return {Kind::message, std::move(text)}; }
  static VaultError failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

// The text shown for the error.
std::string format_vault_error(const VaultError& error);

// platform failure and no storage access -> unavailable; anything else ->
// failed. The carried text is the client error's own.
VaultError map_backend_error(const StoreError& error);

// This process's run profile as the vault and the services beside it on the
// same backend read it (the test source when one is set).
paths::RunProfile vault_run_profile();

// The service that holds the vault's entries in this process.
Result<std::string, VaultError> vault_service();

// The refusal of the data or logs folder that stands now, as `message` with
// its own sentence; nothing when the folders are taken. A refusal is judged
// again first (logs::judge_refused_folders_again), so a folder mended since
// is taken here. Every vault road asks this before any lock or recovery
// work: while a refusal stands nothing is read or stored, and the answer is
// the refusal itself, never what a later step makes of it.
Result<void, VaultError> check_folder_refusal();

// The client entry of one vault key, opened afresh.
Result<Entry, VaultError> vault_entry(std::string_view key);

// The three primitives. They take no lock; errors are shown texts.
Result<std::optional<std::string>> vault_get(std::string_view key);  // no entry -> absent
Status vault_set(std::string_view key, std::string_view value);
Status vault_delete(std::string_view key);  // no entry -> success

// The get/set/delete interface of vault keys; errors are shown texts.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  virtual Status set(std::string_view key, std::string_view value) = 0;
  virtual Status remove(std::string_view key) = 0;
};

// The vault itself, through the primitives above. Stateless.
class SecretVault final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(std::string_view key) override { return vault_get(key); }
  Status set(std::string_view key, std::string_view value) override { return vault_set(key, value); }
  Status remove(std::string_view key) override { return vault_delete(key); }
};

// One read under the credential-store lock, after an unfinished transaction
// has been replayed. A standing folder refusal is answered first, as
// itself; every other failure is `failed`, so shown texts nest.
Result<std::optional<std::string>, VaultError> guarded_vault_get(std::string_view key);
// guarded_vault_get of "scope/name"; the name is not checked.
Result<std::optional<std::string>, VaultError> vault_get_scoped(CredentialScope scope, std::string_view name);
// vault_get_scoped in the app scope, its error as the shown text.
Result<std::optional<std::string>> vault_get_app(std::string_view name);

namespace testing {
// Replaces where the vault learns this process's run profile (by default
// paths::run_profile()). Empty restores it. Only test targets call this.
void set_run_profile_source(std::function<paths::RunProfile()> source);
}  // namespace testing

}  // namespace tarn::secrets
