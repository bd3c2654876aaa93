// The account server client against the fake account server: what the
// callers get for each kind of answer, the logout's one success, the base and
// its override, and a TLS server that the system roots do not trust.
#include <gtest/gtest.h>

#include <chrono>

#include "account_fixture.hpp"
#include "app/build_config.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;

using ClientTest = AccountFixture;

// Runs post_account_json to completion on the shell runtime and returns its result to the test
// thread.
Result<AccountReply> post(std::string path, json body) { return test::on_shell(post_account_json(std::move(path), std::move(body))); }

TEST(AccountBase, TheBuiltInBaseIsHttpsWithoutATrailingSlashUntilTheOverrideIsSet) {
  EXPECT_EQ(account_api_base(), app::build_config::kAccountApiBase);
  EXPECT_EQ(account_api_base().rfind("https://", 0), 0u) << account_api_base();
  EXPECT_NE(account_api_base().back(), '/');
  set_account_api_base_override("http://127.0.0.1:9");
  EXPECT_EQ(account_api_base(), "http://127.0.0.1:9");
}

TEST_F(ClientTest, AnswersTable) {
  struct Row {
    std::string name;
    AccountAnswer answer;
    std::uint16_t status;
    json body;
  };
  const std::vector<Row> rows = {
      {"204 with an empty body", AccountAnswer::text(204, ""), 204, nullptr},
      {"200 with JSON", AccountAnswer::json(200, {{"token", "t"}, {"n", 1}}), 200, {{"token", "t"}, {"n", 1}}},
      {"200 with HTML", AccountAnswer::text(200, "<html>hi</html>", {{"Content-Type", "text/html"}}), 200, nullptr},
      {"302 with a Location", AccountAnswer::text(302, R"({"moved":true})", {{"Location", "https://example.com/x"}}),
       302, {{"moved", true}}},
      {"401 with a message", AccountAnswer::json(401, {{"message", "No."}}), 401, {{"message", "No."}}},
      {"a member named twice", AccountAnswer::text(200, R"({"token":"a","token":"b"})"), 200, nullptr},
  };
  for (const Row& row : rows) {
    // Each row scripts its answer for the same path. Counting requests before the call lets each
    // row check that exactly one new request arrived.
    server_.script("/v1/auth/thing", row.answer);
    const std::size_t before = server_.requests().size();
    const auto reply = post("/v1/auth/thing", {{"b", 2}, {"a", "x"}});
    ASSERT_TRUE(reply) << row.name << ": " << reply.error();
    EXPECT_EQ(reply->status, row.status) << row.name;
    EXPECT_EQ(reply->body, row.body) << row.name;
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 1) << row.name << ": exactly one request, no redirect followed";
    EXPECT_EQ(seen.back().method, "POST") << row.name;
    EXPECT_EQ(seen.back().path, "/v1/auth/thing") << row.name;
    EXPECT_EQ(seen.back().content_type, "application/json") << row.name;
    // The body was built as {"b":2,"a":"x"}, but nlohmann's default object keeps keys sorted, so
    // it is sent as {"a":"x","b":2}.
    EXPECT_EQ(seen.back().raw_body, R"({"a":"x","b":2})") << row.name;
  }
}

TEST_F(ClientTest, NoStatusMeansTheServerCouldNotBeReached) {
  // The fake closes the connection without answering, so there is no status at all.
  server_.script("/v1/auth/thing", AccountAnswer::close());
  const auto closed = post("/v1/auth/thing", json::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "The account server could not be reached.") << "closed without an answer";

  std::string nobody;
  {
    // The server lives only inside this block, so its base points at a port that should have
    // nothing listening once the block ends, and the request below is refused.
    test::FakeAccountServer gone;
    nobody = gone.base();
  }
  set_account_api_base_override(nobody);
  const auto refused = post("/v1/auth/session", {{"token", "t"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The account server could not be reached.") << "connection refused";

  // A base that does not parse gets the same message as a refused connection or a closed one.
  set_account_api_base_override("not a base");
  const auto unparsable = post("/v1/auth/session", {{"token", "t"}});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), "The account server could not be reached.") << "an address that does not parse";
}

TEST_F(ClientTest, AnUntrustedCertificateIsNotReachedAndVerificationStaysOn) {
  // The TLS server uses test certificates that the system roots do not trust.
  test::FakeAccountServer tls(test::make_test_certificates());
  set_account_api_base_override(tls.base());
  ASSERT_EQ(tls.base().rfind("https://127.0.0.1:", 0), 0u);
  const auto reply = post("/v1/auth/session", {{"token", "secret-token"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The account server could not be reached.");
  // One connection but no request means the handshake failed before any body, token included, was
  // sent.
  EXPECT_EQ(tls.connections(), 1) << "the handshake was tried";
  EXPECT_TRUE(tls.requests().empty()) << "the token left over an untrusted connection";
}

TEST_F(ClientTest, AServerThatNeverAnswersIsGivenUpAfterFifteenSeconds) {
  server_.script("/v1/auth/session", AccountAnswer::hang());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = post("/v1/auth/session", {{"token", "t"}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The account server could not be reached.");
  // The 14.9 s lower bound leaves timer slack under the 15 s limit. The 20 s upper bound shows the
  // client gave up rather than waiting on.
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 20s);
}

TEST_F(ClientTest, OnlyA204RevokesTheSession) {
  struct Row {
    std::string name;
    std::optional<AccountAnswer> answer;  // none: the fake's own (204 for any token)
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"the fake's idempotent logout", std::nullopt, std::nullopt},
      {"204 with a body", AccountAnswer::text(204, ""), std::nullopt},
      {"200", AccountAnswer::json(200, {{"ok", true}}), "The account server returned HTTP 200."},
      {"202", AccountAnswer::json(202, json::object()), "The account server returned HTTP 202."},
      {"401", AccountAnswer::json(401, {{"message", "expired"}}), "The account server returned HTTP 401."},
      {"500", AccountAnswer::text(500, ""), "The account server returned HTTP 500."},
      {"closed", AccountAnswer::close(), "The account server could not be reached."},
  };
  for (const Row& row : rows) {
    // The unscripted row comes first, before any answer has been scripted for this path, so it
    // gets the fake's own 204.
    if (row.answer) server_.script("/v1/auth/logout", *row.answer);
    const Status done = test::on_shell(logout_session("tok-" + row.name));
    // Success is expected only where no error is listed, that is, only for the 204 rows.
    EXPECT_EQ(done.ok(), !row.error) << row.name;
    if (row.error && !done) {
      EXPECT_EQ(done.error(), *row.error) << row.name;
    }
    const auto sent = server_.requests_to("/v1/auth/logout");
    ASSERT_FALSE(sent.empty()) << row.name;
    // Each row's token is "tok-" plus its name, so the last request must carry this row's token
    // and nothing else in its body.
    EXPECT_EQ(sent.back().body, json({{"token", "tok-" + row.name}})) << row.name;
  }
}

}  // namespace
}  // namespace tarn::auth
