// kite_exchange and kite_login_start through the program's dispatcher, with
// the in-memory vault, the broker fake as Kite, a scripted or a held native
// window and a stand-in browser; the browser logins bind the fixed Kite
// redirect port 5310.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "auth/brokers.hpp"
#include "auth/gate.hpp"
#include "commands/kite/kite_exchange.hpp"
#include "commands/kite/kite_login.hpp"
#include "kite_fixture.hpp"
#include "support/broker_api_fake.hpp"
#include "support/local_clients.hpp"
#include "../auth/fake_browser.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using test::BrokerAnswer;
using test::err_answer;
using test::ok_answer;
using test::profile_of;
using Clock = std::chrono::steady_clock;

using namespace test::kite_keys;

using Vault = std::map<std::string, std::string>;

// Kite's token endpoint shares its path with the fixture's logout path; POST versus DELETE tells
// them apart, which is why token_requests filters on both.
const std::string kSessionTokenPath = "/session/token";
// The key and secret an exchange needs. Rows compare the vault to this map to show that a failed
// exchange writes nothing.
const Vault kSavedKeys = {{kKey, "k1"}, {kSecret, "s1"}};
// The saved session of account AB1234 on Wednesday evening without a core,
// members in the order the interface reads them.
const std::string kSavedAnswer =
    R"({"ok":{"user_id":"AB1234","expires_display":"Thu 06:00 IST",)"
    R"("sync":{"detail":"Credentials saved. Start the local core to sync holdings.","ok":false}}})";

// Each listener page is the shared head plus one body; PagesAndStateParameters pins the full
// lengths.
std::string page(std::string_view body) { return std::string(kKitePageHead) + std::string(body); }

// Kite's success answer to the token exchange. Its user id is the account the session is saved
// under.
BrokerAnswer token_answer(const std::string& user_id) {
  return BrokerAnswer{200, json{{"status", "success"}, {"data", {{"access_token", "t1"}, {"user_id", user_id}}}}.dump()};
}

// Sends one request to the Kite redirect port and reads whatever comes back
// until the listener closes.
std::string visit(const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  // If the connect fails, ec stays set, the write and the read are skipped, and the result is an
  // empty string.
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), kKiteRedirectPort}, ec);
  std::string received;
  if (!ec) asio::write(socket, asio::buffer(request), ec);
  // Reads until the listener closes. The end-of-file error that follows is expected, and whatever
  // arrived before it is returned.
  if (!ec) asio::read(socket, asio::dynamic_buffer(received), ec);
  return received;
}

// Keeps every window request open; the user's submission arrives only once
// the attempt was cancelled, as a window closing late would send it.
class HeldWindow final : public broker_forms::CredentialWindowPresenter {
 public:
  // Joins the submitter, so its thread never outlives the held requests it reads.
  ~HeldWindow() override {
    if (submitter_.joinable()) submitter_.join();
  }
  // Leaves the request unanswered, so the command keeps waiting on its reply.
  bool present(broker_forms::WindowRequest request) override {
    const std::lock_guard lock(mutex_);
    held_.push_back(std::move(request));
    return true;
  }
  // Submits `values` to the first request as soon as its flag is set.
  void submit_after_cancel(nlohmann::json values) {
    // Polls every 10 ms for up to 30 s. The values are sent only once the first request's flag is
    // set; if it never is, nothing is sent and the thread just ends.
    submitter_ = std::thread([this, values = std::move(values)] {
      const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < limit) {
        {
          const std::lock_guard lock(mutex_);
          if (!held_.empty() && held_.front().flag->load()) {
            held_.front().reply.send(values);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::size_t shown() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<broker_forms::WindowRequest> held_;  // guarded by mutex_
  std::thread submitter_;
};

// Each test starts with Kite answering the profile and the token exchange for AB1234, so rows
// script only what they change.
class KiteLogin : public test::KiteWorld {
 protected:
  void SetUp() override {
    KiteWorld::SetUp();
    broker_.script("GET", test::kProfilePath, profile_of("AB1234"));
    broker_.script("POST", kSessionTokenPath, token_answer("AB1234"));
  }

  std::string exchange(const json& values, const Vault& vault = kSavedKeys) {
    return exchange_with(values, vault);
  }
  // `values` none dismisses the window.
  std::string exchange_with(std::optional<json> values, const Vault& vault) {
    // Resets first, so each exchange starts from exactly `vault`, with no writes left over from an
    // earlier row.
    reset(vault);
    window_->values = values;
    // The expected id is always AB1234, matching the scripted answers, so a saved session needs no
    // extra setup.
    return wait(start("kite_exchange", json{{"expectedUserId", "AB1234"}, {"requestId", ++request_id_}}));
  }
  // TLS requests to the broker fake take seconds under the sanitizers.
  static std::string wait(const std::shared_ptr<test::WaitedReply>& reply) {
    return reply->wait(std::chrono::seconds(60));
  }
  // Only POSTs count; logouts use the same path with DELETE.
  std::vector<test::SeenRequest> token_requests() const {
    std::vector<test::SeenRequest> out;
    for (const auto& request : broker_.requests()) {
      if (request.method == "POST" && request.path == kSessionTokenPath) out.push_back(request);
    }
    return out;
  }

  // kite_login_start with the timing scaled, through a dispatcher of its own
  // (the program's other bodies as they are).
  std::shared_ptr<test::WaitedReply> start_timed(KiteLoginTiming timing, std::uint64_t request_id) {
    // Builds a second dispatcher from the program's bodies, replacing only kite_login_start with
    // one that uses the given timing. It is kept in dispatcher_ so that it outlives the call it
    // started.
    std::vector<CommandBody> bodies = built_command_bodies();
    for (CommandBody& body : bodies) {
      if (body.name == "kite_login_start") {
        body.run = AsyncBody([timing](CommandCall call) { return kite_login_start_timed(std::move(call), timing); });
      }
    }
    auto made = Dispatcher::make(generated::commands(), std::move(bodies), program_access_ports());
    EXPECT_TRUE(made.ok()) << made.error();
    dispatcher_ = std::make_unique<Dispatcher>(std::move(made).value());
    auto reply = std::make_shared<test::WaitedReply>();
    shell::Invocation invocation("kite_login_start", json{{"expectedUserId", "AB1234"}, {"requestId", request_id}},
                                 "main", reply);
    EXPECT_TRUE(dispatcher_->dispatch(app_, std::move(invocation)));
    return reply;
  }
  std::shared_ptr<test::WaitedReply> start_login(std::uint64_t request_id) {
    return start("kite_login_start", json{{"expectedUserId", "AB1234"}, {"requestId", request_id}});
  }
  // Waits until the login opened the browser, so its listener is bound.
  static bool opened(test::FakeBrowser& browser) {
    // Polls for up to 30 s and returns false on timeout, so the caller's ASSERT fails instead of
    // hanging.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (browser.addresses().empty()) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The state is the address's last 64 characters, because state%3D is the last parameter of the
  // login address (see BrowserLoginEndToEnd).
  static std::string state_of(const std::string& address) { return address.substr(address.size() - 64); }

  // Pre-incremented, so the first request sends 201.
  std::uint64_t request_id_ = 200;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// ---- kite_exchange ----

TEST_F(KiteLogin, ExchangeTokenTable) {
  struct Row {
    const char* name;
    json values;
    std::string answer;
  };
  // Every malformed paste gives this one error, and nothing is sent to Kite.
  const std::string paste = err_answer(kPasteRequestTokenOnly);
  // Surrounding blanks are trimmed, 128 characters pass and 129 fail, underscore and dash are
  // allowed, and query syntax such as "=" or "&" is refused.
  const std::vector<Row> rows = {
      {"spaces around the token", {{"request_token", "  tok\t"}}, kSavedAnswer},
      {"128 characters", {{"request_token", std::string(128, 'a')}}, kSavedAnswer},
      {"underscore and dash", {{"request_token", "a_B-9"}}, kSavedAnswer},
      {"with the query name", {{"request_token", "request_token=abc"}}, paste},
      {"with a further pair", {{"request_token", "abc&x=1"}}, paste},
      {"129 characters", {{"request_token", std::string(129, 'a')}}, paste},
  };
  for (const Row& row : rows) {
    const std::size_t sent_before = token_requests().size();
    EXPECT_EQ(exchange(row.values), row.answer) << row.name;
    // The accepted rows are exactly those answering kSavedAnswer; each must send one token
    // request, and the others none.
    const bool accepted = row.answer == kSavedAnswer;
    EXPECT_EQ(token_requests().size() - sent_before, accepted ? 1u : 0u) << row.name;
    if (!accepted) {
      EXPECT_EQ(vault(), kSavedKeys) << row.name << ": nothing written";
    }
  }
  ASSERT_FALSE(window_->titles().empty());
  EXPECT_EQ(window_->titles().front(), kKiteTokenWindowTitle);
  EXPECT_EQ(window_->fields().front(),
            (std::vector<broker_forms::Field>{{"request_token", "Request token from the browser address", true}}));
  const auto sent = token_requests();
  ASSERT_FALSE(sent.empty());
  // The first accepted row pasted "  tok\t", so the first body sent must carry plain tok.
  EXPECT_NE(sent.front().body.find("request_token=tok&"), std::string::npos) << "the token is sent trimmed";
}

TEST_F(KiteLogin, ExchangeKeyAndSecretTable) {
  struct Row {
    const char* name;
    Vault vault;
    std::string answer;
  };
  // A missing or empty key is refused first and a missing secret next, but an empty stored secret
  // is not refused, and the exchange goes ahead.
  const std::vector<Row> rows = {
      {"no key", {{kSecret, "s1"}}, err_answer(kSaveKiteApiKeyFirst)},
      {"an empty key", {{kKey, ""}, {kSecret, "s1"}}, err_answer(kSaveKiteApiKeyFirst)},
      {"a key without a secret", {{kKey, "k1"}}, err_answer(kSaveKiteApiSecretFirst)},
      {"an empty stored secret", {{kKey, "k1"}, {kSecret, ""}}, kSavedAnswer},
  };
  for (const Row& row : rows) {
    const std::size_t sent_before = token_requests().size();
    EXPECT_EQ(exchange({{"request_token", "tok"}}, row.vault), row.answer) << row.name;
    EXPECT_EQ(token_requests().size() - sent_before, row.answer == kSavedAnswer ? 1u : 0u) << row.name;
  }
  // The last row exchanged with an empty secret and succeeded without rewriting it.
  EXPECT_EQ(vault().at(kSecret), "") << "the stored secret stays as it was";
}

TEST_F(KiteLogin, ExchangeSendsTheChecksumAndSavesTheSession) {
  ASSERT_EQ(exchange({{"request_token", "tok"}}), kSavedAnswer);
  const auto sent = token_requests();
  ASSERT_EQ(sent.size(), 1u);
  // SHA-256 of "k1" "tok" "s1", joined.
  EXPECT_EQ(sent[0].body,
            "api_key=k1&request_token=tok&checksum=4f1972229f21a53c5b70f5bed4116230b162ce04ce0d19baa4e210f0ff688c95");
  // Kite expects its API version in this header on the token request.
  EXPECT_EQ(sent[0].header("X-Kite-Version"), "3");
  EXPECT_EQ(vault(),
            (Vault{{kKey, "k1"}, {kSecret, "s1"}, {kToken, "t1"}, {kIssued, "1797431400"}, {kPin, "AB1234"}}));
}

// Kite's message wins whenever one is present. JSON without usable data or a message gives "Kite
// returned HTTP n". Non-JSON, a missing user id or status, or an oversized answer is unreadable.
TEST_F(KiteLogin, ExchangeAnswerTable) {
  struct Row {
    const char* name;
    BrokerAnswer kite;
    std::string answer;
  };
  const std::string unreadable = err_answer(kKiteAnswerUnreadable);
  const std::vector<Row> rows = {
      {"403 with a message", {403, R"({"status":"error","message":"Token is invalid or has expired."})"},
       err_answer("Token is invalid or has expired.")},
      {"502 with HTML", {502, "<html><body>Bad gateway</body></html>"}, unreadable},
      {"500 error without a message", {500, R"({"status":"error"})"}, err_answer("Kite returned HTTP 500")},
      {"200 success without data", {200, R"({"status":"success"})"}, err_answer("Kite returned HTTP 200")},
      {"200 success with null data", {200, R"({"status":"success","data":null})"},
       err_answer("Kite returned HTTP 200")},
      {"200 with a message but not success", {200, R"({"status":"error","message":"No."})"}, err_answer("No.")},
      {"data without the user id", {200, R"({"status":"success","data":{"access_token":"t1"}})"}, unreadable},
      {"no status", {200, R"({"data":{"access_token":"t1","user_id":"AB1234"}})"}, unreadable},
      {"one byte over the cap",
       {200, R"({"status":"error","message":")" + std::string(kKiteSessionAnswerMaxBytes, 'x') + "\"}"}, unreadable},
      {"white space around the JSON", {200, "\n " + token_answer("AB1234").body + " \n"}, kSavedAnswer},
  };
  for (const Row& row : rows) {
    // Each row scripts its own answer to the token POST before it runs the exchange.
    broker_.script("POST", kSessionTokenPath, row.kite);
    EXPECT_EQ(exchange({{"request_token", "tok"}}), row.answer) << row.name;
    if (row.answer != kSavedAnswer) {
      EXPECT_EQ(vault(), kSavedKeys) << row.name << ": nothing written";
    }
  }
  broker_.set_down(true);
  // With the broker fake down, the error starts with "Could not reach Kite: "; the detail after it
  // is not pinned.
  const std::string unreachable = exchange({{"request_token", "tok"}});
  EXPECT_NE(unreachable.find("Could not reach Kite: "), std::string::npos) << unreachable;
}

TEST_F(KiteLogin, ExchangeWindowDismissedOrCancelledAnswersNull) {
  EXPECT_EQ(exchange_with(std::nullopt, kSavedKeys), ok_answer(nullptr)) << "dismissed";

  // A held window keeps the exchange blocked while the account changes under it.
  auto held = std::make_shared<HeldWindow>();
  app_services(app_).credential_window = held;
  reset(kSavedKeys);
  auto reply = start("kite_exchange", json{{"expectedUserId", "AB1234"}, {"requestId", ++request_id_}});
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  while (held->shown() == 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held->shown(), 1u);
  // Had this late submission reached the exchange, a token request would appear; the empty
  // token_requests at the end shows it is dropped.
  held->submit_after_cancel({{"request_token", "tok"}});
  // Another account signed in while the window is open.
  app_state(app_).session->account_generation.fetch_add(1);
  EXPECT_EQ(wait(reply), ok_answer(nullptr)) << "cancelled while open";
  EXPECT_TRUE(token_requests().empty());
}

// ---- the redirect ----

TEST(KiteRedirect, JudgeTable) {
  // Every row's state is 64 'a's; the judge checks each state parameter against it.
  const std::string state(64, 'a');
  const std::string s = "state=" + state;
  struct Row {
    const char* name;
    std::string line;
    KiteRedirect judged;
  };
  // The first request_token counts, values are percent-decoded, and the protocol part is optional.
  // status=error fails with Kite's message or kKiteRefusedLogin, and an empty token is a failure
  // only alongside status=error. Anything else, including a wrong, repeated or missing state, a
  // non-GET or another path, is no login answer.
  const std::vector<Row> rows = {
      {"a token", "GET /kite?action=login&status=success&request_token=r1&" + s + " HTTP/1.1\r\n",
       KiteRedirectToken{"r1"}},
      {"the first token counts", "GET /kite?request_token=r1&request_token=r2&" + s + " HTTP/1.1", KiteRedirectToken{"r1"}},
      {"a percent-encoded token", "GET /kite?request_token=r%5F1&" + s + " HTTP/1.1", KiteRedirectToken{"r_1"}},
      {"no protocol part", "GET /kite?request_token=r1&" + s, KiteRedirectToken{"r1"}},
      {"a message", "GET /kite?status=error&message=Denied%20by%20user&" + s + " HTTP/1.1",
       KiteRedirectFailure{"Denied by user"}},
      {"an error without a message", "GET /kite?action=login&status=error&" + s + " HTTP/1.1",
       KiteRedirectFailure{std::string(kKiteRefusedLogin)}},
      {"an empty token with an error", "GET /kite?request_token=&status=error&" + s + " HTTP/1.1",
       KiteRedirectFailure{std::string(kKiteRefusedLogin)}},
      {"an empty token", "GET /kite?request_token=&" + s + " HTTP/1.1", NotALoginAnswer{}},
      {"the favicon", "GET /favicon.ico HTTP/1.1", NotALoginAnswer{}},
      {"POST", "POST /kite?request_token=r1&" + s + " HTTP/1.1", NotALoginAnswer{}},
      {"another path", "GET /kites?request_token=r1&" + s + " HTTP/1.1", NotALoginAnswer{}},
      {"the path without a query", "GET /kite HTTP/1.1", NotALoginAnswer{}},
      {"a wrong state", "GET /kite?request_token=r1&state=" + std::string(64, 'b') + " HTTP/1.1", NotALoginAnswer{}},
      {"a repeated state", "GET /kite?request_token=r1&" + s + "&" + s + " HTTP/1.1", NotALoginAnswer{}},
      {"no state", "GET /kite?request_token=r1 HTTP/1.1", NotALoginAnswer{}},
      {"one part", "GET", NotALoginAnswer{}},
  };
  for (const Row& row : rows) {
    const KiteRedirect got = judge_kite_redirect(row.line, state);
    // The variant alternatives must match before their contents are compared.
    ASSERT_EQ(got.index(), row.judged.index()) << row.name;
    if (const auto* token = std::get_if<KiteRedirectToken>(&got)) {
      EXPECT_EQ(token->request_token, std::get<KiteRedirectToken>(row.judged).request_token) << row.name;
    }
    if (const auto* failure = std::get_if<KiteRedirectFailure>(&got)) {
      EXPECT_EQ(failure->sentence, std::get<KiteRedirectFailure>(row.judged).sentence) << row.name;
    }
  }
}

TEST(KiteRedirect, PagesAndStateParameters) {
  // Exact lengths are pinned, so any change to a page's text shows up here.
  EXPECT_EQ(page(kKiteWaitingBody).size(), 128u);
  EXPECT_EQ(page(kKiteConnectedBody).size(), 250u);
  EXPECT_EQ(page(kKiteFailedBody).size(), 213u);
  // Only pairs named exactly "state" are yielded, in order: "states" and "x" are skipped, giving
  // "a" then "c", then nullopt on every later call.
  const url::FormPairs pairs = {{"state", "a"}, {"x", "1"}, {"states", "b"}, {"state", "c"}};
  StateParameters states(pairs);
  EXPECT_EQ(states.next_state_parameter(), "a");
  EXPECT_EQ(states.next_state_parameter(), "c");
  EXPECT_EQ(states.next_state_parameter(), std::nullopt);
  EXPECT_EQ(states.next_state_parameter(), std::nullopt);
}

// ---- kite_login_start ----

TEST_F(KiteLogin, BrowserLoginEndToEnd) {
  // The key "k/1" must appear percent-encoded as k%2F1, both in the login address and in the token
  // request body.
  reset({{kKey, "k/1"}, {kSecret, "s1"}});
  test::FakeBrowser browser("reqtok1");
  app_services(app_).broker_page_opener = browser.opener();
  const std::string answer = wait(start_login(++request_id_));
  EXPECT_EQ(answer, kSavedAnswer);
  const auto addresses = browser.addresses();
  ASSERT_EQ(addresses.size(), 1u);
  const std::string address = addresses[0];
  // The login address points at the broker fake over HTTPS on its own port.
  const std::string origin = "https://127.0.0.1:" + std::to_string(broker_.port());
  EXPECT_EQ(address, origin + "/connect/login?v=3&api_key=k%2F1&redirect_params=state%3D" + state_of(address));
  EXPECT_EQ(browser.pages(), std::vector<std::string>{page(kKiteConnectedBody)});
  const auto sent = token_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find("api_key=k%2F1&request_token=reqtok1&checksum="), 0u) << sent[0].body;
  // The token from Kite's scripted answer was saved after the exchange, not just returned.
  EXPECT_EQ(vault().at(kToken), "t1");
}

TEST_F(KiteLogin, RequestsThatAreNotLoginAnswersKeepTheDeadline) {
  reset(kSavedKeys);
  test::FakeBrowser browser("unused", false);
  app_services(app_).broker_page_opener = browser.opener();
  const auto wait_for = std::chrono::seconds(6);
  const Clock::time_point began = Clock::now();
  auto reply = start_timed({wait_for, std::chrono::milliseconds(100)}, ++request_id_);
  ASSERT_TRUE(opened(browser));
  // Taken from the real address, so the stray requests below carry a state the listener would
  // otherwise accept.
  const std::string state = state_of(browser.addresses()[0]);
  // Halfway: a deadline that every request pushed back would end 3 s later.
  std::this_thread::sleep_until(began + std::chrono::seconds(3));
  const std::vector<std::pair<const char*, std::string>> stray = {
      {"the favicon", "GET /favicon.ico HTTP/1.1"},
      {"POST", "POST /kite?request_token=r1&state=" + state + " HTTP/1.1"},
      {"another path", "GET /other?request_token=r1&state=" + state + " HTTP/1.1"},
      {"a wrong state", "GET /kite?request_token=r1&state=" + std::string(64, '0') + " HTTP/1.1"},
      {"a repeated state", "GET /kite?request_token=r1&state=" + state + "&state=" + state + " HTTP/1.1"},
      {"an empty token", "GET /kite?request_token=&state=" + state + " HTTP/1.1"},
  };
  // Each stray request gets the waiting page and leaves the login waiting.
  for (const auto& [name, line] : stray) {
    EXPECT_EQ(visit(line + "\r\nHost: 127.0.0.1\r\n\r\n"), page(kKiteWaitingBody)) << name;
  }
  const std::string answer = wait(reply);
  const auto took = Clock::now() - began;
  EXPECT_EQ(answer, err_answer("The browser never came back. Check that the Redirect URL registered at " +
                               std::string(test::kTestKiteConsoleHost) + " is exactly http://127.0.0.1:5310/kite"));
  // A deadline restarted by the stray requests at the 3 s mark would end near 9 s, so the bound of
  // 8.5 s fails it, while the 6 s lower bound shows the wait ran its full course.
  EXPECT_GE(took, wait_for);
  EXPECT_LT(took, std::chrono::milliseconds(8500)) << "the deadline did not move";
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(KiteLogin, RedirectFailuresAnswerTheFailedPage) {
  struct Row {
    const char* name;
    std::string query;  // before "&state="
    std::string answer;
  };
  // Kite's percent-encoded message is decoded into the error; an error without a message falls
  // back to kKiteRefusedLogin.
  const std::vector<Row> rows = {
      {"Kite's message", "status=error&message=User%20denied%20access", err_answer("User denied access")},
      {"an error without a message", "action=login&status=error", err_answer(kKiteRefusedLogin)},
  };
  for (const Row& row : rows) {
    reset(kSavedKeys);
    test::FakeBrowser browser("unused", false);
    app_services(app_).broker_page_opener = browser.opener();
    auto reply = start_login(++request_id_);
    ASSERT_TRUE(opened(browser)) << row.name;
    const std::string state = state_of(browser.addresses()[0]);
    // Every redirect failure gets the failed page, and the command answers with the row's error.
    EXPECT_EQ(visit("GET /kite?" + row.query + "&state=" + state + " HTTP/1.1\r\n\r\n"), page(kKiteFailedBody))
        << row.name;
    EXPECT_EQ(wait(reply), row.answer) << row.name;
  }
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(KiteLogin, RefusalsBeforeTheBrowser) {
  // Holding the port shows that a blank key is refused before binding.
  asio::io_context io;
  // Holding the port means that only a row which reaches the bind reports it in use; the rows with
  // bad keys give their own errors, so they are refused before binding.
  auto held = auth::bind_broker_callback(io.get_executor(), kKiteRedirectPort);
  ASSERT_TRUE(held.ok()) << "port 5310 is free for the test";
  struct Row {
    const char* name;
    Vault vault;
    std::string answer;
  };
  // A key of blanks gives a different error from a missing key, so the two checks are separate.
  const std::vector<Row> rows = {
      {"a key of blanks", {{kKey, "   "}, {kSecret, "s1"}}, err_answer(kKiteApiKeyRequired)},
      {"no key", {{kSecret, "s1"}}, err_answer(kSaveKiteApiKeyFirst)},
      {"a key without a secret", {{kKey, "k1"}}, err_answer(kSaveKiteApiSecretFirst)},
      {"the port held by another socket", kSavedKeys,
       err_answer("Port 5310 is already in use, so the redirect cannot be caught. Close whatever is using it, or "
                  "paste the request_token manually.")},
  };
  test::FakeBrowser browser("unused", false);
  app_services(app_).broker_page_opener = browser.opener();
  for (const Row& row : rows) {
    reset(row.vault);
    EXPECT_EQ(wait(start_login(++request_id_)), row.answer) << row.name;
  }
  // No row, not even the one refused for the port, opened the browser.
  EXPECT_TRUE(browser.addresses().empty()) << "the browser is never opened";
}

TEST_F(KiteLogin, CancelEndsTheWaitAndFreesThePort) {
  reset(kSavedKeys);
  test::FakeBrowser browser("unused", false);
  app_services(app_).broker_page_opener = browser.opener();
  const std::uint64_t id = ++request_id_;
  auto reply = start_login(id);
  ASSERT_TRUE(opened(browser));
  // Cancelling with the login's own request id answers null at once, while the login itself
  // answers kKiteSignInCancelled.
  EXPECT_EQ(call("broker_auth_cancel", json{{"requestId", id}}), ok_answer(nullptr));
  EXPECT_EQ(wait(reply), err_answer(kKiteSignInCancelled));
  asio::io_context io;
  // A bind that succeeds here shows the cancelled login released the listener's port.
  EXPECT_TRUE(auth::bind_broker_callback(io.get_executor(), kKiteRedirectPort).ok()) << "the port binds at once";
}

// ---- signed out while a login waits ----

// The vault's calls as "get|set|remove {key}", for a failure message.
std::string described(const std::vector<secrets::Call>& calls) {
  std::string out;
  for (const auto& call : calls) {
    // Any operation that is neither get nor set is printed as remove.
    const char* op = call.op == secrets::Op::get ? "get" : call.op == secrets::Op::set ? "set" : "remove";
    // A ", " goes between entries, and no calls give "", which the assertion expects.
    out += std::string(out.empty() ? "" : ", ") + op + " " + call.user;
  }
  return out;
}

// Each Kite login looks at the gate once more after its first wait (the
// token window; the attempt's registration). A sign-out that lands in that
// wait must be the answer, before the stored keys or Kite are touched.
TEST_F(KiteLogin, SignedOutWhileTheAttemptWaitsTable) {
  struct Row {
    const char* name;
    const char* command;
    json submitted;       // what the window would give, were it opened
    std::size_t windows;  // windows shown before the refusal
  };
  // Only the exchange opens its window before the second gate check, so it shows one window; the
  // other two are refused before any window or browser.
  const std::vector<Row> rows = {
      {"the exchange, while its token window is open", "kite_exchange", {{"request_token", "tok"}}, 1},
      {"the browser login, before the browser", "kite_login_start", json::object(), 0},
      {"the credentials entry, before its window", "kite_credentials_entry",
       {{"api_key", "k2"}, {"api_secret", "s2"}}, 0},
  };
  const std::string signed_out(auth::kSignInFirst);
  test::FakeBrowser browser("reqtok1");
  app_services(app_).broker_page_opener = browser.opener();
  for (const Row& row : rows) {
    reset(kSavedKeys);
    window_->values = row.submitted;
    const std::size_t windows_before = window_->titles().size();
    const std::size_t requests_before = broker_.requests().size();
    const std::size_t opened_before = browser.addresses().size();
    // The dispatcher's look passes; every later one finds the user signed out.
    fakes_.account->close_gate_after(1, signed_out);
    const std::string answer =
        wait(start(row.command, json{{"expectedUserId", "AB1234"}, {"requestId", ++request_id_}}));
    fakes_.account->reopen_gate();
    EXPECT_EQ(answer, err_answer(signed_out)) << row.name;
    EXPECT_EQ(window_->titles().size() - windows_before, row.windows) << row.name;
    // Comparing the described calls to "" puts every vault call made into the failure message.
    EXPECT_EQ(described(backend_->calls()), "") << row.name << ": the vault was reached after the sign-out";
    EXPECT_EQ(vault(), kSavedKeys) << row.name;
    EXPECT_TRUE(broker_records().empty()) << row.name;
    EXPECT_EQ(broker_.requests().size(), requests_before) << row.name << ": Kite was asked";
    EXPECT_EQ(browser.addresses().size(), opened_before) << row.name << ": the browser was opened";
  }
}


// ---- the listener and other local clients ----

using KiteLoginSecurity = KiteLogin;

// The listener must keep serving the real redirect even with connections that send nothing waiting
// ahead of it in the queue.
TEST_F(KiteLoginSecurity, IdleConnectionsQueuedBeforeTheRedirectDoNotStopIt) {
  reset(kSavedKeys);
  test::FakeBrowser browser("unused", false);
  app_services(app_).broker_page_opener = browser.opener();
  auto reply = start_timed({std::chrono::seconds(60), std::chrono::milliseconds(100)}, ++request_id_);
  ASSERT_TRUE(opened(browser));
  const std::string state = state_of(browser.addresses()[0]);
  // As many as would outlast the wait if each held the port for its whole
  // request-line limit in turn.
  const test::IdleConnections idle(kKiteRedirectPort, 40);
  // All 40 must be connected; otherwise the test would not show the queue it claims to.
  ASSERT_EQ(idle.count(), 40u);
  // The redirect sent after the idle connections still gets the connected page, and its token is
  // the one exchanged.
  EXPECT_EQ(visit("GET /kite?request_token=after-idle&state=" + state + " HTTP/1.1\r\n\r\n"),
            page(kKiteConnectedBody));
  EXPECT_EQ(wait(reply), kSavedAnswer);
  const auto sent = token_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("request_token=after-idle&"), std::string::npos) << sent[0].body;
}

TEST_F(KiteLoginSecurity, AnotherUsersRedirectIsClosedUnreadAndOursIsExchanged) {
  // Playing another local user needs root and these tools; without them the test is skipped
  // instead of failing.
  if (!test::can_run_as_other_user()) GTEST_SKIP() << "needs root, setpriv and python3 to play another user";
  reset(kSavedKeys);
  test::FakeBrowser browser("unused", false);
  app_services(app_).broker_page_opener = browser.opener();
  auto reply = start_login(++request_id_);
  ASSERT_TRUE(opened(browser));
  const std::string state = state_of(browser.addresses()[0]);
  const test::OtherUserVisit theirs = test::visit_as_other_user(
      kKiteRedirectPort, "GET /kite?request_token=their-token&state=" + state + " HTTP/1.1\r\n\r\n");
  // An empty trouble string means the visit as the other user ran at all, so the connected and
  // received checks mean something.
  ASSERT_EQ(theirs.trouble, "");
  EXPECT_TRUE(theirs.connected);
  EXPECT_EQ(theirs.received, "") << "closed without an answer";
  // Our own redirect with the same state is still accepted after theirs was closed.
  EXPECT_EQ(visit("GET /kite?request_token=our-token&state=" + state + " HTTP/1.1\r\n\r\n"),
            page(kKiteConnectedBody));
  EXPECT_EQ(wait(reply), kSavedAnswer);
  const auto sent = token_requests();
  ASSERT_EQ(sent.size(), 1u) << "their token is never exchanged";
  EXPECT_NE(sent[0].body.find("request_token=our-token&"), std::string::npos) << sent[0].body;
}

}  // namespace
}  // namespace tarn::app
