// What the rest of the host asks of the broker connections. The program runs
// with make_broker_services() (auth/broker_cleanup.hpp); tests may use a fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "secrets/broker_retirement.hpp"
#include "util/result.hpp"

namespace tarn::auth {

class BrokerServices : public secrets::BrokerRetirementPort {
 public:
  // Marks every running broker login as cancelled, so that each ends as
  // cancelled on its own; answers at once. Any thread.
  virtual void cancel_all_broker_logins() = 0;
};

// ---- the broker's own login page in the system browser ----
//
// A browser login sends the user to the broker's authorize page; the broker
// sends the browser back to a fixed loopback port with a one-time code and
// the state drawn for this login. The listener binds 127.0.0.1 only, answers
// only the one request that passes every check and closes every other one
// unanswered, so a stray local program can neither end the wait nor learn
// anything from it; another user's connections are not even read.

inline constexpr std::string_view kNoBrowserFlow = "This broker does not have a qualified browser flow.";
inline constexpr std::string_view kCredentialsIncomplete = "Developer app credentials are incomplete.";
inline constexpr std::string_view kInvalidAppField = "Invalid developer app field.";
inline constexpr std::string_view kBrokerAccountChanged = "Account changed. Start login again.";
inline constexpr std::string_view kBrokerLoginTimedOut = "Broker login timed out. Start the browser login again.";
inline constexpr std::string_view kCallbackPortInUse =
    "The broker callback port is in use. Close the other login attempt and try again.";

// The only answer a browser ever gets from the listener: 107 bytes, no outcome.
inline constexpr std::string_view kBrokerCallbackPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Return to Tarnagent to verify your account.";

// The longest developer-app field and callback code kept.
inline constexpr std::size_t kCredentialTextMaxBytes = 16'384;
inline constexpr std::size_t kCallbackCodeMaxBytes = 8'192;

inline constexpr std::chrono::milliseconds kBrokerCallbackWait = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds kBrokerCallbackTurn = std::chrono::milliseconds(250);

struct BrokerCallbackRoute {
  std::string broker_id;
  std::uint16_t port = 0;
  std::string path;            // the callback path on the loopback port
  std::string authorize_page;  // the broker's whole authorize address, without a query
  std::string code_name;       // the query parameter that carries the code
  std::string state;           // 64 lower-case hex digits, fresh for every route
  std::string redirect_uri;    // "http://127.0.0.1:{port}{path}"
};

// The route of "zerodha", "upstox" or "fyers" (compared byte for byte), with
// a new state; kNoBrowserFlow for any other id.
Result<BrokerCallbackRoute> broker_callback_route(std::string_view broker_id);

// The string under `key` of `object`, as a view into it: kCredentialsIncomplete
// when it is missing or not a string, kInvalidAppField when it is empty,
// longer than kCredentialTextMaxBytes or holds a control character.
Result<std::string_view> read_credential_text(const nlohmann::json& object, std::string_view key);

// The authorize page followed by "?" and the form-encoded pairs: Kite's v,
// api_key and redirect_params ("state=" and the state; Kite's app settings
// name the redirect address), the others' client_id, response_type,
// redirect_uri and state.
std::string broker_authorize_url(const BrokerCallbackRoute& route, std::string_view api_key);

// Binds and listens on 127.0.0.1:{port} (SO_REUSEADDR, so lingering closed
// connections do not block it; never SO_REUSEPORT, so a second listener is
// refused); kCallbackPortInUse on any failure.
Result<asio::ip::tcp::acceptor> bind_broker_callback(const asio::any_io_executor& executor, std::uint16_t port);

// What ends a wait early: the attempt's flag, then the account and cleanup
// generations read before the listener was bound.
struct BrokerCallbackWatch {
  std::shared_ptr<std::atomic<bool>> flag;  // the attempt's cancel flag
  const std::atomic<std::uint64_t>* account_generation = nullptr;  // outlives the wait
  std::uint64_t expected_account_generation = 0;
  std::uint64_t expected_cleanup_generation = 0;
  std::chrono::steady_clock::duration wait = kBrokerCallbackWait;
  std::chrono::steady_clock::duration turn = kBrokerCallbackTurn;
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(5);
};

// Serves `listener` (net/callback_listener.hpp: connections read side by
// side, another user's closed unread) and answers the code of the first
// request that passes every check of the route, after that browser got
// kBrokerCallbackPage; kBrokerAccountChanged when the watch fires (seen
// within one turn); kBrokerLoginTimedOut when `wait` has passed. Every other
// request is closed unanswered and the wait goes on. The listener is closed
// before this answers.
asio::awaitable<Result<std::string>> await_broker_callback(asio::ip::tcp::acceptor listener,
                                                           const BrokerCallbackRoute& route,
                                                           BrokerCallbackWatch watch);

// The code of a request line (its line feed and a carriage return before it
// allowed) that passes every check of the route; none otherwise.
std::optional<std::string> broker_callback_code(std::string_view request_line, const BrokerCallbackRoute& route);

// The broker's account id in a token answer: "/data/user_id" for zerodha,
// the top-level "user_id" for upstox; none for other brokers or when the
// member is not a string.
std::optional<std::string> broker_account_id(std::string_view broker_id, const nlohmann::json& answer);

// ---- the token exchange ----

inline constexpr std::string_view kExpectedAccountMissing = "Enter the expected broker account ID before opening login.";
inline constexpr std::string_view kExpectedAccountInvalid = "Enter a valid broker account ID.";
inline constexpr std::string_view kBrokerLoginNotOpened = "Could not open broker login.";
inline constexpr std::string_view kBrokerAuthNotOpened = "Could not open broker authentication.";
inline constexpr std::string_view kBrokerAuthUnreachable = "Broker authentication could not be reached.";
inline constexpr std::string_view kBrokerAuthRefusedStatus =
    "Broker login was refused. Check the developer app and callback.";
inline constexpr std::string_view kBrokerAuthUnreadable = "Could not read broker authentication.";
inline constexpr std::string_view kBrokerAuthInvalid = "Invalid broker authentication response.";
inline constexpr std::string_view kBrokerLoginRefused = "Broker login was refused.";
inline constexpr std::string_view kBrokerIdentityUnavailable = "Broker account identity is unavailable.";
inline constexpr std::string_view kBrokerConnectionChanged = "Account or broker connection changed.";
inline constexpr std::string_view kBrokerTokenOtherAccount =
    "This token belongs to a different account. Reconnect with the original broker account.";

inline constexpr std::size_t kExpectedAccountMaxBytes = 120;
inline constexpr std::uint64_t kBrokerAuthMaxBytes = 262'144;
inline constexpr std::chrono::milliseconds kBrokerAuthTimeout = std::chrono::seconds(25);

// Shows an address the host built in the user's browser; the program's side
// is app::open_in_browser, which applies no link policy.
using BrokerPageOpener = std::function<Status(std::string_view address)>;

struct BrokerBrowserLogin {
  std::string broker_id;
  std::optional<std::string> expected_account;
  std::shared_ptr<std::atomic<bool>> flag;  // the attempt's cancel flag
  // The signed-in account's generation; it outlives the login.
  std::shared_ptr<const std::atomic<std::uint64_t>> account_generation;
  BrokerPageOpener open;
  std::chrono::steady_clock::duration wait = kBrokerCallbackWait;
  std::chrono::steady_clock::duration turn = kBrokerCallbackTurn;
  std::chrono::milliseconds client_timeout = kBrokerAuthTimeout;
};

// The whole browser login: checks the expected account, binds the route's
// port, opens the authorize page, waits for the callback, trades the code for
// a token and proves that the token belongs to the expected account (the
// trimmed text, byte for byte). Answers the credentials to keep: zerodha
// {"api_key", "access_token"}, fyers {"app_id", "access_token"}, upstox
// {"access_token"}. A Zerodha token that must not be kept is revoked through
// discard_zerodha_token, whose sentence is the answer; other tokens are
// dropped. Undoing the attempt's begin is the caller's.
// `app` is the developer app: "api_key" (for Fyers the app id) and "api_secret".
asio::awaitable<Result<nlohmann::json>> broker_browser_login(BrokerBrowserLogin login, nlohmann::json app);

}  // namespace tarn::auth
