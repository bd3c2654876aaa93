// broker_auth_begin: connects one of the core's broker connections through
// the broker login flow (auth/broker_login.hpp), over the program's core
// link, native credential window, file dialog and browser opener.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// broker_auth_begin {connectionId, useSaved, confirmLegacy, requestId,
// browser?, credentialFile?, expectedAccount?} (async): {"ok": true,
// "connection_id", "connection"}, {"ok": false, "cancelled": true}, or one
// sentence. A missing or ill-typed argument answers its argument error
// before any attempt is registered.
asio::awaitable<Answer> broker_auth_begin(CommandCall call);

}  // namespace tarn::app
