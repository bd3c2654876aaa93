// E-mail account requests: sign in with e-mail and password, create an
// account, send the confirmation mail again, reset a password. The host
// judges neither the address nor the password; it forwards them to the
// account server and, when the answer carries a session, installs it under
// the provider "email". No events, no log lines, nothing of the password
// kept after the answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/session.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kUnknownAccountRequest = "Unknown account request.";

// The answer on success: status "check_email" or "signed_in".
struct PasswordAnswer {
  std::string status;
  std::string message;
  bool operator==(const PasswordAnswer&) const = default;
};

// {"status", "message"} in this order, as JSON text.
std::string write_password_answer(const PasswordAnswer& answer);

// Holds the account-operation lock throughout. `intent` is compared byte for
// byte with "signin" (which first runs ensure_sign_in_allowed), "signup",
// "resend" and "reset"; anything else is refused before any request. 202
// answers "check_email" with the server's message; 200 with a non-empty
// "token" text installs the session under `sign_in_lock` (a 200 message is
// never shown); any other status answers the server's non-empty "message"
// word for word, else "The account server returned HTTP {}.".
asio::awaitable<Result<PasswordAnswer>> account_password_request(SessionContext& session,
                                                                 std::filesystem::path data_dir, std::string intent,
                                                                 std::string email, std::string password);

}  // namespace tarn::auth
