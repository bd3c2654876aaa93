/*
 * Ends the account in this app: sign-out, the cleanup that finishes a recorded sign-out, and
 * account deletion. The cleanup runs in two blocking steps around the network. prepare_revocation
 * records the intent and collects the tokens into a Prepared variant. revoke_and_clear_locked
 * turns that variant into an early answer, an incomplete cleanup, or a revocation of each token in
 * order followed by remove_local_session. perform_sign_out first stops host work, then runs
 * session_branch and core_branch at the same time on one strand. delete_account records its
 * outcome under the sign-in lock, then cancels pending sign-ins and stops the core.
 */
#include "auth/sign_out.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "auth/account_client.hpp"
#include "auth/cleanup_marker.hpp"
#include "auth/gate.hpp"
#include "auth/session_record.hpp"
#include "secrets/audit.hpp"
#include "secrets/vault.hpp"
#include "util/log.hpp"

namespace tarn::auth {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "auth::session";
constexpr std::string_view kDeletePath = "/v1/auth/delete";

// These prefixes go in front of a failure's detail. kIncomplete and kIntentNotRecorded only reach
// the log; the others begin the detail that incomplete() or remove_local_session answers.
constexpr std::string_view kIncomplete = "sign-out incomplete: ";
constexpr std::string_view kIntentNotRecorded = "sign-out intent could not be recorded: ";
constexpr std::string_view kNotRevoked = "the server session was not revoked: ";
constexpr std::string_view kSessionUnreadable = "could not read the session: ";
constexpr std::string_view kEntriesNotRemoved = "saved account data could not be removed: ";
constexpr std::string_view kFlagNotCleared = "the sign-out marker could not be cleared: ";

// ---- the cleanup's vault and disk steps (blocking) -----------------------

// Answered as it is: nothing logged, the notice unchanged.
struct EarlyAnswer {
  std::string text;
};
// The tokens to revoke, in their order, and the revoke token found.
struct Revocation {
  // At most two tokens: the session token first, then the revoke token when it differs from it.
  std::vector<std::string> tokens;
  // Kept so that a failure later in the cleanup can hold it in memory through incomplete().
  std::optional<std::string> revoke_token;
};
// The session could not be read: the cleanup fails from here.
struct Unreadable {
  std::string detail;
  std::optional<std::string> revoke_token;
};
using Prepared = std::variant<EarlyAnswer, Revocation, Unreadable>;

// Turns an empty text into none, so an empty stored token counts as absent; none and non-empty
// texts pass through unchanged.
std::optional<std::string> nonempty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

Prepared prepare_revocation(SessionContext& session, const fs::path& data_dir) {
  // The intent is recorded before anything is read. When recording fails, the answer is the
  // sign-out sentence and nothing else changes.
  if (!mark_signout_pending(cleanup_pending_marker_path(data_dir), session)) return EarlyAnswer{signout_sentence()};

  // A token held in memory wins over the vault's copy; the vault is read only when memory holds
  // none or an empty one.
  std::optional<std::string> revoke = nonempty(*session.pending_revoke_token.lock());
  if (!revoke) {
    auto stored = secrets::vault_get_app(kAuthRevokeToken);
    if (!stored) return EarlyAnswer{std::move(stored).error()};
    revoke = nonempty(std::move(stored).value());
  }
  if (!revoke) {
    // A session that could be neither saved nor revoked, whose token is
    // lost: finishing would forget a live server session.
    const auto marker = check_cleanup_marker(token_required_marker_path(data_dir));
    if (!marker) return EarlyAnswer{marker.error()};
    if (*marker == MarkerPresence::present) return EarlyAnswer{std::string(kCleanupTokenUnavailable)};
  }

  // From here on a failure is an Unreadable and reaches incomplete(), which keeps the revoke token
  // found so far.
  auto token = read_session_token();
  if (!token) return Unreadable{std::string(kSessionUnreadable) + secrets::format_vault_error(token.error()), revoke};
  Revocation revocation{{}, revoke};
  if (*token) revocation.tokens.push_back(**token);
  // Comparing the two optionals keeps one token from being revoked twice. Session "a" with revoke
  // "a" gives {"a"}; none with "b" gives {"b"}; "a" with "b" gives {"a","b"}; none with none gives
  // an empty list, so nothing is revoked.
  if (revoke && revoke != *token) revocation.tokens.push_back(*revoke);
  return revocation;
}

// The local state in its order, stopping at the first failure.
Status remove_local_session(const fs::path& data_dir) {
  if (auto failures = clear_saved_session()) return fail(std::string(kEntriesNotRemoved) + *failures);
  if (auto cleared = vault_clear_app(kAuthSignoutPending); !cleared) {
    return fail(std::string(kFlagNotCleared) + secrets::format_vault_error(cleared.error()));
  }
  if (Status removed = remove_cleanup_marker(token_required_marker_path(data_dir)); !removed) return removed;
  if (auto cleared = vault_clear_app(kAuthRevokeToken); !cleared) {
    return fail(secrets::format_vault_error(cleared.error()));
  }
  return remove_cleanup_marker(cleanup_pending_marker_path(data_dir));
}

// ---- the cleanup's outcome -------------------------------------------------

void signed_out(const SignInScope& scope) {
  SessionContext& session = *scope.session;
  // The revoke token was used, so memory drops it together with the pending flag.
  session.pending_revoke_token.lock()->reset();
  session.signout_pending.exchange(false);
  set_session_notice(session, NoticeCheck::unchecked, std::nullopt);
  secrets::record_audit_event("signout", "");
  // An unset emitter skips the event; the audit is still recorded.
  if (scope.emit) scope.emit(kSignedOutEvent, nlohmann::json::object());
}

// Answers the bare detail, and only the log gets the kIncomplete prefix. The expired notice with
// the sign-out sentence keeps access locked until a later cleanup succeeds.
Status incomplete(SessionContext& session, std::string detail, std::optional<std::string> revoke_token) {
  log::warn(kTarget, std::string(kIncomplete) + detail);
  // A token read from the vault is held in memory too, so that a vault that
  // turns unreadable later cannot lose it.
  if (revoke_token) *session.pending_revoke_token.lock() = std::move(*revoke_token);
  set_session_notice(session, NoticeCheck::expired, signout_sentence());
  return fail(std::move(detail));
}

// The caller holds revoke_lock, so a sign-out and a session check never run this cleanup at the
// same time.
asio::awaitable<Status> revoke_and_clear_locked(const SignInScope& scope) {
  SessionContext& session = *scope.session;
  auto prepare = [&session, data_dir = scope.data_dir] { return prepare_revocation(session, data_dir); };
  auto run_prepare = async::run_blocking(std::move(prepare));
  auto prepared = co_await std::move(run_prepare);
  // The blocking task gave no result: the answer is the sign-out sentence, nothing is logged and
  // the notice is unchanged.
  if (!prepared) co_return fail(signout_sentence());
  if (auto* early = std::get_if<EarlyAnswer>(&*prepared)) co_return fail(std::move(early->text));
  if (auto* unreadable = std::get_if<Unreadable>(&*prepared)) {
    co_return incomplete(session, std::move(unreadable->detail), std::move(unreadable->revoke_token));
  }

  Revocation& revocation = std::get<Revocation>(*prepared);
  // Tokens are revoked in order and the first failure stops the loop. A revoke token that follows
  // a failed session token is then not tried, but it is kept in memory.
  for (const std::string& token : revocation.tokens) {
    auto logout = logout_session(token);
    Status revoked = co_await std::move(logout);
    if (!revoked) {
      co_return incomplete(session, std::string(kNotRevoked) + revoked.error(), std::move(revocation.revoke_token));
    }
  }

  auto remove = [data_dir = scope.data_dir] { return remove_local_session(data_dir); };
  auto run_remove = async::run_blocking(std::move(remove));
  auto removed = co_await std::move(run_remove);
  // A lost removal task and a failed removal step both become a failed Status, so both go through
  // incomplete().
  Status outcome = removed ? std::move(removed).value() : Status(fail(std::move(removed).error()));
  if (!outcome) co_return incomplete(session, std::move(outcome).error(), std::move(revocation.revoke_token));
  // Reached only when every token was revoked and every local step succeeded.
  signed_out(scope);
  co_return Ok{};
}

// ---- sign-out's two branches -------------------------------------------------

asio::awaitable<Status> record_intent(SessionContext& session, const fs::path& data_dir) {
  // Answers the marker's own Status, or the task's error text when the blocking task gave no
  // result.
  auto mark = [&session, marker = cleanup_pending_marker_path(data_dir)] { return mark_signout_pending(marker, session); };
  auto run = async::run_blocking(std::move(mark));
  auto marked = co_await std::move(run);
  if (!marked) co_return fail(std::move(marked).error());
  co_return std::move(marked).value();
}

// Called twice by session_branch. The second call sets the flags again once the intent is on
// record, in case they were cleared in between (signed_out clears signout_pending).
void lock_signed_out(SessionContext& session) {
  session.signout_pending.exchange(true);
  session.signout_settled.exchange(true);
}

// The in-memory lock and the notice come first. Pending sign-ins are cancelled before the sign-in
// lock is taken, and the intent is recorded under that lock. The cleanup then runs after the lock
// is released, and any failure answers the sign-out sentence.
asio::awaitable<Status> session_branch(SignInScope scope) {
  SessionContext& session = *scope.session;
  lock_signed_out(session);
  set_session_notice(session, NoticeCheck::expired, signout_sentence());
  session.signed_out.exchange(true);
  session.hydrated.exchange(false);

  // cancel_pending_sign_ins takes sign_in_lock itself, so it must run before this branch takes the
  // lock.
  auto cancel = cancel_pending_sign_ins(scope);
  co_await std::move(cancel);
  {
    // Registration takes the same lock, so the intent is recorded while no registration is in
    // progress; the lock is released at the end of the block.
    auto sign_in = co_await session.sign_in_lock.lock();
    auto record = record_intent(session, scope.data_dir);
    Status recorded = co_await std::move(record);
    if (!recorded) {
      log::warn(kTarget, std::string(kIntentNotRecorded) + recorded.error());
      co_return fail(signout_sentence());
    }
    lock_signed_out(session);
  }
  // The detail was logged by the cleanup itself.
  auto revoke = revoke_and_clear_session(scope);
  if (Status done = co_await std::move(revoke); !done) co_return fail(signout_sentence());
  co_return Ok{};
}

// The supervisor channel is renewed only after a proven stop; the stop's Status is answered
// unchanged.
asio::awaitable<Status> core_branch(std::shared_ptr<HostTeardown> host) {
  auto stop = host->stop_core(kCoreStopBudget);
  Status stopped = co_await std::move(stop);
  if (stopped) host->reset_supervisor_channel();
  co_return stopped;
}

// Both branches to their ends. (Optional only because co_spawn needs a
// default value.)
asio::awaitable<std::optional<std::tuple<Status, Status>>> both_branches(SignInScope scope,
                                                                         std::shared_ptr<HostTeardown> host) {
  using namespace asio::experimental::awaitable_operators;
  auto session_part = session_branch(std::move(scope));
  auto core_part = core_branch(std::move(host));
  // Waits for both branches and yields their Status values as a tuple, session first.
  auto both = std::move(session_part) && std::move(core_part);
  co_return co_await std::move(both);
}

// Requests to the core first, so that nothing still runs on the user's
// credentials while they are removed.
asio::awaitable<void> stop_host_work(HostTeardown& host) {
  host.cancel_all_core_requests();
  host.cancel_all_broker_logins();
  // Awaited so that no speech is still running when the branches start; it never fails.
  auto speech = host.stop_active_speech();
  co_await std::move(speech);
}

}  // namespace

std::optional<std::string> clear_saved_session() {
  const std::vector<std::string> failures = clear_app_entries(
      {std::string(kAuthSessionToken), std::string(kAuthEmail), std::string(kAuthProvider), std::string(kAuthSince)});
  if (failures.empty()) return std::nullopt;
  std::string joined;
  // Failures ["A: x", "B: y"] join to "A: x; B: y".
  for (const std::string& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  return joined;
}

asio::awaitable<Status> revoke_and_clear_session(const SignInScope& scope) {
  // Held until the cleanup answers, so concurrent callers wait and each then runs its own cleanup
  // on what the previous one left.
  auto cleaning = co_await scope.session->revoke_lock.lock();
  auto run = revoke_and_clear_locked(scope);
  co_return co_await std::move(run);
}

asio::awaitable<Status> perform_sign_out(const SignInScope& scope, std::shared_ptr<HostTeardown> host) {
  SessionContext& session = *scope.session;
  auto account = co_await session.account_operation.lock();
  // Cleared before host work stops, ahead of anything the branches change.
  session.hydrated.exchange(false);
  auto stop_work = stop_host_work(*host);
  co_await std::move(stop_work);

  // The branches' race gets a strand of its own: the runtime has several
  // threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = asio::co_spawn(strand, both_branches(scope, host), asio::use_awaitable);
  auto done = co_await std::move(run);
  auto& [session_done, core_done] = *done;
  // A proven core stop is announced even when the session part failed.
  if (core_done) host->emit_core_stopped();
  // The core's failure outranks the session's: when both fail, the core's text is answered.
  if (!core_done) co_return std::move(core_done);
  co_return std::move(session_done);
}

asio::awaitable<Status> delete_account(const SignInScope& scope, std::shared_ptr<HostTeardown> host) {
  SessionContext& session = *scope.session;
  // Both locks are held from the token read until the outcome is recorded, which keeps sign-ins
  // and other account operations out while the server deletes the account.
  auto account = co_await session.account_operation.lock();
  auto sign_in = co_await session.sign_in_lock.lock();

  // Unreadable counts as absent.
  auto read = []() -> std::optional<std::string> {
    auto stored = AppScopeVault().get(kAuthSessionToken);
    if (!stored) return std::nullopt;
    return nonempty(std::move(stored).value());
  };
  auto run_read = async::run_blocking(std::move(read));
  auto token = co_await std::move(run_read);
  // A lost read task and a missing token both answer kNotSignedIn.
  if (!token || !*token) co_return fail(std::string(kNotSignedIn));

  auto post = post_account_json(std::string(kDeletePath), nlohmann::json{{"token", **token}});
  auto reply = co_await std::move(post);
  if (reply && reply->status == 401) co_return fail(std::string(kDeleteSessionExpired));
  // A transport failure and any status other than 401 or 204 leave everything as it was.
  if (!reply || reply->status != 204) co_return fail(std::string(kDeleteIncomplete));

  auto clear = [] { return clear_saved_session(); };
  auto run_clear = async::run_blocking(std::move(clear));
  auto cleared = co_await std::move(run_clear);
  // True when the clearing task was lost or any of the four entries failed to clear.
  const bool session_left = !cleared || cleared->has_value();

  session.signed_out.exchange(true);
  session.hydrated.exchange(false);
  if (session_left) {
    // The sign-out stays pending so that the next sign-out finishes removing the saved session.
    session.signout_pending.exchange(true);
    // The in-memory flag locks this run whatever the writes answer.
    auto record = record_intent(session, scope.data_dir);
    (void)co_await std::move(record);
    session.signout_settled.exchange(true);
  } else {
    set_session_notice(session, NoticeCheck::unchecked, std::nullopt);
  }
  // Released before the cancel, because cancel_pending_sign_ins takes this lock itself.
  sign_in.unlock();

  auto cancel = cancel_pending_sign_ins(scope);
  co_await std::move(cancel);
  secrets::record_audit_event("account-delete", "");
  if (scope.emit) scope.emit(kSignedOutEvent, nlohmann::json::object());

  session.hydrated.exchange(false);
  auto stop_work = stop_host_work(*host);
  co_await std::move(stop_work);
  // The account is already gone on the server, so a failed core stop answers its own text and
  // sends no stopped event.
  auto stop = core_branch(host);
  Status stopped = co_await std::move(stop);
  if (!stopped) co_return stopped;
  host->emit_core_stopped();
  if (session_left) co_return fail(std::string(kDeletedSessionLeft));
  co_return Ok{};
}

}  // namespace tarn::auth
