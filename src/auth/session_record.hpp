// The saved account session: entries of the vault's app scope, read and
// written only through vault transactions. Nothing here contacts a server.
//
// Every routine blocks for the length of its vault work (the credential-store
// lock is taken inside); none of them is ever handed to the research core.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "secrets/vault.hpp"
#include "util/result.hpp"

namespace tarn::auth {

// The session's entries, under "app/".
inline constexpr std::string_view kAuthSessionToken = "AUTH_SESSION_TOKEN";  // the empty text is no token
inline constexpr std::string_view kAuthEmail = "AUTH_EMAIL";
inline constexpr std::string_view kAuthProvider = "AUTH_PROVIDER";  // "google", "apple" or "email"
inline constexpr std::string_view kAuthSince = "AUTH_SINCE";        // Unix seconds in decimal, or ""
inline constexpr std::string_view kAuthSignoutPending = "AUTH_SIGNOUT_PENDING";  // any value: pending
inline constexpr std::string_view kAuthRevokeToken = "AUTH_REVOKE_TOKEN";

inline constexpr std::string_view kSessionExpiredNotice = "Your saved session expired or was revoked. Sign in again.";

// "The saved session is invalid, but its {backend word} item could not be
// removed. Retry sign out."
std::string session_removal_failed_notice();

// Token, e-mail, provider and since in one transaction: all or nothing.
// Answers the transaction's text unchanged.
Status store_session_entries(std::string_view token, std::string_view email, std::string_view provider,
                             std::string_view since);

// One transaction each. A name outside the app scope's eight is refused with
// the message "app/{name} is not an accepted credential name" before anything
// is read or written; a failed transaction is a `failed` error with its text.
// Clearing an absent entry succeeds.
Result<void, secrets::VaultError> vault_set_app(std::string_view name, std::string_view value);
Result<void, secrets::VaultError> vault_clear_app(std::string_view name);

// vault_clear_app for each name in order, one transaction per name, never
// stopping early; answers "{NAME}: {error text}" for each name that failed.
// A standing folder refusal is answered once, as its own sentence, before
// any name is tried.
std::vector<std::string> clear_app_entries(const std::vector<std::string>& names);

// Stages AUTH_PROVIDER and AUTH_EMAIL only where the stored value differs;
// when neither does, nothing at all is written (not even a journal).
Status update_account_identity(std::string_view provider, std::string_view email);

// AUTH_SESSION_TOKEN: none when absent or empty.
Result<std::optional<std::string>, secrets::VaultError> read_session_token();

// The app scope as the session code reaches it; errors are shown texts.
class SessionVault {
 public:
  virtual ~SessionVault() = default;
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  virtual Status set(std::string_view name, std::string_view value) = 0;
  virtual Status clear(std::string_view name) = 0;
  virtual Status store_session(std::string_view token, std::string_view email, std::string_view provider,
                               std::string_view since) = 0;
};

// The one implementation: the routines above over the vault.
class AppScopeVault final : public SessionVault {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view value) override;
  Status clear(std::string_view name) override;
  Status store_session(std::string_view token, std::string_view email, std::string_view provider,
                       std::string_view since) override;
};

}  // namespace tarn::auth
