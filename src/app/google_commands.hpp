// Sign in with Google as the interface reaches it: in the browser with the
// loopback callback, by pasting the address the browser stopped on, or with a
// code entered on another device. The outcome of an attempt reaches the pages
// as "oauth://completed" or "oauth://failed".
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// oauth_google_start: the authorization address (opened in the browser when
// one can be), or the refusal text. Uses this build's Google client
// identifier and an attempt of 180 s.
asio::awaitable<Answer> oauth_google_start(CommandCall call);

// oauth_google_paste {address}: null once the address led to the exchange,
// or the sentence that refuses it.
asio::awaitable<Answer> oauth_google_paste(CommandCall call);

// oauth_google_device_start: {"user_code", "verification_uri", "expires_in"}
// in this order, or the failure text. An attempt of 600 s.
asio::awaitable<Answer> oauth_google_device_start(CommandCall call);

}  // namespace tarn::app
