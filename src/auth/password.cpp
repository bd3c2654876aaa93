/*
 * Forwards e-mail account requests to the account server and turns its reply into a PasswordAnswer
 * or a failure text. account_password_request takes the account-operation lock, refuses unknown
 * intents and, for "signin", runs the sign-in gate off the event loop. It then posts the JSON body
 * and maps 202 to "check_email", and a 200 carrying a token to a session installed through
 * store_new_session under sign_in_lock. write_password_answer serialises the answer for the
 * interface.
 */
#include "auth/password.hpp"

#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "auth/account_client.hpp"
#include "auth/gate.hpp"
#include "auth/new_session.hpp"
#include "auth/sign_in.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kPasswordPath = "/v1/auth/password";
constexpr std::array<std::string_view, 4> kIntents = {"signin", "signup", "resend", "reset"};

bool known_intent(std::string_view intent) {
  for (std::string_view known : kIntents) {
    if (intent == known) return true;
  }
  return false;
}

}  // namespace

std::string write_password_answer(const PasswordAnswer& answer) {
  nlohmann::ordered_json out;
  out["status"] = answer.status;
  out["message"] = answer.message;
  return out.dump();
}

asio::awaitable<Result<PasswordAnswer>> account_password_request(SessionContext& session,
                                                                 std::filesystem::path data_dir, std::string intent,
                                                                 std::string email, std::string password) {
  // The guard lives until the coroutine returns, so the gate, request and storing all run under
  // it; it is taken before sign_in_lock, as session.hpp orders.
  auto account = co_await session.account_operation.lock();
  if (!known_intent(intent)) co_return fail(std::string(kUnknownAccountRequest));
  if (intent == "signin") {
    // The gate blocks on the vault and disk, so it runs through run_blocking; data_dir is captured
    // by copy because it is moved into store_new_session later.
    auto check = [&session, data_dir] { return ensure_sign_in_allowed(session, data_dir); };
    auto run = async::run_blocking(std::move(check));
    auto checked = co_await std::move(run);
    // No result from the blocking run is answered as kAccountCheckStopped, not as allowed.
    if (!checked) co_return fail(std::string(kAccountCheckStopped));
    if (*checked) co_return fail(std::move(**checked));
  }

  // A generic object sorts its members: "email", "intent", "password".
  nlohmann::json body = {{"email", std::move(email)}, {"intent", std::move(intent)}, {"password", std::move(password)}};
  auto post = post_account_json(std::string(kPasswordPath), std::move(body));
  auto reply = co_await std::move(post);
  if (!reply) co_return fail(std::move(reply).error());

  // An absent "message" reads as "", so a 202 then answers an empty message and other statuses
  // fall back to the HTTP text.
  const std::string message = reply_text(reply->body, "message").value_or("");
  if (reply->status == 202) co_return PasswordAnswer{"check_email", message};
  if (reply->status != 200) {
    if (!message.empty()) co_return fail(message);
    co_return fail(account_http_status_text(reply->status));
  }

  auto token = reply_text(reply->body, "token");
  // Without a usable token nothing is stored.
  if (!token || token->empty()) co_return fail(std::string(kAccountUnreadable));
  std::optional<std::string> account_email = reply_text(reply->body, "email");
  // An empty "email" becomes none instead of being passed on as a present address.
  if (account_email && account_email->empty()) account_email.reset();
  auto sign_in = co_await session.sign_in_lock.lock();
  auto store = store_new_session(session, std::move(data_dir), std::move(*token), std::move(account_email), "email");
  if (auto failed = co_await std::move(store)) co_return fail(std::move(*failed));
  co_return PasswordAnswer{"signed_in", ""};
}

}  // namespace tarn::auth
