// The command gate and the sign-out state it rests on.
//
// Every command that reaches the research core or the stored credentials
// first asks require_core_access: nothing means go on, otherwise the one
// sentence to answer. A sign-out is recorded before it is attempted (in
// memory, in a marker file and in the vault) and stays pending until the
// server session is revoked and the saved session removed; while it is
// pending, or while nobody can tell whether it is, access stays locked. An
// unreadable marker or vault flag never unlocks.
//
// The sign-out state is read from disk at most until it is known for this
// run: once settled clear, later markers are not seen; once locked, removing
// the markers changes nothing until the next launch (a new SessionContext).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/account.hpp"
#include "auth/session.hpp"
#include "shell/shell.hpp"
#include "updates/state.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kUpdatePreparing = "The app is preparing an update. Try again after it restarts.";
inline constexpr std::string_view kSignInFirst = "Sign in before using the research core.";
inline constexpr std::string_view kAccountCheckStopped = "The account check stopped unexpectedly.";

inline constexpr std::string_view kCleanupPendingMarker = ".account-cleanup-pending";
inline constexpr std::string_view kTokenRequiredMarker = ".account-cleanup-token-required";

// "Sign out is incomplete. Account access is locked; retry to revoke the
// server session and remove its {backend word} item."
std::string signout_sentence();
// "The saved account session could not be verified. Retry when the account
// server and {backend word} are available."; when start-up refused the data
// folder, "The saved account session could not be verified: {refusal}."
std::string session_unverified_notice();

// What the account code reads of one running application.
struct AccountScope {
  SessionContext& session;
  updates::UpdaterLock& updater;  // read for its `retiring` flag only
  std::filesystem::path data_dir;         // where the cleanup markers lie
};

std::filesystem::path cleanup_pending_marker_path(const std::filesystem::path& data_dir);
std::filesystem::path token_required_marker_path(const std::filesystem::path& data_dir);

enum class SignoutState { clear = 0, locked = 1, unknown = 2 };

// Once known, answered from memory. Otherwise reads, every time and in this
// order, the pending marker, AUTH_SIGNOUT_PENDING (any value) and the
// token-required marker: any present locks (and the notice becomes expired
// with the sign-out sentence); else any unreadable answers unknown (the
// notice becomes retry with the unverified notice, the flags stay, so the
// next call reads again); else it settles clear. Takes no lock of its own.
SignoutState check_signout_pending(SessionContext& session, const std::filesystem::path& data_dir);

// Refuses, in this order: an update being prepared (even for a signed-out
// user); signed out in this run; a sign-out pending or unknown (the sign-out
// sentence); the saved token unreadable (the vault's text), absent or empty;
// the last check of the session asked for a retry. Reads the vault and the
// disk: blocking, any thread.
std::optional<std::string> require_core_access(const AccountScope& scope);

// The gate of `account` as one task on the blocking pool; a task that throws
// or is lost answers kAccountCheckStopped.
asio::awaitable<std::optional<std::string>> await_core_access(std::shared_ptr<AccountServices> account,
                                                              shell::App app);

// Records a sign-out: the flag first, so that a gate running during the
// writes already refuses; then the marker at `pending_marker` and the vault
// flag, both always attempted. Answers the marker's failure before the
// vault's.
Status mark_signout_pending(const std::filesystem::path& pending_marker, SessionContext& session);

}  // namespace tarn::auth
