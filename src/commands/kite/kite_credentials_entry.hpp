// kite_credentials_entry: the Zerodha Kite Connect API key, secret and,
// optionally, today's access token, typed into the native credential window
// and never passed through the web interface. Without a token the key (and
// secret) are stored for a later browser login; with one the token is proved
// at Kite and saved as the Kite session.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

inline constexpr std::string_view kKiteWindowTitle = "Zerodha Kite credentials";
inline constexpr std::string_view kEnterKiteApiKey = "Enter the API key.";
inline constexpr std::string_view kKiteAccountChangedReopen = "Account changed. Reopen setup.";
inline constexpr std::string_view kDisconnectKiteFirst =
    "Disconnect the existing Kite account before changing its API key.";

// kite_credentials_entry {expectedUserId?, requestId} (async): {"ok": false,
// "cancelled": true} when the window was dismissed or the attempt cancelled
// while it was open; {"ok": true, "sync", "verified": false} when the key was
// stored; {"ok": true, "sync", "verified": true} when a pasted token was
// saved; otherwise one sentence. A token Kite rejects is answered as it is
// and not revoked (the user pasted it; it was never held). Before the save
// or the key write every failure leaves the vault unchanged. The key path
// holds the account-operation lock from before its checks to the write.
asio::awaitable<Answer> kite_credentials_entry(CommandCall call);

}  // namespace tarn::app
