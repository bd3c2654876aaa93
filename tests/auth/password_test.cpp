// The password sign-in against the fake account server: intents, the request
// body, each kind of answer and what is stored after it.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "auth/password.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;
using test::AccountAnswer;

class Password : public AccountFixture {
 protected:
  // The Result is false on failure, and error() then holds the sentence for the user.
  Result<PasswordAnswer> request(std::string intent, std::string email = "a@b.c", std::string password = "pw") {
    return test::on_shell(
        account_password_request(session(), data_, std::move(intent), std::move(email), std::move(password)));
  }
};

// Intents must match exactly. Changed case, a leading or trailing space, the empty string and an
// unknown word all get the same answer, with no request sent and account_operation left unlocked.
TEST_F(Password, IntentsAreExactBytesAndAnUnknownOneSendsNothing) {
  for (const std::string intent : {"SignIn", " signin", "signin ", "SIGNUP", "", "login"}) {
    const auto answer = request(intent);
    ASSERT_FALSE(answer) << "[" << intent << "]";
    EXPECT_EQ(answer.error(), "Unknown account request.") << "[" << intent << "]";
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(session().account_operation.is_locked());
}

// E-mail and password are sent exactly as given, spaces and case kept; only the quote and the
// backslash are escaped by JSON. The raw body shows the keys in alphabetical order.
TEST_F(Password, TheBodyCarriesTheThreeArgumentsUnchanged) {
  // An empty 202 body is enough for the request to succeed.
  server_.script("/v1/auth/password", AccountAnswer::json(202, json::object()));
  ASSERT_TRUE(request("resend", " A@B.c ", "  p\"w\\  "));
  const auto sent = server_.requests_to("/v1/auth/password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_body, R"({"email":" A@B.c ","intent":"resend","password":"  p\"w\\  "})");
  EXPECT_EQ(sent[0].content_type, "application/json");
}

// A 202 gives check_email, with the message only when it is a string. A 200 gives signed_in with
// an empty message even if the server sent one, and stores the token and e-mail under provider
// "email". The token must be a non-empty string or the answer is unreadable. An error shows the
// server's non-empty message, otherwise its HTTP status.
TEST_F(Password, AnswersTable) {
  const std::string unreadable = "The account server returned an unreadable response.";
  struct Row {
    std::string name;
    std::string intent;
    AccountAnswer answer;
    std::optional<PasswordAnswer> success;
    std::string failure;  // when not a success
    std::optional<std::string> stored_token;
    // Rows without a stored e-mail expect the empty string.
    std::string stored_email = "";
  };
  const std::vector<Row> rows = {
      {"202 without a message", "signup", AccountAnswer::json(202, json::object()), PasswordAnswer{"check_email", ""}, "",
       std::nullopt},
      {"202 with a message", "reset", AccountAnswer::json(202, {{"message", "Mail sent."}}),
       PasswordAnswer{"check_email", "Mail sent."}, "", std::nullopt},
      {"202 with a numeric message", "resend", AccountAnswer::json(202, {{"message", 5}}),
       PasswordAnswer{"check_email", ""}, "", std::nullopt},
      {"200 with a token and an e-mail", "signin",
       AccountAnswer::json(200, {{"token", "t1"}, {"email", "a@b.c"}, {"message", "Welcome!"}}),
       PasswordAnswer{"signed_in", ""}, "", "t1", "a@b.c"},
      {"signup answered 200 with a token", "signup", AccountAnswer::json(200, {{"token", "t2"}, {"email", "n@b.c"}}),
       PasswordAnswer{"signed_in", ""}, "", "t2", "n@b.c"},
      {"200 without an e-mail", "signin", AccountAnswer::json(200, {{"token", "t3"}}), PasswordAnswer{"signed_in", ""},
       "", "t3", ""},
      {"200 with an empty token", "signin", AccountAnswer::json(200, {{"token", ""}, {"email", "a@b.c"}}),
       std::nullopt, unreadable, std::nullopt},
      {"200 with a numeric token", "signin", AccountAnswer::json(200, {{"token", 12345}}), std::nullopt, unreadable,
       std::nullopt},
      {"200 that is not JSON", "signin", AccountAnswer::text(200, "<html/>"), std::nullopt, unreadable, std::nullopt},
      {"401 with a message", "signin", AccountAnswer::json(401, {{"message", "Wrong password <b>!</b>"}}),
       std::nullopt, "Wrong password <b>!</b>", std::nullopt},
      {"401 with an empty message", "signin", AccountAnswer::json(401, {{"message", ""}}), std::nullopt,
       "The account server returned HTTP 401.", std::nullopt},
      {"500 with an empty body", "signin", AccountAnswer::text(500, ""), std::nullopt,
       "The account server returned HTTP 500.", std::nullopt},
      {"a closed connection", "signin", AccountAnswer::close(), std::nullopt,
       "The account server could not be reached.", std::nullopt},
  };
  // A fresh backend per row, so a token stored by one row cannot satisfy the next row's check.
  for (const Row& row : rows) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    server_.script("/v1/auth/password", row.answer);
    const auto answer = request(row.intent);
    if (row.success) {
      ASSERT_TRUE(answer) << row.name << ": " << answer.error();
      EXPECT_EQ(*answer, *row.success) << row.name;
    } else {
      ASSERT_FALSE(answer) << row.name;
      EXPECT_EQ(answer.error(), row.failure) << row.name;
    }
    // A failed answer stores no session token.
    const auto entries = vault();
    if (row.stored_token) {
      EXPECT_EQ(entries.at(app("AUTH_SESSION_TOKEN")), *row.stored_token) << row.name;
      EXPECT_EQ(entries.at(app("AUTH_EMAIL")), row.stored_email) << row.name;
      EXPECT_EQ(entries.at(app("AUTH_PROVIDER")), "email") << row.name;
    } else {
      EXPECT_FALSE(entries.contains(app("AUTH_SESSION_TOKEN"))) << row.name;
    }
    // Both locks are released after every answer, failures included.
    EXPECT_FALSE(session().account_operation.is_locked()) << row.name;
    EXPECT_FALSE(session().sign_in_lock.is_locked()) << row.name;
  }
  // Exactly one request per row, so no row was skipped or retried.
  EXPECT_EQ(server_.requests_to("/v1/auth/password").size(), rows.size());
}

// Even a marker that holds only "x" refuses signin locally, before any request. Signup still
// reaches the server, and the session store then refuses it without storing the token.
TEST_F(Password, APendingSignOutRefusesSignInBeforeAnyRequestButNotSignUp) {
  tarn::testing::write_text(pending_marker(), "x");
  const auto signin = request("signin");
  ASSERT_FALSE(signin);
  EXPECT_EQ(signin.error(), signout_sentence());
  EXPECT_TRUE(server_.requests().empty());

  // The other intents ask the server first; the session store then refuses.
  server_.script("/v1/auth/password", AccountAnswer::json(200, {{"token", "t"}}));
  const auto signup = request("signup");
  ASSERT_FALSE(signup);
  EXPECT_EQ(signup.error(), signout_sentence());
  EXPECT_EQ(server_.requests_to("/v1/auth/password").size(), 1u);
  EXPECT_FALSE(vault().contains(app("AUTH_SESSION_TOKEN")));
}

// Status is written before message, and quotes in the message are escaped.
TEST_F(Password, TheAnswerKeepsItsMemberOrder) {
  EXPECT_EQ(write_password_answer({"signed_in", ""}), R"({"status":"signed_in","message":""})");
  EXPECT_EQ(write_password_answer({"check_email", "Check \"mail\"."}),
            R"({"status":"check_email","message":"Check \"mail\"."})");
}

}  // namespace
}  // namespace tarn::auth
