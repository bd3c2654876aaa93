// The opening the Kite login commands share (kite_exchange,
// kite_login_start, kite_credentials_entry): their arguments and the login
// attempt the interface may cancel, with its watchdog. Their rows ask the
// dispatcher for the gate, so it has passed before the opening runs. Also the
// second look a command takes once a step that waited is over.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "auth/broker_attempt.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

struct KiteAttempt {
  std::optional<std::string> expected_user_id;  // "expectedUserId", when given
  // The caller keeps it until its body ends, on every way out: ending it
  // cancels the attempt and removes its registry entry.
  auth::BrokerAttemptGuard guard;
};

// In this order, the first failure answering: the optional text
// "expectedUserId", the required "requestId" (the dispatcher's "invalid
// args …" texts), the attempt registered under the request id.
// Then the attempt's watchdog is started against the account generation of
// that moment.
asio::awaitable<Result<KiteAttempt>> open_kite_attempt(CommandCall call);

// After a step that waited (a window, a wait for the gate): kAttemptCancelled
// when the attempt was cancelled meanwhile, then the gate again.
asio::awaitable<Status> recheck_kite_attempt(shell::App app, auth::CancelFlag attempt);

}  // namespace tarn::app
