// The account-session context that the application state holds for the whole
// process: the locks that serialise account work, the state of the saved
// session in this run (the notice) and the sign-out flags. Nothing of it is
// persisted: a restart begins unchecked with every flag false, and the
// sign-out state is found again on disk (auth/gate.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "async/mutex.hpp"
#include "net/callback_stop.hpp"
#include "util/locked.hpp"

namespace tarn::auth {

// What the last look at the saved session found. The numbers are fixed.
enum class NoticeCheck : std::uint8_t { unchecked = 0, verified = 1, retry = 2, expired = 3 };

struct SessionNotice {
  NoticeCheck check = NoticeCheck::unchecked;
  std::optional<std::string> text;  // shown to the user as it is
  bool operator==(const SessionNotice&) const = default;
};

// One sign-in that left the app (a browser or device flow) and has not ended:
// the secret halves of its exchange, kept in memory only.
struct PendingSignIn {
  std::string nonce;
  std::string code_verifier;  // the PKCE verifier; empty for an Apple attempt
  std::string redirect_uri;
  std::chrono::steady_clock::time_point deadline;  // may complete only before it
  std::uint64_t generation = 0;                    // the account generation it was given
  // The attempt's loopback listener, closed when the entry leaves the
  // registry; a default one (no listener) closes nothing.
  net::CallbackStop listener;
};

// The pending sign-ins by their state value; after any registration at most
// one. `entries` is read and changed only while `lock` is held.
struct SignInRegistry {
  async::AsyncMutex lock;
  std::map<std::string, PendingSignIn> entries;
};

struct SessionContext {
  // Held by the account operations while they run, and by the secret,
  // provider and plugin commands from before the command gate until their
  // answer is ready. Guards no data; may be held across waits. Taken before
  // the credential-store lock, which is taken before the credentials-file lock.
  async::AsyncMutex account_operation;
  // Changes whenever the signed-in account changes.
  std::atomic<std::uint64_t> account_generation{0};
  // Held while pending sign-ins are registered, failed, cancelled or
  // completed, and by sign-out and account deletion while they record their
  // state. Taken after `account_operation`, never the other way round.
  async::AsyncMutex sign_in_lock;
  // Taken after `sign_in_lock` (or alone), held only for one look or change.
  SignInRegistry sign_ins;
  // Held by the saved session's check for its whole run.
  async::AsyncMutex verify_lock;
  // Held by each run of the sign-out cleanup (revoke, then remove), which a
  // sign-out and a verification may both start: one finds what the other
  // left and never revokes the same token twice.
  async::AsyncMutex revoke_lock;

  // Held only for one copy or replacement, never across a wait.
  Locked<SessionNotice> notice{"session notice"};
  // The token of a new session that could neither be saved nor revoked.
  Locked<std::optional<std::string>> pending_revoke_token{"pending revoke token"};

  // Read and exchanged with sequential consistency; no lock guards them.
  std::atomic<bool> signed_out{false};  // signed out or deleted in this run
  // The running core has received its credentials.
  std::atomic<bool> hydrated{false};
  std::atomic<bool> signout_pending{false};  // a sign-out is known to be pending
  // The sign-out state is known for this run; with `signout_pending` false it
  // means none is pending, and the disk is not read again.
  std::atomic<bool> signout_settled{false};
};

inline SessionNotice session_notice_snapshot(const SessionContext& session) { return session.notice.snapshot(); }

// Replaces both parts at once.
inline void set_session_notice(SessionContext& session, NoticeCheck check, std::optional<std::string> text) {
  *session.notice.lock() = SessionNotice{check, std::move(text)};
}

}  // namespace tarn::auth
