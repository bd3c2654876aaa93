// The broker browser login end to end: a fake browser that follows the
// authorize address to the real callback port, the broker fake as the
// brokers' token and profile services, and the Zerodha token that must not
// be kept going back to the fake Kite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "auth/brokers.hpp"
#include "fake_browser.hpp"
#include "support/run_task.hpp"
#include "url/encoding.hpp"
#include "zerodha_fixture.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;
using test::BrokerAnswer;
using test::on_shell;

// The broker service routes each broker's token exchange goes to, as scripted below.
const std::string kKiteTokenPath = "/session/token";
const std::string kUpstoxTokenPath = "/v2/login/authorization/token";
const std::string kFyersTokenPath = "/api/v3/validate-authcode";
// Only the fyers login reads this profile route, to learn the account its token belongs to.
const std::string kFyersProfilePath = "/api/v3/profile";

using test::FakeBrowser;

// The base fixture supplies broker_, the broker service that records every request it gets.
class BrokerExchange : public test::ZerodhaWorld {
 protected:
  void SetUp() override {
    ZerodhaWorld::SetUp();
    // The account generation and the cancel flag are shared with each login; ZerodhaToken's
    // cancellation test raises flag_ from another thread.
    account_ = std::make_shared<std::atomic<std::uint64_t>>(11);
    flag_ = std::make_shared<std::atomic<bool>>(false);
  }

  // Builds one browser login: the opener hands the authorize address to the fake browser, which
  // drives the callback; wait bounds the wait for that callback; on_shell runs the task on the
  // shell runtime and returns its result.
  Result<json> login(const std::string& broker, const json& app, std::optional<std::string> expected,
                     FakeBrowser& browser) {
    BrokerBrowserLogin input;
    input.broker_id = broker;
    input.expected_account = std::move(expected);
    input.flag = flag_;
    input.account_generation = account_;
    input.open = browser.opener();
    input.wait = std::chrono::seconds(30);
    return on_shell(broker_browser_login(std::move(input), app));
  }

  // Keeps the recorded requests with this method and path; the path carries no query, so the
  // revocation DELETE is matched even though its target holds the token.
  std::vector<test::SeenRequest> seen(const std::string& method, const std::string& path) const {
    std::vector<test::SeenRequest> found;
    for (const auto& request : broker_.requests()) {
      if (request.method == method && request.path == path) found.push_back(request);
    }
    return found;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> account_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The developer app each broker's login is given; the exchange bodies below show where each part
// travels.
const json kKiteApp = {{"api_key", "kite-key"}, {"api_secret", "kite-secret"}};
const json kUpstoxApp = {{"api_key", "up-client"}, {"api_secret", "up-secret"}};
const json kFyersApp = {{"api_key", "APP-100"}, {"api_secret", "fy-secret"}};

// A successful Kite session answer naming `user`; the token is always kite-token.
std::string kite_answer(const std::string& user) {
  return json{{"status", "success"}, {"data", {{"user_id", user}, {"access_token", "kite-token"}}}}.dump();
}

// For each broker the token answer is scripted, a login runs with ZR1 expected, and the test
// checks the credentials built, the callback page shown, and the one token request's target,
// headers and body pairs in order.
TEST_F(BrokerExchange, EachBrokerGetsItsTokenRequestAndAnswersTheBuiltCredentials) {
  struct Row {
    std::string broker;
    json app;
    std::string path;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> headers;  // that must be present
    url::FormPairs pairs;                                      // the body's, in order
    json credentials;
  };
  const std::vector<Row> rows = {
      {"zerodha", kKiteApp, kKiteTokenPath, kite_answer("ZR1"), {{"X-Kite-Version", "3"}},
       {{"api_key", "kite-key"},
        {"request_token", "req-tok-1"},
        {"checksum", "d63d684f09d9b1836c505a3bc42448728da18fa864ff6bccd66b9c152b3f1cad"}},
       {{"api_key", "kite-key"}, {"access_token", "kite-token"}}},
      {"upstox", kUpstoxApp, kUpstoxTokenPath, json{{"access_token", "up-token"}, {"user_id", "ZR1"}}.dump(), {},
       {{"client_id", "up-client"},
        {"client_secret", "up-secret"},
        {"code", "req-tok-1"},
        {"redirect_uri", "http://127.0.0.1:5311/broker/upstox"},
        {"grant_type", "authorization_code"}},
       {{"access_token", "up-token"}}},
      {"fyers", kFyersApp, kFyersTokenPath, json{{"s", "ok"}, {"access_token", "fy-token"}}.dump(), {},
       {{"grant_type", "authorization_code"},
        {"appIdHash", "974efcda15a81643b08902673ac99a791c65ebf7cff0da6b0ff5183ab4729dae"},
        {"code", "req-tok-1"}},
       {{"app_id", "APP-100"}, {"access_token", "fy-token"}}},
  };
  // The profile names ZR1, so the fyers login's proof of account matches; other brokers never
  // request it.
  broker_.script("GET", kFyersProfilePath, BrokerAnswer{200, R"({"s":"ok","data":{"fy_id":"ZR1"}})"});
  for (const Row& row : rows) {
    // The browser returns req-tok-1, which reaches the exchange as request_token for zerodha and
    // as code for the other two, as the rows' pairs show.
    broker_.script("POST", row.path, BrokerAnswer{200, row.answer});
    FakeBrowser browser("req-tok-1");
    const auto credentials = login(row.broker, row.app, "ZR1", browser);
    ASSERT_TRUE(credentials.ok()) << row.broker << ": " << credentials.error();
    EXPECT_EQ(*credentials, row.credentials) << row.broker;
    // The browser saw one page, the callback page, and nothing more.
    EXPECT_EQ(browser.pages(), std::vector<std::string>{std::string(kBrokerCallbackPage)}) << row.broker;

    const auto posts = seen("POST", row.path);
    // One token exchange per login; a retry would make the count 2.
    ASSERT_EQ(posts.size(), 1u) << row.broker;
    EXPECT_EQ(posts[0].target, row.path) << row.broker;
    for (const auto& [name, value] : row.headers) EXPECT_EQ(posts[0].header(name), value) << row.broker << " " << name;
    if (row.broker == "fyers") {
      // The fyers exchange is a JSON body; ordered_json keeps the members in the order sent so the
      // pair list can be compared in order.
      const nlohmann::ordered_json body = nlohmann::ordered_json::parse(posts[0].body);  // keeps member order
      url::FormPairs pairs;
      for (const auto& [name, value] : body.items()) pairs.emplace_back(name, value.get<std::string>());
      EXPECT_EQ(pairs, row.pairs) << row.broker;
      const auto profiles = seen("GET", kFyersProfilePath);
      ASSERT_EQ(profiles.size(), 1u);
      // The profile request authenticates with the app id and the token joined by a colon.
      EXPECT_EQ(profiles[0].header("Authorization"), "APP-100:fy-token");
    } else {
      // The other two brokers send form-encoded bodies; only zerodha may carry X-Kite-Version.
      EXPECT_EQ(url::form_urlencoded_parse(posts[0].body), row.pairs) << row.broker;
      EXPECT_FALSE(posts[0].header("X-Kite-Version").has_value() && row.broker != "zerodha") << row.broker;
    }
  }
}

TEST_F(BrokerExchange, TokenAnswerTable) {
  // Builds a body of exactly `size` bytes: the prefix, `size - prefix - 2` fill bytes, then the
  // two closing bytes; for 262,144 the result is 262,144 bytes long.
  const auto padded = [](std::size_t size) {
    std::string body = R"({"access_token":"up-token","user_id":"UP1","pad":")";
    body += std::string(size - body.size() - 2, 'p') + "\"}";
    return body;
  };
  struct Row {
    std::string name;
    std::string broker;
    bool down;
    BrokerAnswer answer;
    // An empty error means the row's answer must be accepted as {"access_token":"up-token"}.
    std::optional<std::string_view> error;  // none: accepted
  };
  // The limit sits between 262,144 bytes, accepted, and 262,145, refused as invalid; a 401 is
  // refused by its status whatever its body; a Kite success without data cannot name the account.
  const std::vector<Row> rows = {
      {"fake closed", "upstox", true, {}, kBrokerAuthUnreachable},
      {"kite status error", "zerodha", false, {200, R"({"status":"error","data":{}})"}, kBrokerLoginRefused},
      {"kite without data", "zerodha", false, {200, R"({"status":"success"})"}, kBrokerIdentityUnavailable},
      {"fyers s error", "fyers", false, {200, R"({"s":"error","access_token":"t"})"}, kBrokerLoginRefused},
      {"status 401", "upstox", false, {401, R"({"access_token":"t"})"}, kBrokerAuthRefusedStatus},
      {"status 401 with html", "upstox", false, {401, "<html>no</html>"}, kBrokerAuthRefusedStatus},
      {"262144 bytes", "upstox", false, {200, padded(262'144)}, std::nullopt},
      {"262145 bytes", "upstox", false, {200, padded(262'145)}, kBrokerAuthInvalid},
      {"html body", "upstox", false, {200, "<html>hello</html>"}, kBrokerAuthInvalid},
      {"no access token", "upstox", false, {200, R"({"user_id":"UP1"})"}, kCredentialsIncomplete},
  };
  const std::map<std::string, std::pair<json, std::string>> brokers = {
      {"zerodha", {kKiteApp, kKiteTokenPath}},
      {"upstox", {kUpstoxApp, kUpstoxTokenPath}},
      {"fyers", {kFyersApp, kFyersTokenPath}},
  };
  // Each row scripts its broker's token route; UP1 is expected, matching the user_id of the
  // accepted padded answers.
  for (const Row& row : rows) {
    const auto& [app, path] = brokers.at(row.broker);
    broker_.set_down(row.down);
    broker_.script("POST", path, row.answer);
    FakeBrowser browser;
    const auto credentials = login(row.broker, app, "UP1", browser);
    // The service is brought back up after each login so the closed row cannot leak into the next.
    broker_.set_down(false);
    if (!row.error) {
      ASSERT_TRUE(credentials.ok()) << row.name << ": " << credentials.error();
      EXPECT_EQ(*credentials, (json{{"access_token", "up-token"}})) << row.name;
    } else {
      ASSERT_FALSE(credentials.ok()) << row.name;
      EXPECT_EQ(credentials.error(), *row.error) << row.name;
    }
  }
}

// Checks how the expected account is read and compared: spaces around it are dropped, case is
// kept, 120 bytes is the longest accepted, and malformed values are refused before any request or
// browser.
TEST_F(BrokerExchange, ProofOfAccountTable) {
  const std::string id120(120, 'A');
  struct Row {
    std::string name;
    std::string broker;
    std::string user;  // the account the token answer names
    std::optional<std::string> expected;
    std::optional<std::string_view> error;
    // reaches_broker is true when the login sent at least one request to the broker service.
    bool reaches_broker;
  };
  const std::vector<Row> rows = {
      {"spaces around", "upstox", "UP1", "  UP1 ", std::nullopt, true},
      {"other case", "upstox", "UP1", "up1", kBrokerTokenOtherAccount, true},
      {"120 bytes", "upstox", id120, id120, std::nullopt, true},
      {"121 bytes", "upstox", id120, id120 + "A", kExpectedAccountInvalid, false},
      {"control character", "upstox", "UP1", "UP\x01" "1", kExpectedAccountInvalid, false},
      {"absent", "upstox", "UP1", std::nullopt, kExpectedAccountMissing, false},
      {"blank", "upstox", "UP1", "   ", kExpectedAccountMissing, false},
      {"fyers profile 401", "fyers", "", "FY1", kBrokerTokenOtherAccount, true},
  };
  // The fyers profile answers 401 even though its body names FY1, so the fyers row shows that a
  // refused profile is not taken as proof of the account.
  broker_.script("POST", kFyersTokenPath, BrokerAnswer{200, R"({"s":"ok","access_token":"fy-token"})"});
  broker_.script("GET", kFyersProfilePath, BrokerAnswer{401, R"({"s":"error","data":{"fy_id":"FY1"}})"});
  for (const Row& row : rows) {
    // Rescripted per row so the upstox token names that row's user.
    broker_.script("POST", kUpstoxTokenPath, BrokerAnswer{200, json{{"access_token", "up-token"}, {"user_id", row.user}}.dump()});
    // The request count before the login, so the check below sees only this row's requests.
    const std::size_t before = broker_.requests().size();
    FakeBrowser browser;
    const auto credentials = login(row.broker, row.broker == "fyers" ? kFyersApp : kUpstoxApp, row.expected, browser);
    if (!row.error) {
      EXPECT_TRUE(credentials.ok()) << row.name << ": " << credentials.error();
    } else {
      ASSERT_FALSE(credentials.ok()) << row.name;
      EXPECT_EQ(credentials.error(), *row.error) << row.name;
    }
    EXPECT_EQ(broker_.requests().size() > before, row.reaches_broker) << row.name;
    // Refusals of the expected account come before the browser is opened, so no address was ever
    // opened.
    EXPECT_EQ(browser.addresses().empty(), !row.reaches_broker) << row.name;
  }
}

// A Kite token the login will not keep is sent back to Kite's logout route, both when it names
// another account and when it arrives after cancellation.
TEST_F(BrokerExchange, ZerodhaTokenThatMustNotBeKeptIsRevoked) {
  // A token for another account.
  broker_.script("POST", kKiteTokenPath, BrokerAnswer{200, kite_answer("OTHER9")});
  {
    FakeBrowser browser;
    const auto credentials = login("zerodha", kKiteApp, "ZR1", browser);
    ASSERT_FALSE(credentials.ok());
    EXPECT_EQ(credentials.error(), kBrokerTokenOtherAccount);
    const auto deletes = seen("DELETE", test::kKiteLogoutPath);
    ASSERT_EQ(deletes.size(), 1u);
    // The revocation carries the token the exchange returned.
    EXPECT_NE(deletes[0].target.find("access_token=kite-token"), std::string::npos) << deletes[0].target;
  }
  // A token that arrives after the attempt was cancelled.
  broker_.script("POST", kKiteTokenPath, BrokerAnswer{200, kite_answer("ZR1"), {}, true});
  {
    FakeBrowser browser;
    // Waits until the token request is held open, raises the cancel flag, then lets the answer
    // through, so the token arrives only after cancellation.
    std::thread canceller([this] {
      EXPECT_TRUE(broker_.wait_hanging(1));
      flag_->store(true);
      broker_.release();
    });
    const auto credentials = login("zerodha", kKiteApp, "ZR1", browser);
    canceller.join();
    ASSERT_FALSE(credentials.ok());
    EXPECT_EQ(credentials.error(), kBrokerConnectionChanged);
    // Two in all: the first block's revocation and this one, since recorded requests accumulate
    // across the test.
    EXPECT_EQ(seen("DELETE", test::kKiteLogoutPath).size(), 2u);
  }
}

TEST_F(BrokerExchange, SecondLoginForTheSameBrokerFindsThePortInUse) {
  // Holds the callback port the upstox login listens on, the 5311 in its redirect_uri, for as long
  // as `first` lives.
  auto first = bind_broker_callback(async::shell_runtime().executor(), 5311);
  ASSERT_TRUE(first.ok());
  FakeBrowser browser;
  const auto credentials = login("upstox", kUpstoxApp, "UP1", browser);
  ASSERT_FALSE(credentials.ok());
  EXPECT_EQ(credentials.error(), kCallbackPortInUse);
  // The port is checked before the browser opens.
  EXPECT_TRUE(browser.addresses().empty());
}

}  // namespace
}  // namespace tarn::auth
