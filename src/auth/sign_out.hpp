// Ending the account in this app: sign-out, the cleanup that finishes a
// sign-out (also after a restart), and account deletion.
//
// A sign-out is recorded as pending (memory, marker, vault flag) before the
// server session is revoked and the saved session removed; it stays pending,
// and access stays locked, until every step has succeeded. A sign-out that
// stopped part-way is finished by the next sign-out or session check, which
// both run revoke_and_clear_session. Nothing is rolled back and nothing is
// retried on its own.
//
// Lock order: the account-operation lock, then the sign-in lock (held only
// while the intent or the deletion's outcome is recorded), and the cleanup's
// own lock (`revoke_lock`) taken alone. The vault and the disk are reached on
// the blocking pool; every routine here runs on the shell runtime.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/sign_in.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kSignedOutEvent = "account://signed-out";

inline constexpr std::string_view kCleanupTokenUnavailable =
    "An issued session could not be saved or revoked. Its cleanup token is unavailable; account access remains "
    "locked.";
inline constexpr std::string_view kNotSignedIn = "Not signed in.";
inline constexpr std::string_view kDeleteSessionExpired = "Your session expired. Sign in again, then delete.";
inline constexpr std::string_view kDeleteIncomplete = "Account deletion didn't complete. You are still signed in.";
inline constexpr std::string_view kDeletedSessionLeft =
    "The server account was deleted. Remove the saved session by signing out again.";

// How long sign-out and deletion wait for the research core to stop.
inline constexpr std::chrono::milliseconds kCoreStopBudget{20'000};

// What sign-out and deletion stop in the rest of the host: core requests,
// broker logins, local speech and the research core.
class HostTeardown {
 public:
  virtual ~HostTeardown() = default;
  virtual void cancel_all_core_requests() = 0;
  virtual void cancel_all_broker_logins() = 0;
  // Completes once local speech has ended; never fails.
  virtual asio::awaitable<void> stop_active_speech() = 0;
  // The core stopped and its cleanup proved within `budget`, or the text why
  // not.
  virtual asio::awaitable<Status> stop_core(std::chrono::milliseconds budget) = 0;
  // After a proven stop: a fresh supervisor channel.
  virtual void reset_supervisor_channel() = 0;
  // Tells the pages that the core is stopped.
  virtual void emit_core_stopped() = 0;
};

// Clears AUTH_SESSION_TOKEN, AUTH_EMAIL, AUTH_PROVIDER and AUTH_SINCE, one
// transaction each, all attempted; answers the failures as "{NAME}: {error}"
// joined by "; ", or nothing when all four were cleared. Blocking.
std::optional<std::string> clear_saved_session();

// Finishes a recorded sign-out under `revoke_lock`: records it (again),
// revokes the session token and then a kept revoke token with the account
// server (each at most once, none twice), then removes the saved session,
// the sign-out flag, the token-required marker, AUTH_REVOKE_TOKEN and the
// pending marker, stopping at the first failure.
//
// Before the session token is read, a failure answers its text and changes
// nothing else (the sign-out sentence when the intent could not be recorded,
// the vault's text, kCleanupTokenUnavailable, a marker's text). From the
// token read on, a failure is logged as "sign-out incomplete: {}", keeps the
// revoke token in memory, sets the notice to expired with the sign-out
// sentence and answers its detail. Success clears `signout_pending`, sets
// the notice to unchecked, audits "signout" and sends kSignedOutEvent {}.
asio::awaitable<Status> revoke_and_clear_session(const SignInScope& scope);

// The sign-out as the user asks for it, under the account-operation lock:
// core requests, broker logins and speech are stopped first; then the
// session's cleanup and the core's stop run at the same time and the answer
// waits for both. Answers the stop's failure text when the core did not
// stop (and then sends no stopped notice), else the sign-out sentence when
// the session part failed, else nothing.
asio::awaitable<Status> perform_sign_out(const SignInScope& scope, std::shared_ptr<HostTeardown> host);

// Asks the account server to delete the account of the saved session, under
// the account-operation lock and, until its outcome is recorded, the sign-in
// lock. Answers kNotSignedIn, kDeleteSessionExpired (nothing changed),
// kDeleteIncomplete, kDeletedSessionLeft (the sign-out then stays pending) or
// nothing; after a deletion on the server the core is stopped, and a failed
// stop's text replaces the answer. Never revokes a session.
asio::awaitable<Status> delete_account(const SignInScope& scope, std::shared_ptr<HostTeardown> host);

}  // namespace tarn::auth
