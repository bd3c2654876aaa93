/*
 * Decides whether commands may reach the core from three sign-out sources: two marker files and a
 * vault flag. check_signout_pending caches its verdict in two atomics on the SessionContext. Once
 * either is set, later calls skip the disk and the vault. require_core_access builds on that check
 * and adds the update, signed-out, token and notice tests, and await_core_access runs it on the
 * blocking pool. mark_signout_pending sets the in-memory flag and writes both persistent sources.
 */
#include "auth/gate.hpp"

#include <utility>

#include "async/blocking.hpp"
#include "auth/cleanup_marker.hpp"
#include "auth/session_record.hpp"
#include "logs/process_log.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/vault.hpp"

namespace tarn::auth {
namespace {

// One source of the sign-out state, as read now.
enum class SourceRead { absent, present, failed };

// Both marker errors map to failed: a folder or link at the marker name makes the state unknown
// rather than locked.
SourceRead read_marker(const std::filesystem::path& path) {
  const auto found = check_cleanup_marker(path);
  if (!found) return SourceRead::failed;
  return *found == MarkerPresence::present ? SourceRead::present : SourceRead::absent;
}

// Any stored value, including an empty one, counts as present; only a failed vault read is failed.
SourceRead read_vault_flag() {
  const auto flag = secrets::vault_get_app(kAuthSignoutPending);
  if (!flag) return SourceRead::failed;
  return flag->has_value() ? SourceRead::present : SourceRead::absent;
}

// The updater lock is held only until the end of this expression, just long enough to read
// `retiring`.
bool update_retiring(updates::UpdaterLock& updater) { return updater.lock()->retiring; }

}  // namespace

std::string signout_sentence() {
  return "Sign out is incomplete. Account access is locked; retry to revoke the server session and remove its " +
         std::string(secrets::credential_backend_word()) + " item.";
}

std::string session_unverified_notice() {
  // A refused data folder is what keeps the session unread: the refusal
  // says what the user can change before a retry can help.
  if (const auto refusal = logs::folder_refusal()) {
    return "The saved account session could not be verified: " + refusal->sentence + ".";
  }
  return "The saved account session could not be verified. Retry when the account server and " +
         std::string(secrets::credential_backend_word()) + " are available.";
}

std::filesystem::path cleanup_pending_marker_path(const std::filesystem::path& data_dir) {
  return data_dir / kCleanupPendingMarker;
}

std::filesystem::path token_required_marker_path(const std::filesystem::path& data_dir) {
  return data_dir / kTokenRequiredMarker;
}

SignoutState check_signout_pending(SessionContext& session, const std::filesystem::path& data_dir) {
  // Pending is tested before settled, so a sign-out recorded after the state settled clear still
  // locks.
  if (session.signout_pending.load()) return SignoutState::locked;
  if (session.signout_settled.load()) return SignoutState::clear;

  // All three are read every time, so that one unreadable source cannot hide
  // a present one behind it.
  const SourceRead sources[] = {
      read_marker(cleanup_pending_marker_path(data_dir)),
      read_vault_flag(),
      read_marker(token_required_marker_path(data_dir)),
  };
  const auto any = [&](SourceRead wanted) {
    for (const SourceRead s : sources) {
      if (s == wanted) return true;
    }
    return false;
  };
  // Present wins over failed: with sources {failed, present, absent} the answer is locked, not
  // unknown.
  if (any(SourceRead::present)) {
    session.signout_pending.exchange(true);
    set_session_notice(session, NoticeCheck::expired, signout_sentence());
    return SignoutState::locked;
  }
  if (any(SourceRead::failed)) {
    set_session_notice(session, NoticeCheck::retry, session_unverified_notice());
    return SignoutState::unknown;
  }
  // Settles clear only when all three sources read absent; the notice is left as it was.
  session.signout_settled.exchange(true);
  return SignoutState::clear;
}

std::optional<std::string> require_core_access(const AccountScope& scope) {
  if (update_retiring(scope.updater)) return std::string(kUpdatePreparing);
  if (scope.session.signed_out.load()) return std::string(kSignInFirst);
  // An unknown state gets the sign-out sentence too: only the notice tells
  // the two apart.
  if (check_signout_pending(scope.session, scope.data_dir) != SignoutState::clear) return signout_sentence();
  auto token = read_session_token();
  if (!token) return secrets::format_vault_error(token.error());
  if (!token->has_value()) return std::string(kSignInFirst);
  // Settling clear does not reset the notice, so a retry notice left by an earlier unknown read
  // still refuses at this step.
  if (session_notice_snapshot(scope.session).check == NoticeCheck::retry) return session_unverified_notice();
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> await_core_access(std::shared_ptr<AccountServices> account,
                                                              shell::App app) {
  // The lambda takes ownership of the account pointer and the app, so the pooled task does not
  // depend on this coroutine's frame.
  auto gate = [account = std::move(account), app = std::move(app)] { return account->require_core_access(app); };
  auto answered = co_await async::run_blocking(std::move(gate));
  // An empty result from the pool is turned into a refusal, never into a grant.
  if (!answered) co_return std::string(kAccountCheckStopped);
  co_return std::move(answered).value();
}

Status mark_signout_pending(const std::filesystem::path& pending_marker, SessionContext& session) {
  // The flag stays set even if both writes fail, so this run remains locked. If both writes fail,
  // the caller sees only the marker's failure.
  session.signout_pending.exchange(true);
  Status marker = write_cleanup_marker(pending_marker);
  auto flag = vault_set_app(kAuthSignoutPending, "1");
  if (!marker) return marker;
  if (!flag) return fail(secrets::format_vault_error(flag.error()));
  return Ok{};
}

}  // namespace tarn::auth
