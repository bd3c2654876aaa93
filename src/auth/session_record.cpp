/*
 * Reads and writes the saved session's entries in the vault's app scope, each write through a
 * vault transaction. The single-entry writers check the name against the app scope's accepted
 * names, then a standing folder refusal, before touching the vault. store_session_entries and
 * update_account_identity stage several entries in one commit_vault_transaction so they land
 * together. AppScopeVault exposes these routines to the session code as SessionVault, with vault
 * errors turned into shown text.
 */
#include "auth/session_record.hpp"

#include "secrets/backend_choice.hpp"
#include "secrets/naming.hpp"
#include "secrets/transaction.hpp"

namespace tarn::auth {
namespace {

using secrets::CredentialScope;
using secrets::VaultError;

// The full vault key for an app-scope name; refusal messages quote it.
std::string app_key(std::string_view name) { return secrets::vault_key(CredentialScope::app, name); }

// The readers take fixed names; only writers are checked, so that a typo
// never creates an entry outside the scope.
Result<void, VaultError> accepted_app_name(std::string_view name) {
  // Membership is decided by find_credential_name, not by this file's constants.
  if (secrets::find_credential_name(CredentialScope::app, name)) return Ok{};
  return Failure{VaultError::message(app_key(name) + " is not an accepted credential name")};
}

// Wraps a transaction's failure text as a `failed` VaultError.
Result<void, VaultError> as_vault_error(Status committed) {
  if (!committed) return Failure{VaultError::failed(std::move(committed).error())};
  return Ok{};
}

// The opposite direction, for the port: a VaultError becomes its shown sentence.
Status as_text(Result<void, VaultError> done) {
  if (!done) return fail(secrets::format_vault_error(done.error()));
  return Ok{};
}

}  // namespace

std::string session_removal_failed_notice() {
  return "The saved session is invalid, but its " + std::string(secrets::credential_backend_word()) +
         " item could not be removed. Retry sign out.";
}

Status store_session_entries(std::string_view token, std::string_view email, std::string_view provider,
                             std::string_view since) {
  // The sets only stage; whether the four entries reach the vault is decided by the commit, whose
  // text is answered unchanged.
  return secrets::commit_vault_transaction([&](secrets::CredentialStore& staged) -> Status {
    (void)staged.set(app_key(kAuthSessionToken), token);
    (void)staged.set(app_key(kAuthEmail), email);
    (void)staged.set(app_key(kAuthProvider), provider);
    (void)staged.set(app_key(kAuthSince), since);
    return Ok{};
  });
}

Result<void, VaultError> vault_set_app(std::string_view name, std::string_view value) {
  if (auto accepted = accepted_app_name(name); !accepted) return accepted;
  // The name is checked first, so an unaccepted name is refused even while a folder refusal
  // stands.
  if (auto refused = secrets::check_folder_refusal(); !refused) return refused;
  return as_vault_error(secrets::vault_transaction_set(app_key(name), value));
}

Result<void, VaultError> vault_clear_app(std::string_view name) {
  if (auto accepted = accepted_app_name(name); !accepted) return accepted;
  // Same order as vault_set_app; deleting an absent entry is not an error.
  if (auto refused = secrets::check_folder_refusal(); !refused) return refused;
  return as_vault_error(secrets::vault_transaction_delete(app_key(name)));
}

std::vector<std::string> clear_app_entries(const std::vector<std::string>& names) {
  // A standing folder refusal is one answer for every name, told as itself.
  if (auto refused = secrets::check_folder_refusal(); !refused) return {secrets::format_vault_error(refused.error())};
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    // A failure is recorded and the loop goes on with the next name.
    if (auto cleared = vault_clear_app(name); !cleared) {
      failures.push_back(name + ": " + secrets::format_vault_error(cleared.error()));
    }
  }
  return failures;
}

Status update_account_identity(std::string_view provider, std::string_view email) {
  return secrets::commit_vault_transaction([&](secrets::CredentialStore& staged) -> Status {
    // With stored provider "google" and a new e-mail, only AUTH_EMAIL is staged.
    for (const auto& [name, value] : {std::pair{kAuthProvider, provider}, std::pair{kAuthEmail, email}}) {
      const std::string key = app_key(name);
      auto stored = staged.get(key);
      // A failed read ends the transaction with its text, nothing committed.
      if (!stored) return fail(std::move(stored).error());
      if (*stored != value) (void)staged.set(key, value);
    }
    return Ok{};
  });
}

Result<std::optional<std::string>, VaultError> read_session_token() {
  auto token = secrets::vault_get_scoped(CredentialScope::app, kAuthSessionToken);
  if (!token) return token;
  // A stored "" is answered as no token, so callers never see an empty token.
  if (token->has_value() && (*token)->empty()) return std::optional<std::string>();
  return token;
}

// ---- the app scope as a port ------------------------------------------------

Result<std::optional<std::string>> AppScopeVault::get(std::string_view name) { return secrets::vault_get_app(name); }

Status AppScopeVault::set(std::string_view name, std::string_view value) { return as_text(vault_set_app(name, value)); }

Status AppScopeVault::clear(std::string_view name) { return as_text(vault_clear_app(name)); }

Status AppScopeVault::store_session(std::string_view token, std::string_view email, std::string_view provider,
                                    std::string_view since) {
  // Unlike set and clear, this path runs no name or folder check of its own.
  return store_session_entries(token, email, provider, since);
}

}  // namespace tarn::auth
