/*
 * Stores a newly issued account session and handles the case where it cannot be saved. A blocking
 * task re-runs the sign-in check and writes the session entries, keeping an earlier
 * connected-since time when the stored account and provider match. On success it records an audit
 * event, marks the notice verified and clears signed_out. On a failed write it revokes the token
 * at the server; if that also fails, the token is held in memory and recorded on disk for later
 * revocation, and the session stays locked.
 */
#include "auth/new_session.hpp"

#include <utility>
#include <variant>

#include "async/blocking.hpp"
#include "auth/account_client.hpp"
#include "auth/cleanup_marker.hpp"
#include "auth/gate.hpp"
#include "auth/session_record.hpp"
#include "auth/sign_in.hpp"
#include "secrets/audit.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/vault.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kTarget = "auth";
// Used only when the blocking task itself fails, as opposed to a refusal or a failed write inside
// it.
constexpr std::string_view kTaskFailed = "session persistence task failed: ";

// ---- the blocking step ----------------------------------------------------

struct Refused {
  // The sign-in check's refusal, answered to the caller unchanged.
  std::string text;
};
struct Stored {};
// The store's error: it is only logged, and the caller gets a revocation or lock sentence instead.
struct NotStored {
  std::string text;
};
using Persisted = std::variant<Refused, Stored, NotStored>;

// A failed read counts as absent.
std::optional<std::string> stored(std::string_view name) {
  auto value = secrets::vault_get_app(name);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::string since_text() {
  const std::time_t now = unix_now();
  // A negative clock gives "", and since_to_write treats an empty stored value as absent.
  return now < 0 ? std::string() : std::to_string(now);
}

// The same account through the same provider keeps the first connected-since.
std::string since_to_write(std::string_view provider, std::string_view email, std::string now) {
  const auto old_provider = stored(kAuthProvider);
  const auto old_email = stored(kAuthEmail);
  const auto old_since = stored(kAuthSince);
  // The old value is kept only if all three entries were read, the since is non-empty, and both
  // provider and email match. A different email writes `now`.
  if (old_provider && old_email && old_since && !old_since->empty() && *old_provider == provider &&
      *old_email == email) {
    return *old_since;
  }
  return now;
}

Persisted persist_new_session(SessionContext& session, const std::filesystem::path& data_dir, std::string_view token,
                              std::string_view email, std::string_view provider, std::string now) {
  // The check runs again inside the blocking step, right before the write, so a change made since
  // the attempt began still refuses it.
  if (auto refused = ensure_sign_in_allowed(session, data_dir)) return Refused{std::move(*refused)};
  const std::string since = since_to_write(provider, email, std::move(now));
  if (Status saved = store_session_entries(token, email, provider, since); !saved) {
    return NotStored{std::move(saved).error()};
  }
  return Stored{};
}

// The lasting half of the lock behind a kept token. Every write is attempted;
// each one that succeeds makes the lock survive a restart, and the in-memory
// flags lock this run whatever fails.
void record_token_for_revocation(SessionContext& session, const std::filesystem::path& data_dir,
                                 const std::string& token) {
  (void)mark_signout_pending(cleanup_pending_marker_path(data_dir), session);
  (void)write_cleanup_marker(token_required_marker_path(data_dir));
  (void)vault_set_app(kAuthRevokeToken, token);
}

}  // namespace

std::string new_session_revoked_text() {
  return "Couldn't save the account session to the " + std::string(secrets::credential_backend_word()) +
         ". The new server session was revoked.";
}

asio::awaitable<std::optional<std::string>> store_new_session(SessionContext& session,
                                                              std::filesystem::path data_dir, std::string token,
                                                              std::optional<std::string> email,
                                                              std::string provider) {
  // Session is captured by reference. Everything else is copied, and the time is taken before the
  // task is queued.
  auto persist = [&session, data_dir, token, email = email.value_or(""), provider, now = since_text()]() mutable {
    return persist_new_session(session, data_dir, token, email, provider, std::move(now));
  };
  auto run = async::run_blocking(std::move(persist));
  auto persisted = co_await std::move(run);
  if (!persisted) co_return std::string(kTaskFailed) + std::move(persisted).error();

  // A refusal writes nothing, so there is nothing to revoke or record.
  if (auto* refused = std::get_if<Refused>(&*persisted)) co_return std::move(refused->text);
  if (std::holds_alternative<Stored>(*persisted)) {
    secrets::record_audit_event("signin", provider);
    set_session_notice(session, NoticeCheck::verified, std::nullopt);
    session.signed_out.exchange(false);
    co_return std::nullopt;
  }

  secrets::record_audit_event("session_store_failed", "");
  log::warn(kTarget, "session could not be persisted: " + std::get<NotStored>(*persisted).text);
  // An unsaved token must not stay live at the server. When logout succeeds, the caller only
  // learns it was revoked.
  auto logout = logout_session(token);
  const Status revoked = co_await std::move(logout);
  if (revoked) co_return new_session_revoked_text();

  *session.pending_revoke_token.lock() = token;
  session.signout_pending.exchange(true);
  auto record = [&session, data_dir, token] { record_token_for_revocation(session, data_dir, token); };
  auto recorded = async::run_blocking(std::move(record));
  (void)co_await std::move(recorded);
  // Set once every write has been attempted; their outcome is ignored.
  session.signout_settled.exchange(true);
  co_return std::string(kNewSessionLocked);
}

}  // namespace tarn::auth
