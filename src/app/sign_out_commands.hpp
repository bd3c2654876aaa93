// Sign-out, account deletion and the saved session's check as the program
// runs them: the account code over this application's session context, data
// folder and events, with the core link, the broker connections and the
// voice modules of the managed Services as what they stop.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "auth/account.hpp"
#include "auth/sign_out.hpp"
#include "util/result.hpp"

namespace tarn::app {

// What sign-out and deletion stop, through the ports of the managed Services.
std::shared_ptr<auth::HostTeardown> host_teardown(const shell::App& app);

// The sign-out itself; also run by the acceptance runner.
asio::awaitable<Status> perform_sign_out(shell::App app);

// The saved session's check; also run by the core's start and the acceptance
// runner. Never fails.
asio::awaitable<auth::AuthState> verify_saved_session(shell::App app);

// sign_out: null, or the failure text.
asio::awaitable<Answer> sign_out(CommandCall call);

// account_delete: null, or one of the deletion's texts.
asio::awaitable<Answer> account_delete(CommandCall call);

// session_verify: {session, signout_pending, notice} in this order.
asio::awaitable<Answer> session_verify(CommandCall call);

}  // namespace tarn::app
