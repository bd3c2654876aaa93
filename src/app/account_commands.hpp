// The account commands' bodies. They reach the account code only through the
// account port of the managed Services, so tests may run them over fakes.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "auth/sign_in.hpp"
#include "util/result.hpp"

namespace tarn::app {

// auth_state: where the session stands, {session, signout_pending, notice}.
// Read on the blocking pool; never fails (a lost read answers retry with the
// unverified notice, as an unknown sign-out state does).
asio::awaitable<Answer> auth_state(CommandCall call);

// What the sign-in code reaches of this application: its session context,
// the data folder and emit_app_event.
auth::SignInScope sign_in_scope(const shell::App& app);

// Opens a sign-in page in the browser: the link policy first, then the one
// road to the browser. Answers the policy's refusal or the opener's failure
// text unchanged. Any thread.
Status open_sign_in_page(std::string_view address);

// account_password {intent, email, password}: {"status", "message"} in this
// order, or the failure text.
asio::awaitable<Answer> account_password(CommandCall call);

// oauth_cancel: ends every pending sign-in; answers null and never fails.
asio::awaitable<Answer> oauth_cancel(CommandCall call);

}  // namespace tarn::app
