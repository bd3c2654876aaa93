// The check of the saved session with the account server. A saved session is
// trusted in a run only after the server has confirmed it; the check turns
// the server's answer into the session's notice: verified, retry (the server
// could not be asked or gave an unusable answer) or expired (the server
// rejected the token, and the saved session is removed). A sign-out left
// pending is finished instead of checking.
//
// Checks run one at a time under `verify_lock`, which is held across the
// request (at most 15 s) and across a sign-out's cleanup. The check never
// takes the account-operation lock: the core's start holds that lock while it
// asks for the check.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "auth/account.hpp"
#include "auth/sign_in.hpp"
#include "updates/state.hpp"
#include "util/locked.hpp"

namespace tarn::auth {

// Never fails: every problem ends in the notice and the answer, which is
// read_auth_state after the check. An "expires_at" that is not a JSON number
// later than now (with its fraction) asks for a retry, as do a provider other
// than exactly "google", "apple" or "email", another status and a failed
// request; a verified answer rewrites AUTH_PROVIDER and AUTH_EMAIL where they
// differ ("email" not a text counts as "") and clears `signed_out`. A
// rejected session (401) is recorded as a sign-out, then its four entries,
// AUTH_SIGNOUT_PENDING and the pending marker are removed, each only after
// the one before; "session_expired" is audited once the removal was
// recorded. An answer that arrives after a sign-out began, or after the
// saved token changed or went, is dropped.
// `updater` is read for the answer only.
asio::awaitable<AuthState> verify_saved_session(SignInScope scope, updates::UpdaterLock& updater);

namespace testing {
// The wall clock of the expiry comparison, as Unix seconds with fraction;
// empty restores the system clock. Only test targets call this.
void set_wall_clock(std::function<double()> clock);
}  // namespace testing

}  // namespace tarn::auth
