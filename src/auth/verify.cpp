/*
 * Checks the saved session against the account server and turns the server's answer into the
 * session notice. verify_saved_session serializes checks with verify_lock, runs
 * check_saved_session, and then reads the AuthState on the blocking pool. check_saved_session
 * looks at the sign-out state first. A locked state finishes the recorded sign-out and an unknown
 * one stops. A clear state sends the saved token, checks the state and the token again, and judges
 * the reply. judge's Verdict picks the outcome: a retry notice, remove_invalid_session or
 * accept_session. The wall clock that judge compares expiry against can be replaced through
 * testing::set_wall_clock.
 */
#include "auth/verify.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "auth/account_client.hpp"
#include "auth/cleanup_marker.hpp"
#include "auth/gate.hpp"
#include "auth/session_answers.hpp"
#include "auth/session_record.hpp"
#include "auth/sign_out.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "secrets/audit.hpp"
#include "secrets/vault.hpp"
#include "util/log.hpp"

namespace tarn::auth {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "auth::session";
constexpr std::string_view kSessionPath = "/v1/auth/session";
constexpr std::string_view kReadFailed = "session read failed at launch: ";
constexpr std::string_view kNotRemoved = "invalid session could not be removed: ";

// ---- the wall clock ------------------------------------------------------

struct ClockSeam {
  std::mutex mutex;
  // When set, used in place of the system clock; read and replaced only under the mutex.
  std::function<double()> clock;
};

ClockSeam& clock_seam() {
  static ClockSeam* seam = new ClockSeam;  // outlives every static destructor
  return *seam;
}

// Unix seconds with fraction; 0 before 1970.
double wall_clock_now() {
  {
    ClockSeam& seam = clock_seam();
    std::lock_guard lock(seam.mutex);
    if (seam.clock) return seam.clock();
  }
  const std::chrono::duration<double> since = std::chrono::system_clock::now().time_since_epoch();
  return std::max(0.0, since.count());
}

// ---- the server's answer -----------------------------------------------------

struct Verified {
  std::string provider;
  std::string email;
};
struct Invalid {};
struct Retry {};
using Verdict = std::variant<Verified, Invalid, Retry>;

// Only these three texts count; any other provider, or a non-text, makes the reply a Retry rather
// than an Invalid.
bool known_provider(const nlohmann::json& provider) {
  return provider.is_string() && (provider == "google" || provider == "apple" || provider == "email");
}

// Only a 401 rejects the session. A transport failure, any other status, a non-object body, an
// unknown provider, or a missing or non-numeric expiry all ask for a retry. With now at 99.5,
// expires_at 100 verifies and 99.5 does not, because the expiry must lie strictly after now.
Verdict judge(const Result<AccountReply>& reply, double now) {
  if (!reply) return Retry{};
  if (reply->status == 401) return Invalid{};
  const nlohmann::json& body = reply->body;
  if (reply->status != 200 || !body.is_object()) return Retry{};
  const auto provider = body.find("provider");
  const auto expires = body.find("expires_at");
  if (provider == body.end() || !known_provider(*provider)) return Retry{};
  if (expires == body.end() || !expires->is_number() || !(expires->get<double>() > now)) return Retry{};
  const auto email = body.find("email");
  // A missing or non-text email is accepted as an empty text.
  return Verified{provider->get<std::string>(),
                  email != body.end() && email->is_string() ? email->get<std::string>() : std::string()};
}

// ---- the outcomes (blocking) -----------------------------------------------

void ask_for_retry(SessionContext& session) {
  set_session_notice(session, NoticeCheck::retry, session_unverified_notice());
}

// The rejected session is recorded as a sign-out first, so that a removal
// that stops part-way stays locked across restarts until it is finished.
void remove_invalid_session(SessionContext& session, const fs::path& data_dir) {
  const fs::path pending = cleanup_pending_marker_path(data_dir);
  // When the intent cannot be recorded, nothing is removed and the notice reports a failed
  // removal.
  if (!mark_signout_pending(pending, session)) {
    set_session_notice(session, NoticeCheck::expired, session_removal_failed_notice());
    return;
  }
  const std::optional<std::string> entries_left = clear_saved_session();
  // Short-circuits in order: saved entries, then the vault flag, then the marker, so a failure
  // leaves every later step undone.
  const bool removed =
      !entries_left && vault_clear_app(kAuthSignoutPending).ok() && remove_cleanup_marker(pending).ok();
  if (removed) {
    // Only a full removal clears the in-memory pending flag.
    session.signout_pending.exchange(false);
    set_session_notice(session, NoticeCheck::expired, std::string(kSessionExpiredNotice));
  } else {
    // The text is empty when the entries were cleared but the flag or the marker failed.
    log::warn(kTarget, std::string(kNotRemoved) + entries_left.value_or(""));
    set_session_notice(session, NoticeCheck::expired, session_removal_failed_notice());
  }
  // Audited whether or not the removal finished, but not when the intent could not be recorded.
  secrets::record_audit_event("session_expired", "");
}

void accept_session(SessionContext& session, const Verified& verified) {
  (void)update_account_identity(verified.provider, verified.email);
  session.signed_out.exchange(false);
  set_session_notice(session, NoticeCheck::verified, std::nullopt);
}

// ---- the steps ---------------------------------------------------------------

asio::awaitable<SignoutState> signout_state(SessionContext& session, const fs::path& data_dir) {
  auto check = [&session, data_dir] { return check_signout_pending(session, data_dir); };
  auto run = async::run_blocking(std::move(check));
  auto state = co_await std::move(run);
  // A lost task counts as unknown, which makes the check stop without calling the server.
  co_return state ? *state : SignoutState::unknown;
}

// The saved token; none when there is none; the text why it could not be
// read.
asio::awaitable<Result<std::optional<std::string>>> saved_token() {
  auto read = []() -> Result<std::optional<std::string>> {
    auto token = read_session_token();
    if (!token) return fail(secrets::format_vault_error(token.error()));
    return std::move(token).value();
  };
  auto run = async::run_blocking(std::move(read));
  auto token = co_await std::move(run);
  // A lost task and a vault error both become a failure text.
  if (!token) co_return fail(std::move(token).error());
  co_return std::move(token).value();
}

// Runs `step` on the blocking pool; a lost task asks for a retry.
template <class Step>
asio::awaitable<void> settle(SessionContext& session, Step step) {
  auto run = async::run_blocking(std::move(step));
  if (auto done = co_await std::move(run); !done) ask_for_retry(session);
}

asio::awaitable<void> check_saved_session(const SignInScope& scope) {
  SessionContext& session = *scope.session;
  auto before = signout_state(session, scope.data_dir);
  switch (co_await std::move(before)) {
    case SignoutState::locked: {
      // The outcome shows in the notice and the sign-out flags.
      auto finish = revoke_and_clear_session(scope);
      (void)co_await std::move(finish);
      co_return;
    }
    case SignoutState::unknown: co_return;  // the notice already asks for a retry
    case SignoutState::clear: break;
  }

  auto read = saved_token();
  auto token = co_await std::move(read);
  if (!token) {
    log::warn(kTarget, std::string(kReadFailed) + token.error());
    ask_for_retry(session);
    co_return;
  }
  // No saved token: the notice is reset to unchecked and the server is not asked.
  if (!*token) {
    set_session_notice(session, NoticeCheck::unchecked, std::nullopt);
    co_return;
  }

  // Kept so that the token saved after the reply can be compared with the one that was sent.
  const std::string sent = **token;
  auto post = post_account_json(std::string(kSessionPath), nlohmann::json{{"token", sent}});
  const Result<AccountReply> reply = co_await std::move(post);
  // A sign-out that began meanwhile owns the notice now; one that already
  // finished, or a new sign-in, left another token (or none) behind.
  auto after = signout_state(session, scope.data_dir);
  if (co_await std::move(after) != SignoutState::clear) co_return;
  auto reread = saved_token();
  // Example: if a sign-in saved "b" while "a" was being checked, the reply for "a" is dropped. A
  // failed re-read is dropped as well.
  if (auto now_saved = co_await std::move(reread); !now_saved || *now_saved != sent) co_return;

  // The clock is read after the reply arrives and the rechecks pass.
  const Verdict verdict = judge(reply, wall_clock_now());
  if (std::holds_alternative<Retry>(verdict)) {
    ask_for_retry(session);
  } else if (std::holds_alternative<Invalid>(verdict)) {
    auto remove = [&session, data_dir = scope.data_dir] { remove_invalid_session(session, data_dir); };
    auto removing = settle(session, std::move(remove));
    co_await std::move(removing);
  } else {
    auto accept = [&session, verified = std::get<Verified>(verdict)] { accept_session(session, verified); };
    auto accepting = settle(session, std::move(accept));
    co_await std::move(accepting);
  }
}

}  // namespace

// Holding verify_lock serializes whole checks, including the final read of the state.
asio::awaitable<AuthState> verify_saved_session(SignInScope scope, updates::UpdaterLock& updater) {
  SessionContext& session = *scope.session;
  auto verifying = co_await session.verify_lock.lock();
  // A retry is when a refused data folder the user has mended is taken:
  // the walk runs on the blocking pool, never here.
  if (logs::folder_refused()) {
    auto rejudge = [] { return logs::judge_refused_folders_again(); };
    auto judging = async::run_blocking(std::move(rejudge));
    (void)co_await std::move(judging);
  }
  // Runs before the state is read, so the AuthState answered reflects this check's notice.
  auto check = check_saved_session(scope);
  co_await std::move(check);

  auto read = [&session, &updater, data_dir = scope.data_dir] {
    return read_auth_state(AccountScope{session, updater, data_dir});
  };
  auto run = async::run_blocking(std::move(read));
  auto state = co_await std::move(run);
  // A lost read task answers a retry state with the unverified notice.
  if (!state) co_return AuthState{SessionCheck::retry, false, session_unverified_notice()};
  co_return std::move(state).value();
}

namespace testing {

// Passing an empty function restores the system clock, since wall_clock_now only calls the
// replacement when one is set.
void set_wall_clock(std::function<double()> clock) {
  ClockSeam& seam = clock_seam();
  std::lock_guard lock(seam.mutex);
  seam.clock = std::move(clock);
}

}  // namespace testing

}  // namespace tarn::auth
