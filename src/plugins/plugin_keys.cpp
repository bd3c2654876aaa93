#include "plugins/plugin_keys.hpp"

#include <utility>

#include "secrets/audit.hpp"
#include "secrets/naming.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"

namespace tarn::plugins {
namespace {

using secrets::CredentialStore;
using secrets::VaultError;
using secrets::format_vault_error;

// ---- ids and keys ----

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
}

// The plugins whose keys are fundamentals credentials, compared byte for byte.
struct MappedPlugin {
  std::string_view id;
  std::string_view credential;
};
constexpr MappedPlugin kMappedPlugins[] = {
    {"indianapi", "FUNDAMENTALS_INDIANAPI_API_KEY"},
    {"genka", "FUNDAMENTALS_GENKA_API_KEY"},
};

std::string marker_key(std::string_view key) { return std::string(key) + std::string(secrets::kDisabledSuffix); }

// ---- failures ----

// A failure after the id passed: one "vault operation failed: " in front of
// the step's own text (which may carry a prefix of its own).
std::string failed_text(std::string step_text) { return format_vault_error(VaultError::failed(std::move(step_text))); }

Status as_failed(Status status) {
  if (status) return status;
  return fail(failed_text(std::move(status).error()));
}

// A transaction over the plugin's entries. A standing folder refusal is
// answered as itself, before the lock and the replay, as by the read.
Status commit_plugin_changes(const secrets::StageChanges& changes) {
  if (auto refused = secrets::check_folder_refusal(); !refused) return fail(format_vault_error(refused.error()));
  return as_failed(secrets::commit_vault_transaction(changes));
}

// Runs a transaction over the plugin's two entries; on success audits
// `action` with the id after the lock has been released.
Status commit_and_audit(std::string_view id, std::string_view action, const secrets::StageChanges& changes) {
  if (auto committed = commit_plugin_changes(changes); !committed) return committed;
  secrets::record_audit_event(action, id);
  return Ok{};
}

}  // namespace

bool is_valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPluginIdBytes) return false;
  if (!is_ascii_letter(id.front()) && !is_ascii_digit(id.front())) return false;
  for (const char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

Result<std::string, secrets::VaultError> plugin_vault_key(std::string_view id) {
  if (!is_valid_plugin_id(id)) return Failure{VaultError::message("'" + std::string(id) + "' is not a plugin id")};
  for (const MappedPlugin& mapped : kMappedPlugins) {
    if (mapped.id == id) return secrets::vault_key(secrets::CredentialScope::fundamentals, mapped.credential);
  }
  return secrets::plugin_key(id);
}

Result<std::string> check_plugin_id(std::string_view id) {
  if (!is_valid_plugin_id(id)) return fail(std::string(kInvalidPluginId));
  return std::string(id);
}

Result<std::optional<std::string>> read_plugin_key(std::string_view id) {
  auto key = plugin_vault_key(id);
  if (!key) return fail(format_vault_error(key.error()));

  if (auto refused = secrets::check_folder_refusal(); !refused) return fail(format_vault_error(refused.error()));
  auto guard = secrets::credential_store_lock().acquire();
  if (!guard) return fail(failed_text(std::move(guard).error()));
  if (auto recovered = secrets::recover_vault_transaction(*guard); !recovered) return fail(failed_text(std::move(recovered).error()));

  auto marker = secrets::vault_get(marker_key(*key));
  if (!marker) return fail(failed_text(std::move(marker).error()));
  // A paused plugin hands out no key, whatever the marker says.
  if (marker->has_value()) return std::optional<std::string>();

  auto stored = secrets::vault_get(*key);
  if (!stored) return fail(failed_text(std::move(stored).error()));
  return std::move(stored).value();
}

Status set_plugin_enabled(std::string_view id, bool enabled) {
  auto key = plugin_vault_key(id);
  if (!key) return fail(format_vault_error(key.error()));
  const std::string marker = marker_key(*key);
  return commit_plugin_changes([&](CredentialStore& store) {
    return enabled ? store.remove(marker) : store.set(marker, secrets::kDisabledValue);
  });
}

Status store_plugin_key(std::string_view id, std::string_view value) {
  auto key = plugin_vault_key(id);
  if (!key) return fail(format_vault_error(key.error()));
  const std::string marker = marker_key(*key);
  return commit_and_audit(id, kPluginKeySetAction, [&](CredentialStore& store) -> Status {
    if (auto written = store.set(*key, value); !written) return written;
    return store.remove(marker);
  });
}

Status delete_plugin_key(std::string_view id) {
  auto key = plugin_vault_key(id);
  if (!key) return fail(format_vault_error(key.error()));
  const std::string marker = marker_key(*key);
  return commit_and_audit(id, kPluginKeyDeleteAction, [&](CredentialStore& store) -> Status {
    if (auto removed = store.remove(*key); !removed) return removed;
    return store.remove(marker);
  });
}

}  // namespace tarn::plugins
