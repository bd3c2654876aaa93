// Sign in with Apple in the system browser. The start registers a pending
// sign-in (a random state as its key, a random nonce, no PKCE verifier) and
// opens Apple's authorization page; Apple posts an identity token to the
// account server's page, which sends the browser to a link of the app's own
// scheme, "tarnagent://oauth/callback?state=…&id_token=…". The desktop starts
// the program again with that link; the running instance reads it from the
// hand-off and completes the sign-in in the background.
//
// Apple receives only the SHA-256 digest of the nonce; the account server
// receives the nonce itself with the identity token. The nonce stays in
// memory with the pending sign-in, and nothing here ever logs a link or a
// token: the finishing link carries the identity token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/sign_in.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kAppleNotConfigured = "Apple sign-in is not configured in this build.";
inline constexpr std::string_view kAppleNativeOnly = "Sign in with Apple is available on macOS only.";

// Where the account server's page takes Apple's form post: always the base
// fixed into this build, whatever override the client was given.
inline constexpr std::string_view kAppleRedirectPath = "/v1/auth/apple/web";
inline constexpr std::string_view kAppleAuthorizeBase = "https://appleid.apple.com/auth/authorize";
inline constexpr std::string_view kAppleLinkPrefix = "tarnagent://";
inline constexpr std::string_view kAppleCallbackPath = "/oauth/callback";

// "Apple sign-in didn't complete: {detail}"
std::string apple_failure_text(std::string_view detail);

// SHA-256 of the nonce's bytes as 64 lower-case hex digits.
std::string apple_nonce_digest(std::string_view nonce);

// The built-in account server base followed by kAppleRedirectPath.
std::string apple_redirect_uri();

// Apple's authorization address with exactly the seven keys response_type,
// response_mode, client_id, redirect_uri, scope, state and nonce, in this
// order; the variable values percent-encoded, the fixed ones written as they
// are ("code%20id_token", "form_post", "name%20email").
std::string apple_authorize_address(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                                    std::string_view nonce_digest);

// Holds the account-operation lock throughout. Runs ensure_sign_in_allowed
// (on the blocking pool), refuses with kAppleNotConfigured for an empty
// `client_id`, registers a pending sign-in with a 180 s deadline and no
// watcher, then opens the authorize address. When the opener fails, every
// pending sign-in is cancelled (one "oauth://failed" "Sign-in cancelled.")
// and its text answered. Answers the authorize address.
asio::awaitable<Result<std::string>> start_apple_sign_in(SignInScope scope, std::string client_id,
                                                         SignInPageOpener open);

struct AppleCallback {
  std::string state;
  std::string id_token;
  bool operator==(const AppleCallback&) const = default;
};

// The first argument that begins with kAppleLinkPrefix (byte for byte), read
// under a placeholder http host: only the path "/oauth/callback", the last
// "state" and "id_token" of its query, both non-empty. None for everything
// else, including when that first link is rejected and a later one is not.
// Pure; silent.
std::optional<AppleCallback> read_apple_callback(const std::vector<std::string>& args);

// Takes the pending sign-in of `state`: none, or a Google one, ends without
// an event (the Google one is dropped). Otherwise posts {"provider": "apple",
// "id_token", "nonce"} in this order to "/v1/auth/signin" and installs the
// session with finish_sign_in under the provider "apple" (an e-mail of ""
// stays ""); a failure is reported for the attempt's generation. A task of
// its own on the shell runtime.
asio::awaitable<void> complete_apple_sign_in(SignInScope scope, std::string state, std::string id_token);

}  // namespace tarn::auth
