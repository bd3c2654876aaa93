#include "secrets/vault.hpp"

#include <mutex>
#include <utility>

#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"

namespace tarn::secrets {
namespace {

std::mutex source_mutex;
std::function<paths::RunProfile()> profile_source;  // guarded by source_mutex

}  // namespace

paths::RunProfile vault_run_profile() {
  {
    const std::lock_guard lock(source_mutex);
    if (profile_source) return profile_source();
  }
  return paths::run_profile();
}

std::string format_vault_error(const VaultError& error) {
  switch (error.kind) {
    case VaultError::Kind::unavailable:
      // This program's own work holds the store, another instance holds a
      // lock file, or a lock file this user may not write stops the lock:
      // unlocking anything would not help, and the sentence already says
      // what to do.
      if (error.text.ends_with(kCredentialsStoreInUse) || error.text.ends_with(kCredentialsLockBusy) ||
          error.text.ends_with(kCredentialsLockNotWritable)) {
        return "platform secret store unavailable: " + error.text + ".";
      }
      return "platform secret store unavailable: " + error.text +
             ". On Linux unlock the Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running "
             "check the credentials file; on macOS unlock the login Keychain.";
    case VaultError::Kind::message:
      return error.text;
    case VaultError::Kind::failed:
      return "vault operation failed: " + error.text;
  }
  return "vault operation failed: " + error.text;
}

VaultError map_backend_error(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::platform_failure:
    case StoreErrorKind::no_storage_access:
      return VaultError::unavailable(error.text());
    default:
      return VaultError::failed(error.text());
  }
}

Result<std::string, VaultError> vault_service() {
  const paths::RunProfile profile = vault_run_profile();
  if (profile.kind == paths::RunProfile::Kind::refused) return Failure{VaultError::message(profile.refusal)};
  return paths::scoped_service(profile, kVaultService);
}

Result<void, VaultError> check_folder_refusal() {
  // A data folder refused at start-up is judged again before each operation
  // while the refusal stands: once the user has mended it, this operation
  // and the logs beside it work without a relaunch. While it stands nothing
  // is stored or read: the logs folder refused alone would otherwise leave
  // a save with no audit line anywhere.
  if (logs::folder_refused() && !logs::judge_refused_folders_again()) {
    if (auto refusal = logs::folder_refusal()) return Failure{VaultError::message(std::move(refusal->sentence))};
  }
  return Ok{};
}

Result<Entry, VaultError> vault_entry(std::string_view key) {
  if (auto refused = check_folder_refusal(); !refused) return Failure{std::move(refused).error()};
  auto service = vault_service();
  if (!service) return Failure{std::move(service).error()};
  auto entry = open_entry(*service, key);
  if (!entry) return Failure{VaultError::unavailable(entry.error().text())};
  return std::move(entry).value();
}

Result<std::optional<std::string>> vault_get(std::string_view key) {
  auto entry = vault_entry(key);
  if (!entry) return fail(format_vault_error(entry.error()));
  auto value = entry->get();
  if (value) return std::optional<std::string>(std::move(value).value());
  if (value.error().kind() == StoreErrorKind::no_entry) return std::optional<std::string>();
  return fail(format_vault_error(map_backend_error(value.error())));
}

Status vault_set(std::string_view key, std::string_view value) {
  auto entry = vault_entry(key);
  if (!entry) return fail(format_vault_error(entry.error()));
  auto stored = entry->set(value);
  if (!stored) return fail(format_vault_error(map_backend_error(stored.error())));
  return Ok{};
}

Status vault_delete(std::string_view key) {
  auto entry = vault_entry(key);
  if (!entry) return fail(format_vault_error(entry.error()));
  auto removed = entry->remove();
  if (!removed && removed.error().kind() != StoreErrorKind::no_entry) {
    return fail(format_vault_error(map_backend_error(removed.error())));
  }
  return Ok{};
}

Result<std::optional<std::string>, VaultError> guarded_vault_get(std::string_view key) {
  if (auto refused = check_folder_refusal(); !refused) return Failure{std::move(refused).error()};
  auto guard = credential_store_lock().acquire();
  if (!guard) return Failure{VaultError::failed(std::move(guard).error())};
  if (auto recovered = recover_vault_transaction(*guard); !recovered) {
    return Failure{VaultError::failed(std::move(recovered).error())};
  }
  auto value = vault_get(key);
  if (!value) return Failure{VaultError::failed(std::move(value).error())};
  return std::move(value).value();
}

Result<std::optional<std::string>, VaultError> vault_get_scoped(CredentialScope scope, std::string_view name) {
  return guarded_vault_get(vault_key(scope, name));
}

Result<std::optional<std::string>> vault_get_app(std::string_view name) {
  auto value = vault_get_scoped(CredentialScope::app, name);
  if (!value) return fail(format_vault_error(value.error()));
  return std::move(value).value();
}

namespace testing {
void set_run_profile_source(std::function<paths::RunProfile()> source) {
  const std::lock_guard lock(source_mutex);
  profile_source = std::move(source);
}
}  // namespace testing

}  // namespace tarn::secrets
