// Sign-in attempts that leave the app (Google in the browser or by device
// code, Apple in the browser): the checks every sign-in runs first, the
// registry of pending sign-ins, the account generation that tells a current
// attempt from a stale one, the time-out watcher, and the two events through
// which the pages learn how an attempt ended.
//
// An attempt sends at most one event: "oauth://completed" {"email": text or
// null} or "oauth://failed" {"detail"}. A cancel sends one "oauth://failed"
// for everything pending together; a superseded attempt, or one that a
// completion found expired, sends nothing.
//
// Lock order: the account-operation lock, then `sign_in_lock`, then the
// registry's lock. Registration, the failure report, finish_sign_in and
// cancel_pending_sign_ins take `sign_in_lock` themselves, so a caller must not
// hold it; fail_sign_in expects the caller to hold it. The account generation
// changes only under `sign_in_lock`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/session.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kSignInCompletedEvent = "oauth://completed";
inline constexpr std::string_view kSignInFailedEvent = "oauth://failed";

inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";
inline constexpr std::string_view kSignInSuperseded = "This sign-in was cancelled or superseded. Try again.";
inline constexpr std::string_view kSignInRejected = "Sign-in was rejected. Try again.";
inline constexpr std::string_view kSignInTimedOut =
    "Google sign-in didn't complete: Sign-in timed out — the browser never returned.";

// The random bytes of an attempt's state and nonce (twice as many hex digits).
inline constexpr std::size_t kSignInStateBytes = 24;
inline constexpr std::size_t kSignInNonceBytes = 16;

inline constexpr std::chrono::seconds kBrowserSignInDuration{180};
inline constexpr std::chrono::seconds kDeviceSignInDuration{600};

// Sends one event to every page; never fails (a lost event is dropped).
using SignInEvents = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// What the sign-in code reaches of the running application.
struct SignInScope {
  std::shared_ptr<SessionContext> session;
  std::filesystem::path data_dir;  // where the cleanup markers lie
  SignInEvents emit;
};

// What the account server issued for a completed sign-in.
struct IssuedSession {
  std::string token;
  std::optional<std::string> email;
};

struct AccountReply;

// The session of a sign-in answer: 200 with a non-empty "token" text (and
// "email" when it is a text). Otherwise the detail to report: 401
// kSignInRejected, another status account_http_status_text, a 200 without a
// usable token kAccountUnreadable.
Result<IssuedSession> read_issued_session(const AccountReply& reply);

// Opens a sign-in page in the browser; the failure text is the answer.
using SignInPageOpener = std::function<Status(std::string_view address)>;

// None when a new sign-in may begin. A sign-out locked or unknown answers
// signout_sentence() (never the verification sentence, even when unknown);
// a saved session whose check asked for a retry answers
// session_unverified_notice(). Reads the markers and the vault: blocking.
std::optional<std::string> ensure_sign_in_allowed(SessionContext& session, const std::filesystem::path& data_dir);

// The same from a task: run on the blocking pool, whose stop answers
// kAccountCheckStopped.
asio::awaitable<std::optional<std::string>> check_sign_in_allowed(const SignInScope& scope);

// Registers `entry` under `state` with a new generation, dropping every older
// entry without an event. Whenever an entry leaves the registry (here, taken,
// failed, cancelled or timed out), its listener is closed before the call
// that removed it answers. Refuses, changing nothing, while a sign-out is
// known pending in this run or the notice asks for a retry (memory only).
asio::awaitable<std::optional<std::string>> register_pending_sign_in(SessionContext& session, std::string state,
                                                                     PendingSignIn entry);

// Removes and answers the entry of `state`; none when there is none or its
// deadline has passed (an expired entry is dropped).
asio::awaitable<std::optional<PendingSignIn>> take_pending_sign_in(SessionContext& session, std::string state);

// Fails the sign-in with `detail` only while `generation` is current.
asio::awaitable<void> report_sign_in_failure(const SignInScope& scope, std::string detail, std::uint64_t generation);

// Raises the generation, ends every pending sign-in and sends
// "oauth://failed" {"detail"}. The caller holds `sign_in_lock`.
asio::awaitable<void> fail_sign_in(const SignInScope& scope, std::string detail);

// Stores the issued session for the attempt `pending` (taken out of the
// registry) and sends "oauth://completed". A stale or expired attempt answers
// kSignInSuperseded and stores nothing; a failed store answers its text. The
// caller passes a failure text on to report_sign_in_failure.
asio::awaitable<std::optional<std::string>> finish_sign_in(const SignInScope& scope, PendingSignIn pending,
                                                           IssuedSession issued, std::string provider);

// Ends every pending sign-in; one "oauth://failed" {"detail": kSignInCancelled}
// when anything was pending, nothing otherwise. Raises the generation.
asio::awaitable<void> cancel_pending_sign_ins(const SignInScope& scope);

// The watcher of one attempt: after `duration`, removes the entry of `state`
// whatever its deadline and, when there was one, reports kSignInTimedOut for
// its generation. Run as a task of its own.
asio::awaitable<void> sign_in_timeout(SignInScope scope, std::string state, std::chrono::steady_clock::duration duration);

}  // namespace tarn::auth
