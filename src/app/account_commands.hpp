// The account commands' bodies. They reach the account code only through the
// account port of the managed Services, so tests may run them over fakes.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// auth_state: where the session stands, {session, signout_pending, notice}.
// Read on the blocking pool; never fails (a lost read answers retry with the
// unverified notice, as an unknown sign-out state does).
asio::awaitable<Answer> auth_state(CommandCall call);

}  // namespace tarn::app
