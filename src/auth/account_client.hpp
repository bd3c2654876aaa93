// The account server client that every account operation shares: where the
// server is, the one JSON POST that carries sign-ins, session checks,
// logouts and deletions, and the logout itself. It interprets no answer
// beyond the logout's; each caller reads the status and body it gets.
//
// Every request is a fresh transfer of the net layer with a total time-out of
// 15 s (body included), no redirects followed, the system's root
// certificates and the library's proxy defaults. Nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kAccountUnreachable = "The account server could not be reached.";
inline constexpr std::string_view kAccountUnreadable = "The account server returned an unreadable response.";

// "The account server returned HTTP {status}."
std::string account_http_status_text(std::uint16_t status);

// The override when one was set, else the base fixed into this build.
std::string account_api_base();

// The only way to point this process at another account server. The
// acceptance runner sets it once, before its checks, to its own loopback
// server ("http://127.0.0.1:{port}"); in-process tests call it likewise.
// Nothing reads it from the environment or the command line, and nothing
// clears it. Any thread.
void set_account_api_base_override(std::string base);

// Ends every account request in flight and every later one: their transfers
// stop at the next look at the abort flag and answer kAccountUnreachable. The
// final exit calls it, so an answer nobody waits for any more does not hold
// the process's clean-up. Once raised it stays raised. Any thread.
void abandon_account_requests();

// The request settings of every account call to `url` with `json_body`.
net::HttpRequest build_account_request(std::string url, std::string json_body);

struct AccountReply {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the body could not be read or is not JSON
};

// POSTs `body` as JSON to the base followed by `path`. Any failure to get a
// status (no connection, TLS, the time-out, an unusable address) answers
// kAccountUnreachable; a transfer that could not even be prepared answers
// the client library's own text. A status whose body could not be read whole
// is answered with a null body.
asio::awaitable<Result<AccountReply>> post_account_json(std::string path, nlohmann::json body);

// A member of an object answer, only when it is a text (the empty one
// included); none for any other body or member type.
std::optional<std::string> reply_text(const nlohmann::json& body, const char* name);

// The same with the body already written as JSON text, for a body whose
// members keep a declared order.
asio::awaitable<Result<AccountReply>> post_account_json_text(std::string path, std::string json_text);

// "/v1/auth/logout" with {"token"}: only 204 revokes. Any other status, 200
// included, answers account_http_status_text; a failed request its text.
asio::awaitable<Status> logout_session(std::string token);

}  // namespace tarn::auth
