// kite_exchange: connecting Zerodha Kite with the request token the user
// copies from the browser's address bar after Kite's own login. The token is
// traded at Kite for the day's access token with the saved API key and
// secret, and the result ends in save_kite_session. The trade itself,
// exchange_kite_token, is shared with the browser login (kite_login.hpp).
//
// The request token is used once and never stored; the secret is read for
// the one request. Nothing is written before save_kite_session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "auth/broker_attempt.hpp"
#include "commands/kite/kite_session.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kKiteTokenWindowTitle = "Kite request token";
inline constexpr std::string_view kKiteTokenFieldLabel = "Request token from the browser address";
inline constexpr std::string_view kEnterRequestToken = "Enter the request token.";
inline constexpr std::string_view kPasteRequestTokenOnly =
    "Paste just the request_token= value from the browser address bar.";
inline constexpr std::string_view kSaveKiteApiKeyFirst =
    "Save your Zerodha API key before connecting (Settings \u203a Connections \u203a Broker).";
inline constexpr std::string_view kSaveKiteApiSecretFirst =
    "Save your Zerodha API secret before connecting (Settings \u203a Connections \u203a Broker).";
inline constexpr std::string_view kKiteAnswerUnreadable = "Kite returned an unreadable response.";

// The longest request token, in bytes.
inline constexpr std::size_t kRequestTokenMaxBytes = 128;
// The largest session-token answer read; one byte more is unreadable.
inline constexpr std::size_t kKiteSessionAnswerMaxBytes = 262'144;

// "Kite returned HTTP {status}"
std::string kite_http_status_text(int status);

// The token without white space at both ends when what is left is 1 to 128
// bytes of A-Z, a-z, 0-9, "_" and "-"; kPasteRequestTokenOnly otherwise.
Result<std::string> read_request_token(std::string_view pasted);

struct KiteAppKeys {
  std::string api_key;
  std::string api_secret;
};

// The saved key (kSaveKiteApiKeyFirst when none or empty), then the saved
// secret (kSaveKiteApiSecretFirst when none; an empty one passes). A vault
// failure answers its shown text. Blocking vault reads.
Result<KiteAppKeys> read_saved_kite_keys();

struct KiteExchange {
  KiteAppKeys keys;
  std::string request_token;
  auth::CancelFlag attempt;
  std::uint64_t account_generation = 0;  // noted before the exchange
  std::uint64_t cleanup_generation = 0;  // zerodha_cleanup_generation, noted then
  std::string expected_user_id;          // resolve_expected_zerodha_id's answer
};

// The attempt looked at, the gate, both generations (kKiteAccountChanged),
// the Zerodha retirement; then POST {Kite API}/session/token with
// "X-Kite-Version: 3" and the form pairs api_key, request_token, checksum
// (lower-case hex SHA-256 of key, token and secret joined). A 200 whose
// "status" is "success" with "data" goes to save_kite_session (the stored
// secret stays as it is); otherwise Kite's "message", else
// kite_http_status_text. No answer: "Could not reach Kite: …"; an answer
// that cannot be read whole within kKiteSessionAnswerMaxBytes or is not the
// expected JSON: kKiteAnswerUnreadable.
asio::awaitable<Result<KiteSessionSaved>> exchange_kite_token(shell::App app, KiteExchange exchange);

// What an exchange needs besides the request token (left empty), noted in
// this order: the Zerodha cleanup generation, the account the login must
// prove (resolve_expected_zerodha_id), the account generation, the saved
// keys. The first failure answers. Blocking vault reads.
Result<KiteExchange> prepare_kite_exchange(const shell::App& app, const auth::CancelFlag& attempt,
                                           std::optional<std::string_view> expected);

// The saved session as the command answers it, members in their order.
Answer answer_kite_session_saved(const CommandCall& call, const KiteSessionSaved& saved);

// kite_exchange {expectedUserId?, requestId} (async): the saved session
// {"user_id", "expires_display", "sync"}; null when the window was dismissed
// or the attempt cancelled while it was open; otherwise one sentence.
asio::awaitable<Answer> kite_exchange(CommandCall call);

}  // namespace tarn::app
