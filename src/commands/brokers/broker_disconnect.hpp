// Disconnecting one broker connection: the core drops it and the host its
// session entry. A Zerodha connection is disconnected by the Zerodha session
// retirement, which ends every Kite session the host holds; other brokers'
// sessions are not ended here (the user ends them in the broker's portal).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "core/link.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kConnectionUnreadable = "Could not read broker connection.";
inline constexpr std::string_view kConnectionUnavailable = "Broker connection is unavailable.";
inline constexpr std::string_view kCoreDisconnectFailed = "Could not disconnect the local broker session.";
inline constexpr std::string_view kAccountNotDisconnected = "Could not disconnect this account.";
inline constexpr std::string_view kSessionEntryKept =
    "Session disconnected, but its saved vault entry could not be removed.";

// The broker id of the first "connections" element whose "connection_id" is
// `connection_id`, when that element's "broker_id" is a text; none when the
// core does not list it so. A failed call answers kConnectionUnreadable.
asio::awaitable<Result<std::optional<std::string>>> find_connection_broker(core::CoreLink& core,
                                                                           core::CoreEndpoint endpoint,
                                                                           std::string connection_id);

// brokers.disconnect {"connection_id"}: Ok only when the core answered an
// object whose "ok" is true (else kAccountNotDisconnected); a failed call
// answers kCoreDisconnectFailed.
asio::awaitable<Status> disconnect_broker_connection(core::CoreLink& core, core::CoreEndpoint endpoint,
                                                     std::string connection_id);

// broker_disconnect {connectionId} (async), under the account-operation lock
// from before the core check to the answer: {"ok": true,
// "portfolio_retained": true, "remote_revocation": "revoked"} for Zerodha,
// "use_broker_portal" for every other broker; else one sentence (the core
// check's and the retirement's unchanged). The only half-way state it leaves
// is a connection dropped at the core whose entry could not be deleted.
asio::awaitable<Answer> broker_disconnect(CommandCall call);

}  // namespace tarn::app
