/*
 * Tracks sign-ins that left the app (browser or device flows) and finishes, fails or cancels them.
 * register_pending_sign_in bumps the account generation and replaces any pending entry with the
 * new one. take_pending_sign_in and sign_in_timeout remove an entry by its state value, and
 * finish_sign_in installs the issued session only while the entry's generation is still current
 * and its deadline has not passed. Failure and cancellation bump the generation and empty the
 * registry, so an older attempt that finishes or times out later finds a stale generation.
 * sign_in_lock is taken before the registry lock, and listeners of removed entries are closed only
 * after the registry lock is released.
 */
#include "auth/sign_in.hpp"

#include <map>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "auth/account_client.hpp"
#include "auth/gate.hpp"
#include "auth/new_session.hpp"

namespace tarn::auth {

namespace {

// Reaching the deadline exactly already counts as expired.
bool expired(const PendingSignIn& entry) { return std::chrono::steady_clock::now() >= entry.deadline; }

// Closes the listeners of entries that left the registry; answers once their
// ports are closed, so that an attempt which has ended takes no more
// connections. Called outside the registry's lock, which lookups need while
// a port is being closed.
asio::awaitable<void> close_listeners(std::vector<net::CallbackStop> listeners) {
  // Each stop is awaited before the next, so all ports are closed when this returns.
  for (const net::CallbackStop& listener : listeners) {
    auto stopping = listener.stop();
    co_await std::move(stopping);
  }
}

std::vector<net::CallbackStop> listeners_of(std::map<std::string, PendingSignIn>& entries) {
  std::vector<net::CallbackStop> listeners;
  // Moves the listeners out, leaving default ones behind; callers clear or erase the entries right
  // after.
  for (auto& [state, entry] : entries) listeners.push_back(std::move(entry.listener));
  return listeners;
}

// Empties the registry and closes the listeners of what it held; answers how
// many entries that was.
asio::awaitable<std::size_t> drop_all_entries(SessionContext& session) {
  std::vector<net::CallbackStop> listeners;
  std::size_t dropped = 0;
  {
    // The guard ends with this block, before the listeners are closed below.
    auto guard = co_await session.sign_ins.lock.lock();
    dropped = session.sign_ins.entries.size();
    listeners = listeners_of(session.sign_ins.entries);
    session.sign_ins.entries.clear();
  }
  auto closing = close_listeners(std::move(listeners));
  co_await std::move(closing);
  co_return dropped;
}

void send_failed(const SignInScope& scope, std::string_view detail) {
  // Without an emit callback the failure is silent.
  if (scope.emit) scope.emit(kSignInFailedEvent, nlohmann::json{{"detail", detail}});
}

}  // namespace

std::optional<std::string> ensure_sign_in_allowed(SessionContext& session, const std::filesystem::path& data_dir) {
  // An unknown sign-out state refuses too: only `clear` lets sign-in go on, and the disk check
  // comes before the notice.
  if (check_signout_pending(session, data_dir) != SignoutState::clear) return signout_sentence();
  if (session_notice_snapshot(session).check == NoticeCheck::retry) return session_unverified_notice();
  return std::nullopt;
}

Result<IssuedSession> read_issued_session(const AccountReply& reply) {
  // A 401 gets its own rejection text; any other non-200 status answers the generic HTTP text.
  if (reply.status == 401) return fail(std::string(kSignInRejected));
  if (reply.status != 200) return fail(account_http_status_text(reply.status));
  auto token = reply_text(reply.body, "token");
  if (!token || token->empty()) return fail(std::string(kAccountUnreadable));
  // The e-mail is passed as the reply gave it; an empty one is not turned into none here.
  return IssuedSession{std::move(*token), reply_text(reply.body, "email")};
}

asio::awaitable<std::optional<std::string>> check_sign_in_allowed(const SignInScope& scope) {
  // The session pointer and data_dir are copied into the lambda, which runs on another thread.
  auto check = [session = scope.session, data_dir = scope.data_dir] {
    return ensure_sign_in_allowed(*session, data_dir);
  };
  auto run = async::run_blocking(std::move(check));
  auto checked = co_await std::move(run);
  if (!checked) co_return std::string(kAccountCheckStopped);
  co_return std::move(*checked);
}

asio::awaitable<std::optional<std::string>> register_pending_sign_in(SessionContext& session, std::string state,
                                                                     PendingSignIn entry) {
  auto sign_in = co_await session.sign_in_lock.lock();
  // Memory only: the start command ran the full check just before.
  if (session.signout_pending.load()) co_return signout_sentence();
  if (session_notice_snapshot(session).check == NoticeCheck::retry) co_return session_unverified_notice();
  // fetch_add answers the old value: with the counter at 4 it becomes 5 and the entry gets 5, so
  // any later bump makes this attempt stale.
  entry.generation = session.account_generation.fetch_add(1) + 1;
  std::vector<net::CallbackStop> superseded;
  {
    auto registry = co_await session.sign_ins.lock.lock();
    // Every earlier entry is replaced, keeping at most one; its listener closes after the lock is
    // released.
    superseded = listeners_of(session.sign_ins.entries);
    session.sign_ins.entries.clear();
    session.sign_ins.entries.emplace(std::move(state), std::move(entry));
  }
  auto closing = close_listeners(std::move(superseded));
  co_await std::move(closing);
  co_return std::nullopt;
}

asio::awaitable<std::optional<PendingSignIn>> take_pending_sign_in(SessionContext& session, std::string state) {
  std::optional<PendingSignIn> entry;
  {
    auto registry = co_await session.sign_ins.lock.lock();
    const auto it = session.sign_ins.entries.find(state);
    // An unknown state answers none and closes nothing.
    if (it == session.sign_ins.entries.end()) co_return std::nullopt;
    entry = std::move(it->second);
    session.sign_ins.entries.erase(it);
  }
  // The listener is closed even for an expired entry, which is removed and answered as none.
  auto closing = close_listeners({entry->listener});
  co_await std::move(closing);
  if (expired(*entry)) co_return std::nullopt;
  co_return entry;
}

asio::awaitable<void> report_sign_in_failure(const SignInScope& scope, std::string detail, std::uint64_t generation) {
  auto sign_in = co_await scope.session->sign_in_lock.lock();
  // A failure from an attempt already superseded is dropped without an event, so it cannot end a
  // newer attempt.
  if (scope.session->account_generation.load() != generation) co_return;
  auto fail = fail_sign_in(scope, std::move(detail));
  co_await std::move(fail);
}

asio::awaitable<void> fail_sign_in(const SignInScope& scope, std::string detail) {
  // The bump makes any attempt in flight unable to finish; callers hold sign_in_lock.
  scope.session->account_generation.fetch_add(1);
  auto drop = drop_all_entries(*scope.session);
  (void)co_await std::move(drop);
  send_failed(scope, detail);
}

asio::awaitable<std::optional<std::string>> finish_sign_in(const SignInScope& scope, PendingSignIn pending,
                                                           IssuedSession issued, std::string provider) {
  SessionContext& session = *scope.session;
  auto sign_in = co_await session.sign_in_lock.lock();
  // A stale or expired attempt stores nothing.
  if (session.account_generation.load() != pending.generation || expired(pending)) {
    co_return std::string(kSignInSuperseded);
  }
  auto store = store_new_session(session, scope.data_dir, std::move(issued.token), issued.email, std::move(provider));
  // A store failure is answered as it stands, and no completed event is sent.
  if (auto failed = co_await std::move(store)) co_return failed;
  if (scope.emit) {
    scope.emit(kSignInCompletedEvent,
               nlohmann::json{{"email", issued.email ? nlohmann::json(*issued.email) : nlohmann::json(nullptr)}});
  }
  co_return std::nullopt;
}

asio::awaitable<void> cancel_pending_sign_ins(const SignInScope& scope) {
  auto sign_in = co_await scope.session->sign_in_lock.lock();
  scope.session->account_generation.fetch_add(1);
  auto drop = drop_all_entries(*scope.session);
  // The event goes out before the sign-in lock is released.
  if (co_await std::move(drop) > 0) send_failed(scope, kSignInCancelled);
}

asio::awaitable<void> sign_in_timeout(SignInScope scope, std::string state, std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
  std::optional<PendingSignIn> entry;
  {
    auto registry = co_await scope.session->sign_ins.lock.lock();
    if (auto it = scope.session->sign_ins.entries.find(state); it != scope.session->sign_ins.entries.end()) {
      entry = std::move(it->second);
      scope.session->sign_ins.entries.erase(it);
    }
  }
  // The entry was already taken or dropped, so the timeout reports nothing.
  if (!entry) co_return;
  auto closing = close_listeners({entry->listener});
  co_await std::move(closing);
  // The generation check inside keeps a superseded attempt's timeout silent.
  auto report = report_sign_in_failure(scope, std::string(kSignInTimedOut), entry->generation);
  co_await std::move(report);
}

}  // namespace tarn::auth
