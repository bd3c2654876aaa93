// kite_login_start: connecting Zerodha Kite through Kite's own login page in
// the system browser. The host opens the login page with the saved API key,
// catches Kite's redirect on 127.0.0.1:5310/kite and trades the request token
// it carries through exchange_kite_token. The listener lives only while the
// login waits; a cancel, a change of account or a Zerodha cleanup ends the
// wait within one watch turn and releases the port.
//
// The listener (net/callback_listener.hpp) answers every request it reads
// from this user's programs: a redirect with the state of this login gets the
// connected or the failed page, anything else the waiting page, and the wait
// goes on without its deadline moving. Another user's connections are closed
// unread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "url/encoding.hpp"

namespace tarn::app {

inline constexpr std::uint16_t kKiteRedirectPort = 5310;
inline constexpr std::string_view kKiteRedirectPath = "/kite";

inline constexpr std::string_view kKiteSignInCancelled = "Broker sign-in was cancelled.";
inline constexpr std::string_view kKiteApiKeyRequired = "A Kite API key is required first.";
inline constexpr std::string_view kKiteBrowserNotOpened = "The browser could not open Kite login.";
inline constexpr std::string_view kKiteRefusedLogin = "Kite refused the login.";

inline constexpr std::string_view kKitePageHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
// 128 bytes with the head.
inline constexpr std::string_view kKiteWaitingBody = "<html><body><p>Waiting for the Kite redirect...</p></body></html>";
// 250 bytes with the head.
inline constexpr std::string_view kKiteConnectedBody =
    "                    <html><body style='font-family:sans-serif;display:grid;place-items:center;height:92vh'>"
    "                    <p>Connected &mdash; return to Tarn Agent.</p></body></html>";
// 213 bytes with the head.
inline constexpr std::string_view kKiteFailedBody =
    "<html><body style='font-family:sans-serif;display:grid;place-items:center;height:92vh'><p>Login failed "
    "&mdash; return to Tarn Agent.</p></body></html>";

// How long the login waits for the browser, counted from opening it.
inline constexpr std::chrono::milliseconds kKiteRedirectWait = std::chrono::seconds(180);
// How often the cancel watch looks.
inline constexpr std::chrono::milliseconds kKiteCancelWatchTurn = std::chrono::milliseconds(100);

// "Port {port} is already in use, so the redirect cannot be caught. ..."
std::string kite_port_in_use_text(std::uint16_t port);
// "The browser never came back. Check that the Redirect URL registered at
// {console host} is exactly http://127.0.0.1:5310/kite" (no final period).
std::string kite_browser_never_came_back_text(std::string_view console_host);

// The login page address: {login page}?v=3&api_key={key}&redirect_params=
// {"state=" + state}, both values percent-encoded.
std::string kite_login_address(std::string_view login_page, std::string_view api_key, std::string_view state);

// Walks the "state" pairs of a query: each call answers the value of the
// next pair named exactly "state" after the last one it answered, none when
// the pairs run out.
class StateParameters {
 public:
  explicit StateParameters(const url::FormPairs& pairs) : pairs_(pairs) {}
  std::optional<std::string> next_state_parameter();

 private:
  const url::FormPairs& pairs_;
  std::size_t next_ = 0;
};

// How one request on the listener was judged.
struct KiteRedirectToken {
  std::string request_token;
};
struct KiteRedirectFailure {
  std::string sentence;
};
struct NotALoginAnswer {};
using KiteRedirect = std::variant<NotALoginAnswer, KiteRedirectToken, KiteRedirectFailure>;

// A request line (its line end allowed) is a login answer only when it is a
// GET of "/kite?..." on the loopback origin whose query holds exactly one
// "state", equal to `state`; then, the first of each name counting, a
// non-empty request_token, else a non-empty message (a failure with it),
// else status "error" (kKiteRefusedLogin).
KiteRedirect judge_kite_redirect(std::string_view request_line, std::string_view state);

// What the tests scale; the command uses the defaults.
struct KiteLoginTiming {
  std::chrono::steady_clock::duration wait = kKiteRedirectWait;
  std::chrono::steady_clock::duration watch_turn = kKiteCancelWatchTurn;
};

// kite_login_start {expectedUserId?, requestId} (async): the saved session
// {"user_id", "expires_display", "sync"}, or one sentence.
asio::awaitable<Answer> kite_login_start(CommandCall call);
asio::awaitable<Answer> kite_login_start_timed(CommandCall call, KiteLoginTiming timing);

}  // namespace tarn::app
