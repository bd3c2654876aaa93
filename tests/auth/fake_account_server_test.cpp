// The fake account server's own behaviour that later sign-in tests lean on:
// the PKCE and nonce checks, the device flow's state machine and the one
// account's life (voice tokens, deletion), reached through the real client.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "speech_linux/voice_live.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;

using FakeServer = AccountFixture;

// Posts a JSON body to a path of the fake account server through the real client. test::on_shell
// runs the call, and the reply or its error is returned.
Result<AccountReply> post(std::string path, json body) { return test::on_shell(post_account_json(std::move(path), std::move(body))); }

TEST(FakeServerChecks, PkceAndNonceDigests) {
  // Digests computed independently (Python's hashlib).
  EXPECT_TRUE(test::pkce_matches("dBjftJeZ4CK-mB1u-8L9nDBnbLgfmvuy8ofsTjobTnI", "xr95qh5CVMGWh4xRSz3LUzRpl79KY1gYjvAHaFDTCvQ"));
  // A verifier that does not match the challenge must fail, just as a nonce differing in its last
  // letter must fail below.
  EXPECT_FALSE(test::pkce_matches("another verifier", "xr95qh5CVMGWh4xRSz3LUzRpl79KY1gYjvAHaFDTCvQ"));
  EXPECT_TRUE(test::apple_nonce_matches("nonce-abc", "519d6dcd2eb87278bb61c6814cff01262b8c7e2d2c93124798ac89bcb3723a34"));
  EXPECT_FALSE(test::apple_nonce_matches("nonce-abd", "519d6dcd2eb87278bb61c6814cff01262b8c7e2d2c93124798ac89bcb3723a34"));
}

TEST_F(FakeServer, TheDeviceFlowAnswersTheAttemptsAddressAfterThePendingPollsAndTheExchangeChecksPkce) {
  test::FakeAccountServer::DeviceFlow flow;
  // With two pending polls, the first two polls answer 428 and the third answers 200.
  flow.pending_polls = 2;
  server_.set_device_flow(flow);
  const json start = {{"code_challenge", "xr95qh5CVMGWh4xRSz3LUzRpl79KY1gYjvAHaFDTCvQ"},
                      {"state", "st"},
                      {"nonce", "n"},
                      {"redirect_uri", "http://127.0.0.1:5000/callback"}};
  const auto started = post("/v1/auth/device/start", start);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(started->body.at("device_code"), flow.device_code);
  EXPECT_EQ(started->body.at("user_code"), flow.user_code);

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(post("/v1/auth/device/poll", {{"device_code", flow.device_code}})->status);
  EXPECT_EQ(statuses, (std::vector<int>{428, 428, 200}));
  const auto done = post("/v1/auth/device/poll", {{"device_code", flow.device_code}});
  // A poll after completion still answers with the address: the start's redirect_uri with the code
  // and the start's state "st" in its query.
  EXPECT_EQ(done->body.at("address"), "http://127.0.0.1:5000/callback?code=device-auth-code&state=st");
  // A device code the flow never issued answers 404.
  EXPECT_EQ(post("/v1/auth/device/poll", {{"device_code", "other"}})->status, 404);

  // The exchange is checked against the challenge from the start. A wrong verifier answers 400,
  // and the matching one answers 200 with a string token.
  EXPECT_EQ(post("/v1/auth/exchange", {{"code_verifier", "wrong"}})->status, 400);
  const auto exchanged = post("/v1/auth/exchange", {{"code_verifier", "dBjftJeZ4CK-mB1u-8L9nDBnbLgfmvuy8ofsTjobTnI"}});
  EXPECT_EQ(exchanged->status, 200);
  EXPECT_TRUE(exchanged->body.at("token").is_string());

  // Once a digest is expected, signin answers 200 only for the nonce that matches it. Any unknown
  // path answers 404.
  server_.expect_apple_nonce_digest("519d6dcd2eb87278bb61c6814cff01262b8c7e2d2c93124798ac89bcb3723a34");
  EXPECT_EQ(post("/v1/auth/signin", {{"nonce", "nonce-abd"}})->status, 400);
  EXPECT_EQ(post("/v1/auth/signin", {{"nonce", "nonce-abc"}})->status, 200);
  EXPECT_EQ(post("/v1/auth/unknown", json::object())->status, 404);
}

TEST_F(FakeServer, TheOneAccountGivesVoiceTokensTheHostAcceptsUntilItIsDeleted) {
  server_.accept_one_account("one@example.com", "pw");
  const json signin = {{"intent", "signin"}, {"email", "one@example.com"}, {"password", "pw"}};
  const json session = {{"token", "session-token-1"}};

  const auto first = post("/v1/voice/token", session);
  const auto second = post("/v1/voice/token", session);
  ASSERT_TRUE(first && second);
  const auto first_token = speech::voice_token_from(*first);
  const auto second_token = speech::voice_token_from(*second);
  ASSERT_TRUE(first_token && second_token);
  // The same session asked twice gets two different voice tokens.
  EXPECT_NE(*first_token, *second_token) << "each call gets its own token";
  // Without a session token in the body, both a voice-token request and a deletion answer 401.
  EXPECT_EQ(post("/v1/voice/token", json::object())->status, 401);
  EXPECT_EQ(post("/v1/auth/delete", json::object())->status, 401) << "no session, nothing deleted";
  EXPECT_EQ(post("/v1/auth/session", session)->status, 200);

  // Deletion answers 204. Afterwards every listed path answers 401 except logout, which still
  // answers 204.
  EXPECT_EQ(post("/v1/auth/delete", session)->status, 204);
  // Once deleted: (path, body, status).
  const std::vector<std::tuple<std::string, json, int>> after = {
      {"/v1/auth/session", session, 401},
      {"/v1/voice/token", session, 401},
      {"/v1/auth/password", signin, 401},
      {"/v1/auth/delete", session, 401},
      {"/v1/auth/logout", session, 204},
  };
  for (const auto& [path, body, status] : after) EXPECT_EQ(post(path, body)->status, status) << path;
}

}  // namespace
}  // namespace tarn::auth
