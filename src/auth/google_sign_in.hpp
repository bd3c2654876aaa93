// Sign in with Google in the system browser (OAuth 2.0 authorization code with
// PKCE, S256), and its two fallbacks: the address the browser stopped on,
// pasted by the user, and a code entered on another device.
//
// An attempt draws a PKCE verifier, a state and a nonce, listens on an
// ephemeral port of 127.0.0.1 and registers a pending sign-in (auth/sign_in.hpp)
// under the state. Google sends the browser to "http://127.0.0.1:{port}/callback"
// with the code and the state; the listener answers every request line of this
// user's programs with one fixed page (another user's connections are closed
// unread) and hands the matching callback to the exchange, which trades
// the code, the verifier, the redirect address and the nonce at the account
// server for a session. A pasted address, and the address the account server
// answers once a device sign-in is done, go through the same exchange.
//
// The verifier and the nonce live only in the pending sign-in and in the
// exchange's request body; nothing here logs an address, a code or a token.
// The outcome of an attempt reaches the pages only as "oauth://completed" or
// "oauth://failed"; the commands answer the start or a refusal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/sign_in.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kGoogleAuthorizeBase = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleCallbackPath = "/callback";

inline constexpr std::string_view kPasteWholeAddress =
    "Paste the whole address the browser stopped on; it starts with http://127.0.0.1:";
inline constexpr std::string_view kPasteOtherAttempt =
    "That address is from another sign-in attempt. Paste the one from this attempt.";
inline constexpr std::string_view kCallbackNoCode = "no code";
inline constexpr std::string_view kDeviceCodeExpired = "the code expired. Start again.";

// Where the warning of a browser that could not be opened is written.
inline constexpr std::string_view kGoogleLogTarget = "tarnagent_mantle_lib::commands";

// The answer to every request line the listener reads: 63 bytes of head and
// 189 of body, no Content-Length.
inline constexpr std::string_view kCallbackPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "<html><body style='font-family:sans-serif;background:#0E0F17;color:#eee;display:grid;place-items:center;"
    "height:92vh'><p>Signed in &mdash; you can return to Tarn Agent now.</p></body></html>";

// The device flow's limits: what the server asks for, within these bounds.
inline constexpr std::chrono::seconds kDeviceMaxExpiry = kDeviceSignInDuration;
inline constexpr std::chrono::seconds kDeviceDefaultInterval{5};
inline constexpr std::chrono::seconds kDeviceMinInterval{2};
inline constexpr std::chrono::seconds kDeviceMaxInterval{30};

// "Google sign-in didn't complete: {detail}"
std::string google_failure_text(std::string_view detail);
// "The sign-in callback was not valid: {why}"
std::string callback_invalid_text(std::string_view why);
// "no browser opened for Google sign-in: {why}"
std::string no_browser_warning(std::string_view why);
// "could not open a local callback port: {why}"
std::string callback_port_failure(std::string_view why);

// base64url without padding of SHA-256 of the verifier's bytes (43 characters).
std::string pkce_challenge(std::string_view verifier);

// Google's authorization address with exactly the keys response_type,
// client_id, redirect_uri, scope, state, nonce, code_challenge and
// code_challenge_method, in this order; every value percent-encoded (so the
// scope reads "openid%20email%20profile").
std::string google_authorize_address(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                                     std::string_view nonce, std::string_view challenge);

// Whether an attempt listens for the browser's callback on its loopback port
// (a sign-in in this computer's browser), or finishes only from an address
// (the device code: the user signs in on another device).
enum class GoogleCallback { loopback, none };

// Prepares one attempt of `duration` (180 s in the browser, 600 s by device
// code): runs ensure_sign_in_allowed (on the blocking pool), draws the
// verifier, challenge, state and nonce, binds 127.0.0.1:0, registers the
// pending sign-in, then starts the attempt's time-out watcher as a task on
// the shell runtime. With GoogleCallback::loopback the port listens
// (net/callback_listener.hpp) until one callback with the attempt's state
// arrived or the attempt left the registry, whichever is first; with none the
// port only names the redirect address and is closed at once. Answers the
// authorization address, or the refusal (nothing pending, no port left). The
// caller holds the account-operation lock.
asio::awaitable<Result<std::string>> begin_google_sign_in(SignInScope scope, std::string client_id,
                                                          std::chrono::steady_clock::duration duration,
                                                          GoogleCallback callback);

// oauth_google_start: holds the account-operation lock, begins an attempt of
// `duration` and opens its address with `open`. A failed open is written to
// the log as no_browser_warning at warn level and changes nothing else: the
// attempt stays pending and the address is still answered.
asio::awaitable<Result<std::string>> start_google_sign_in(SignInScope scope, std::string client_id,
                                                          std::chrono::steady_clock::duration duration,
                                                          SignInPageOpener open);

// Completes the pending Google attempt that `address` names: trimmed of white
// space, it must parse as http://127.0.0.1 (any port) with the path
// "/callback", else kPasteWholeAddress; its state must name a pending Google
// attempt, which is taken, else kPasteOtherAttempt. The exchange then runs
// and reports its own outcome as an event, and nothing is answered. Takes
// no account-operation lock and runs no sign-in check.
asio::awaitable<std::optional<std::string>> complete_google_from_address(SignInScope scope, std::string address);

// How the device flow paces itself, read from the start answer: "expires_in"
// and "interval" count only as non-negative integers (else 600 s and 5 s);
// the expiry is at most kDeviceMaxExpiry, the interval within 2 to 30 s.
struct DeviceLimits {
  std::chrono::seconds expiry;
  std::chrono::seconds interval;
  bool operator==(const DeviceLimits&) const = default;
};
DeviceLimits device_limits(const nlohmann::json& start_answer);

// What the page is told of a device sign-in; the device code stays here.
struct DeviceStart {
  std::string user_code;
  std::string verification_uri;  // as received; empty when there was none
  std::chrono::seconds expires_in;
  bool operator==(const DeviceStart&) const = default;
};
// {"user_code", "verification_uri", "expires_in"} in this order.
std::string write_device_start(const DeviceStart& start);

// oauth_google_device_start: holds the account-operation lock, begins an
// attempt of `duration` that listens on no port (GoogleCallback::none), and
// asks the account server for a device code with the attempt's public half
// (code_challenge, state, nonce, redirect_uri). When the server cannot be
// asked, answers other than 200, or leaves out the device or user code, the
// attempt is cancelled (one "oauth://failed" "Sign-in cancelled.") and the
// failure answered. Otherwise starts the poll as a task on the shell runtime:
// every interval, while the attempt is pending and the expiry has not
// passed, it asks the server; 404 fails the attempt with kDeviceCodeExpired,
// an address completes it through complete_google_from_address (a refusal
// fails it with that sentence).
asio::awaitable<Result<DeviceStart>> start_google_device_sign_in(SignInScope scope, std::string client_id,
                                                                 std::chrono::steady_clock::duration duration);

}  // namespace tarn::auth
