// The broker login flow and the credential hand-off. The hand-off goes to a
// scripted listener inside this process (so the trusted client's proof of
// the core's identity holds); the core's operations come from the fake core
// link; windows, file picks and the browser are scripted; the brokers and
// Kite are the broker fake; the vault is the credentials file of a temporary
// data folder. Logins run through the program's dispatcher.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_login.hpp"
#include "broker_forms/ask.hpp"
#include "broker_forms/form.hpp"
#include "commands/brokers/broker_disconnect.hpp"
#include "core/listener.hpp"
#include "core/process.hpp"
#include "fake_browser.hpp"
#include "logs/known_secrets.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "support/handed_secrets.hpp"
#include "support/run_task.hpp"
#include "support/scripted_file_dialog.hpp"
#include "util/file.hpp"
#include "zerodha_fixture.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using broker_forms::Field;
using broker_forms::WindowRequest;
using core::test::Script;
using core::test::ScriptedListener;
using nlohmann::json;
using test::BrokerAnswer;
using test::err_answer;
using test::ok_answer;

// Lower-case 32-character hexadecimal ids of the shape the login accepts; kConnB is a second id
// used for unknown and second connections.
const std::string kConnA = "0123456789abcdef0123456789abcdef";
const std::string kConnB = "fedcba9876543210fedcba9876543210";
// "tok_" followed by 39 characters, 43 in all.
const std::string kToken = "tok_" + std::string(39, 'Q');  // the core's kind of token
// The sentence the hand-off gives for an answer over its size limit.
const std::string kTooLarge = "Core response is too large.";  // the trusted client's sentence

const std::string kKiteTokenPath = "/session/token";
const std::string kUpstoxTokenPath = "/v2/login/authorization/token";
const std::string kFyersTokenPath = "/api/v3/validate-authcode";
const std::string kFyersProfilePath = "/api/v3/profile";

// An endpoint naming this process at `port`, so the trusted client's identity check passes against
// the scripted listener, with a token that can be changed.
core::CoreEndpoint endpoint_at(std::uint16_t port, std::string token = kToken) {
  core::CoreEndpoint endpoint = core::test::endpoint_of_this_process(port);
  endpoint.token = std::move(token);
  return endpoint;
}

// A raw HTTP/1.1 answer with a matching Content-Length; before_answer runs when the request
// arrives and before the answer is sent, which is where tests restart the core or check that a
// secret is held.
Script http(int status, const std::string& body, std::function<void()> before_answer = {}) {
  Script script;
  script.answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
  script.before_answer = std::move(before_answer);
  return script;
}

// Returns everything after the first blank line, or an empty string when the request has no header
// end.
std::string body_of(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

json connection(const std::string& id, const std::string& broker) {
  return json{{"connection_id", id}, {"broker_id", broker}};
}

// A dismissal still arrives inside ok_answer with ok false, not as an error.
json cancelled() { return json{{"cancelled", true}, {"ok", false}}; }

// ---- the hand-off ----

TEST(CredentialHandOff, AnswerTable) {
  // 79 lower-case letters, the longest error code passed through; adding one byte gives 80, which
  // is replaced.
  const std::string code79(79, 'a');
  // An ok answer of exactly `total` bytes.
  const auto padded = [](std::size_t total) {
    // The head is 16 bytes; with `total - 18` fill bytes and the closing two bytes, the answer is
    // exactly `total` bytes, so 65,536 is accepted and 65,537 refused.
    const std::string head = R"({"ok":true,"p":")";
    return head + std::string(total - head.size() - 2, 'p') + "\"}";
  };
  struct Row {
    std::string name;
    Script script;
    std::optional<json> answer;  // none: refused with `sentence`
    std::string sentence;
  };
  // The extra member x shows the ok answer is returned whole, not reduced to known members.
  const json connected = {{"ok", true}, {"connection", {{"expires_at", "2026-12-20"}, {"id", "c1"}}}, {"x", 1}};
  // A 201 counts as success, a 400 is refused even with ok true; an error code passes only when it
  // is lower-case letters and underscores of at most 79 bytes, including the empty code; upper
  // case, spaces, digits, non-strings, a missing code or ok given as text become
  // broker_unavailable.
  const std::vector<Row> rows = {
      {"200 ok with a connection", http(200, connected.dump()), connected, ""},
      {"201 ok", http(201, R"({"ok":true})"), json{{"ok", true}}, ""},
      {"400", http(400, R"({"ok":true})"), std::nullopt, std::string(kCredentialHandOffRefused)},
      {"not JSON", http(200, "ok"), std::nullopt, std::string(kVerificationUnexpected)},
      {"80 bytes", http(200, json{{"ok", false}, {"error", code79 + "_"}}.dump()), std::nullopt,
       broker_verification_failed_text(std::string(kBrokerUnavailableCode))},
      {"lower-case code", http(200, json{{"ok", false}, {"error", code79}}.dump()), std::nullopt,
       "Broker verification failed: " + code79 + ". Check the account, token and API prerequisites."},
      {"code with underscore", http(200, R"({"ok":false,"error":"token_expired"})"), std::nullopt,
       "Broker verification failed: token_expired. Check the account, token and API prerequisites."},
      {"upper case", http(200, R"({"ok":false,"error":"Bad"})"), std::nullopt,
       broker_verification_failed_text("broker_unavailable")},
      {"space", http(200, R"({"ok":false,"error":"a b"})"), std::nullopt,
       broker_verification_failed_text("broker_unavailable")},
      {"digit", http(200, R"({"ok":false,"error":"e1"})"), std::nullopt,
       broker_verification_failed_text("broker_unavailable")},
      {"not a string", http(200, R"({"ok":false,"error":7})"), std::nullopt,
       broker_verification_failed_text("broker_unavailable")},
      {"missing code", http(200, R"({"ok":false})"), std::nullopt,
       broker_verification_failed_text("broker_unavailable")},
      {"ok as text", http(200, R"({"ok":"true"})"), std::nullopt,
       broker_verification_failed_text("broker_unavailable")},
      {"empty code", http(200, R"({"ok":false,"error":""})"), std::nullopt,
       "Broker verification failed: . Check the account, token and API prerequisites."},
      {"65,537 bytes", http(200, padded(65'537)), std::nullopt, kTooLarge},
      {"65,536 bytes", http(200, padded(65'536)), json::parse(padded(65'536)), ""},
  };
  for (const Row& row : rows) {
    ScriptedListener listener;
    listener.set_scripts({row.script});
    // nlohmann::json keeps object members sorted by key, so the body travels as alpha,
    // connection_id, zeta, with the null kept.
    const json body = {{"zeta", 1}, {"connection_id", kConnA}, {"alpha", nullptr}};
    const auto answer = test::on_shell(hand_off_broker_credentials(endpoint_at(listener.port()), body));
    if (row.answer) {
      ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();
      EXPECT_EQ(*answer, *row.answer) << row.name;
    } else {
      ASSERT_FALSE(answer.ok()) << row.name;
      EXPECT_EQ(answer.error(), row.sentence) << row.name;
    }
    ASSERT_EQ(listener.received().size(), 1u) << row.name;
    const std::string request = listener.received()[0];
    // Each hand-off is a POST to the credentials route carrying the core token as a bearer token.
    EXPECT_TRUE(request.starts_with("POST /portfolio/connections/credentials HTTP/1.1\r\n")) << row.name;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << row.name;
    EXPECT_EQ(body_of(request), R"({"alpha":null,"connection_id":")" + kConnA + R"(","zeta":1})") << row.name;
  }
}

// ---- the flow's world ----

// Answers each window as the test says: values, cancelled, or kept for the
// test to answer later. `before` runs first, on the presenting thread.
class ScriptedPresenter final : public broker_forms::CredentialWindowPresenter {
 public:
  enum class Mode { values, cancelled, keep };

  // Records the window, then runs `before` outside the lock so it may call back into the test or
  // this presenter; always reports the window as shown.
  bool present(WindowRequest request) override {
    std::function<void()> before;
    {
      std::lock_guard lock(mutex_);
      titles_.push_back(request.title);
      fields_.push_back(request.fields);
      before = before_;
    }
    if (before) before();
    std::lock_guard lock(mutex_);
    switch (mode_) {
      case Mode::values:
        // In values mode every window gets the same values until answer_with changes them.
        request.reply.send(values_);
        break;
      case Mode::cancelled:
        request.reply.send(std::nullopt);
        break;
      case Mode::keep:
        // The request is held, reply unsent, until a test takes it with take_kept and answers it.
        kept_.push_back(std::move(request));
        break;
    }
    return true;
  }

  // Replaces `before` as well as the values, so a later call without one clears the previous hook.
  void answer_with(json values, std::function<void()> before = {}) {
    std::lock_guard lock(mutex_);
    mode_ = Mode::values;
    values_ = std::move(values);
    before_ = std::move(before);
  }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<std::vector<Field>> fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  std::optional<WindowRequest> take_kept() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return std::nullopt;
    WindowRequest request = std::move(kept_.front());
    kept_.pop_front();
    return request;
  }

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::values;
  json values_ = json::object();
  std::function<void()> before_;
  std::vector<std::string> titles_;
  std::vector<std::vector<Field>> fields_;
  std::deque<WindowRequest> kept_;
};

// Builds a full application around the broker service: a FakeCoreLink for the core's operations, a
// scripted listener for the hand-off route, and scripted windows, file picks and browser.
class BrokerLogin : public test::ZerodhaWorld {
 protected:
  void SetUp() override {
    ZerodhaWorld::SetUp();
    fakes_.core = core_;
    app::Services services = fakes_.services();
    services.credential_window = presenter_;
    services.file_picker = picker_;
    // Looks up browser_ at each call, so a test may replace the browser after SetUp.
    services.broker_page_opener = [this](std::string_view address) { return browser_->opener()(address); };
    app_.manage(app::make_app_state(std::chrono::seconds(10)));
    app_.manage(std::make_shared<app::Services>(std::move(services)));
    // The supervisor holds the endpoint the application records as live; restart_core changes it
    // behind the flow.
    supervisor_ = app::app_state(app_).supervisor;
  }
  void TearDown() override {
    tarn::testing::set_atomic_write_fault(nullptr);
    browser_.reset();
    ZerodhaWorld::TearDown();
  }

  // A core that lists `connections` and whose hand-off route is a fresh
  // listener answering `scripts` in turn (the last one repeats).
  void core_with(const json& connections, std::vector<Script> scripts) {
    // Each call installs a fresh core and listener, so hand-offs and calls are counted from zero.
    core_ = std::make_shared<test::FakeCoreLink>();
    app::app_services(app_).core = core_;
    core_running(connections);
    listener_ = std::make_unique<ScriptedListener>();
    listener_->set_scripts(std::move(scripts));
    live_ = endpoint_at(listener_->port());
    // The core link and the supervisor start out naming the same endpoint; a login compares them
    // to detect a restart.
    core_->endpoint = live_;
    *supervisor_->live.lock() = live_;
  }
  // The core that the application state records as live becomes another
  // process, as after a restart.
  void restart_core() {
    // Same address, different token: the endpoint the flow began with no longer matches the live
    // one.
    core::CoreEndpoint other = live_;
    other.token = "tok_" + std::string(39, 'R');
    *supervisor_->live.lock() = other;
  }
  // The bodies the hand-off route received, in order.
  std::vector<std::string> hand_offs() const {
    std::vector<std::string> out;
    for (const std::string& request : listener_->received()) out.push_back(body_of(request));
    return out;
  }

  // Dispatches broker_auth_begin and waits up to `limit` for its answer.
  std::string begin(json args, std::chrono::seconds limit = 60s) {
    auto reply = std::make_shared<test::WaitedReply>();
    shell::Invocation invocation("broker_auth_begin", std::move(args), "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply->wait(limit);
  }
  // Dispatches without waiting, for tests that act while the login is still running.
  std::shared_ptr<test::WaitedReply> begin_later(json args) {
    auto reply = std::make_shared<test::WaitedReply>();
    shell::Invocation invocation("broker_auth_begin", std::move(args), "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply;
  }
  // Cancels the login started with `request_id`.
  std::string cancel(std::uint64_t request_id) {
    auto reply = std::make_shared<test::WaitedReply>();
    shell::Invocation invocation("broker_auth_cancel", json{{"requestId", request_id}}, "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply->wait();
  }
  // broker_auth_begin's arguments for `id`, with a fresh request id.
  json args(const std::string& id, const json& extra = json::object()) {
    // Every login gets a new request id counting up from 100; update replaces the defaults with
    // any key in `extra`.
    json out = {{"connectionId", id}, {"useSaved", false}, {"confirmLegacy", false}, {"requestId", next_request_++}};
    out.update(extra);
    return out;
  }
  std::filesystem::path file_with(const std::string& name, const std::string& bytes) const {
    const auto path = data_dir / name;
    // Writes the bytes exactly, binary mode, into the test's data folder.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The vault record in dumped form; dump sorts keys, so it compares equal to the stored string
  // whatever the build order.
  static std::string session_record(const std::string& broker, const json& credentials, const json& expires_at) {
    return json{{"broker_id", broker}, {"credentials", credentials}, {"expires_at", expires_at}}.dump();
  }
  // The Kite logouts (the token exchange shares their path).
  std::vector<std::string> revocations() const {
    std::vector<std::string> out;
    for (const std::string& seen : logouts()) {
      if (seen.starts_with("DELETE ")) out.push_back(seen);
    }
    return out;
  }
  // Removes any record under `user`, ignoring a missing one.
  static void clear_record(const std::string& user) {
    if (auto entry = secrets::open_entry(kBrokerVaultService, user); entry) (void)entry->remove();
  }

  test::FakeServices fakes_;
  shell::App app_{std::make_shared<shell::Core>()};
  std::shared_ptr<ScriptedPresenter> presenter_ = std::make_shared<ScriptedPresenter>();
  std::shared_ptr<test::ScriptedFileDialog> picker_ = std::make_shared<test::ScriptedFileDialog>();
  std::unique_ptr<test::FakeBrowser> browser_ = std::make_unique<test::FakeBrowser>("req-tok-1");
  std::unique_ptr<ScriptedListener> listener_;
  core::CoreEndpoint live_;
  std::uint64_t next_request_ = 100;
};

// A brokers.detail answer listing one required field.
const json kUpstoxFields = {{"broker", {{"credential_fields", json::array({{{"key", "access_token"}, {"label", "Access token"}, {"required", true}}})}}}};
// The zerodha field list: API key and access token, both required.
const json kKiteFields = {{"broker",
                           {{"credential_fields",
                             json::array({{{"key", "api_key"}, {"label", "API key"}, {"required", true}},
                                          {{"key", "access_token"}, {"label", "Access token"}, {"required", true}}})}}}};

// A successful Kite session answer naming `user` and giving `token`.
std::string kite_answer(const std::string& user, const std::string& token = "kite-token") {
  return json{{"status", "success"}, {"data", {{"user_id", user}, {"access_token", token}}}}.dump();
}

// ---- end to end ----

TEST_F(BrokerLogin, BrowserLoginOfEachBrokerThroughTheDispatcher) {
  // built is what the login hands to the core: zerodha adds the developer API key as api_key,
  // fyers as app_id, upstox sends the token alone.
  struct Row {
    std::string broker;
    json built;
  };
  const std::vector<Row> rows = {
      {"zerodha", {{"access_token", "kite-token"}, {"api_key", "dev-key"}}},
      {"upstox", {{"access_token", "up-token"}}},
      {"fyers", {{"access_token", "fy-token"}, {"app_id", "dev-key"}}},
  };
  broker_.script("POST", kKiteTokenPath, BrokerAnswer{200, kite_answer("ZR1")});
  broker_.script("POST", kUpstoxTokenPath, BrokerAnswer{200, R"({"access_token":"up-token","user_id":"ZR1"})"});
  broker_.script("POST", kFyersTokenPath, BrokerAnswer{200, R"({"s":"ok","access_token":"fy-token"})"});
  broker_.script("GET", kFyersProfilePath, BrokerAnswer{200, R"({"s":"ok","data":{"fy_id":"ZR1"}})"});
  // The developer-app window answers every row with the same key and secret.
  presenter_->answer_with(json{{"api_key", "dev-key"}, {"api_secret", "dev-secret"}});
  const json connected = {{"broker_id", "x"}, {"expires_at", "2026-12-20T10:00:00Z"}};
  for (const Row& row : rows) {
    clear_record(kConnA);
    // Two hand-off answers in turn: begin_auth gives the attempt id, then the credentials are
    // accepted with a connection.
    core_with(json::array({connection(kConnA, row.broker)}),
              {http(200, R"({"auth_attempt_id":"attempt-7","ok":true})"),
               http(200, json{{"ok", true}, {"connection", connected}}.dump())});

    // The expected account " ZR1 " matches ZR1 once its spaces are dropped.
    EXPECT_EQ(begin(args(kConnA, {{"browser", true}, {"confirmLegacy", true}, {"expectedAccount", " ZR1 "}})),
              ok_answer(json{{"connection", connected}, {"connection_id", kConnA}, {"ok", true}}))
        << row.broker;
    // The first hand-off begins the attempt without credentials; the second carries the attempt
    // id, confirmLegacy as confirm_legacy_account, and a null expiry.
    EXPECT_EQ(hand_offs(),
              (std::vector<std::string>{
                  R"({"action":"begin_auth","connection_id":")" + kConnA + R"("})",
                  json{{"auth_attempt_id", "attempt-7"}, {"confirm_legacy_account", true}, {"connection_id", kConnA},
                       {"credentials", row.built}, {"expires_at", nullptr}}
                      .dump()}))
        << row.broker;
    // The saved record takes its expiry from the connection in the core's answer.
    EXPECT_EQ(records()[kConnA], session_record(row.broker, row.built, "2026-12-20T10:00:00Z")) << row.broker;
    EXPECT_EQ(presenter_->titles().back(), "Connect " + row.broker) << row.broker;
    // A browser login asks for the developer app's key and secret, not the core's credential
    // fields.
    EXPECT_EQ(presenter_->fields().back(),
              (std::vector<Field>{{"api_key", "Developer app API key", true}, {"api_secret", "Developer app API secret", true}}))
        << row.broker;
    // A successful login disconnects nothing.
    EXPECT_TRUE(core_bodies("brokers.disconnect").empty()) << row.broker;
  }
  EXPECT_EQ(browser_->addresses().size(), rows.size());
  EXPECT_TRUE(revocations().empty()) << "a kept Kite token is not revoked";
}

// A browser flag that is not a boolean is refused by the dispatcher before any core call or
// attempt.
TEST_F(BrokerLogin, ArgumentErrorsComeBeforeAnyAttempt) {
  core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
  const std::string answer = begin(args(kConnA, {{"browser", "yes"}}));
  EXPECT_NE(answer.find("invalid args `browser` for command `broker_auth_begin`"), std::string::npos) << answer;
  EXPECT_TRUE(core_->operation_calls().empty());
  // next_request_ - 1 is the request id args just used.
  EXPECT_FALSE(broker_attempt_registry().is_running(next_request_ - 1));
}

// ---- the sources ----

TEST_F(BrokerLogin, SavedSessionWithBrowserNeedsNoExpectedAccountOrBrowser) {
  // A saved session is handed over as it is, so neither the browser, the expected account nor a
  // window is needed even though browser is set.
  core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
  const json saved = {{"access_token", "saved-token"}};
  put_record(kConnA, session_record("upstox", saved, "2026-12-01"));

  EXPECT_EQ(begin(args(kConnA, {{"useSaved", true}, {"browser", true}})),
            ok_answer(json{{"connection", nullptr}, {"connection_id", kConnA}, {"ok", true}}));
  // A saved session has no attempt id; its stored expiry goes along with the credentials.
  const json delivered = {{"auth_attempt_id", nullptr},
                          {"confirm_legacy_account", false},
                          {"connection_id", kConnA},
                          {"credentials", saved},
                          {"expires_at", "2026-12-01"}};
  EXPECT_EQ(hand_offs(), std::vector<std::string>{delivered.dump()});
  EXPECT_EQ(records()[kConnA], session_record("upstox", saved, nullptr)) << "the answer had no expiry";
  EXPECT_TRUE(browser_->addresses().empty());
  EXPECT_TRUE(presenter_->titles().empty());
}

// With credentialFile and browser, the chosen file supplies the developer app, and its api_key
// becomes the authorize address's client_id.
TEST_F(BrokerLogin, CredentialFileWithBrowserGivesTheDeveloperApp) {
  broker_.script("POST", kUpstoxTokenPath, BrokerAnswer{200, R"({"access_token":"up-token","user_id":"UP1"})"});
  core_with(json::array({connection(kConnA, "upstox")}),
            {http(200, R"({"auth_attempt_id":"a1","ok":true})"), http(200, R"({"ok":true})")});
  picker_->script(test::ScriptedFileDialog::Mode::chosen, file_with("app.json", R"({"api_key":"file-key","api_secret":"file-secret"})"));

  EXPECT_EQ(begin(args(kConnA, {{"browser", true}, {"credentialFile", true}, {"expectedAccount", "UP1"}})),
            ok_answer(json{{"connection", nullptr}, {"connection_id", kConnA}, {"ok", true}}));
  ASSERT_EQ(browser_->addresses().size(), 1u);
  EXPECT_NE(browser_->addresses()[0].find("client_id=file-key&"), std::string::npos) << browser_->addresses()[0];
  const auto asked = picker_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Select a personal broker credential JSON file");
  EXPECT_EQ(asked[0].filter, (app::PickFilter{"Broker credentials", {"json"}}));
  EXPECT_TRUE(presenter_->titles().empty());
  EXPECT_EQ(records()[kConnA], session_record("upstox", json{{"access_token", "up-token"}}, nullptr));
}

// The credential window is built from the core's field list, and typed values are trimmed.
TEST_F(BrokerLogin, CoreFieldListOpensTheWindowWithItsLabels) {
  core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
  // A member named twice outside the list does not concern the list.
  core_->script("brokers.detail",
                core::CoreReply{200, R"({"broker":{"name":"a","name":"b","credential_fields":)"
                                         R"([{"key":"access_token","label":"Access token","required":true}]}})"});
  presenter_->answer_with(json{{"access_token", "  typed  "}});

  EXPECT_EQ(begin(args(kConnA)), ok_answer(json{{"connection", nullptr}, {"connection_id", kConnA}, {"ok", true}}));
  EXPECT_EQ(presenter_->titles(), std::vector<std::string>{"Connect upstox"});
  EXPECT_EQ(presenter_->fields(), (std::vector<std::vector<Field>>{{{"access_token", "Access token", true}}}));
  EXPECT_EQ(core_bodies("brokers.detail").size(), 1u);
  // The second operation call, after the connection list, asks for the broker's detail by
  // broker_id.
  EXPECT_EQ(core_->operation_calls()[1].query_json, std::optional<std::string>(R"({"broker_id":"upstox"})"));
  EXPECT_EQ(records()[kConnA], session_record("upstox", json{{"access_token", "typed"}}, nullptr));
}

// A file of exactly 65,536 bytes and a file starting with a byte-order mark are both accepted.
TEST_F(BrokerLogin, CredentialFileBoundaries) {
  const std::string body = R"({"access_token":"file-token"})";
  struct Row {
    std::string name;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"65,536 bytes", body + std::string(65'536 - body.size(), ' ')},
      {"byte-order mark", "\xEF\xBB\xBF" + body},
  };
  for (const Row& row : rows) {
    clear_record(kConnA);
    core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
    picker_->script(test::ScriptedFileDialog::Mode::chosen, file_with("creds.json", row.bytes));
    EXPECT_EQ(begin(args(kConnA, {{"credentialFile", true}})),
              ok_answer(json{{"connection", nullptr}, {"connection_id", kConnA}, {"ok", true}}))
        << row.name;
    EXPECT_EQ(records()[kConnA], session_record("upstox", json{{"access_token", "file-token"}}, nullptr)) << row.name;
  }
}

// Dismissing the picker or a window answers cancelled; a pick that never calls back or is not a
// local file answers a sentence; none of them reaches the hand-off or the vault.
TEST_F(BrokerLogin, DismissalsAnswerCancelledAndADroppedPickIsASentence) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    json extra;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"picker dismissed", [&] { picker_->script(test::ScriptedFileDialog::Mode::dismissed); }, {{"credentialFile", true}},
       ok_answer(cancelled())},
      {"window cancelled", [&] { presenter_->set_mode(ScriptedPresenter::Mode::cancelled); }, json::object(),
       ok_answer(cancelled())},
      {"developer window cancelled", [&] { presenter_->set_mode(ScriptedPresenter::Mode::cancelled); },
       {{"browser", true}, {"expectedAccount", "UP1"}}, ok_answer(cancelled())},
      {"picker dropped the callback", [&] { picker_->script(test::ScriptedFileDialog::Mode::drop); }, {{"credentialFile", true}},
       err_answer(kCredentialSelectionCancelled)},
      {"not a local file", [&] { picker_->script(test::ScriptedFileDialog::Mode::not_local); }, {{"credentialFile", true}},
       err_answer(kChooseLocalFile)},
  };
  for (const Row& row : rows) {
    core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
    core_->script("brokers.detail", core::CoreReply{200, kUpstoxFields.dump()});
    row.arrange();
    EXPECT_EQ(begin(args(kConnA, row.extra)), row.answer) << row.name;
    EXPECT_EQ(listener_->connections(), 0) << row.name;
    EXPECT_FALSE(records().contains(kConnA)) << row.name;
  }
}

// A cancel while the window is open answers the cancel at once, and the login then answers
// cancelled even if a value arrives late.
TEST_F(BrokerLogin, CancelWhileTheWindowIsOpenAnswersCancelled) {
  core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
  core_->script("brokers.detail", core::CoreReply{200, kUpstoxFields.dump()});
  presenter_->set_mode(ScriptedPresenter::Mode::keep);
  const json call = args(kConnA);
  auto reply = begin_later(call);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (presenter_->titles().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(presenter_->titles().size(), 1u);

  EXPECT_EQ(cancel(call.at("requestId").get<std::uint64_t>()), ok_answer(nullptr));
  // The window closes on its own once it sees the flag; here the user's
  // late entry stands in for it.
  std::optional<WindowRequest> window = presenter_->take_kept();
  ASSERT_TRUE(window);
  // The cancel raised the flag the window watches.
  EXPECT_TRUE(window->flag->load());
  window->reply.send(json{{"access_token", "late"}});
  EXPECT_EQ(reply->wait(10s), ok_answer(cancelled()));
  // The late value never reached the hand-off.
  EXPECT_EQ(listener_->connections(), 0);
  EXPECT_FALSE(records().contains(kConnA));
}

// ---- refusals before any credential reaches the core ----

TEST_F(BrokerLogin, RefusalsBeforeTheHandOff) {
  struct Row {
    std::string name;
    json connections;
    std::function<void()> arrange;
    std::string id;
    json extra;
    std::string_view sentence;
    // Hand-offs expected before the refusal; only the row whose begin_auth answer lacks an attempt
    // id makes one.
    int begin_auth_hand_offs = 0;
  };
  const json upstox = json::array({connection(kConnA, "upstox")});
  // Each helper returns an arrangement run after the per-row defaults, so a row overrides only
  // what it names.
  const auto saved = [](std::string text) { return [text] { put_record(kConnA, text); }; };
  const auto detail = [this](std::string body) {
    return [this, body] { core_->script("brokers.detail", core::CoreReply{200, body}); };
  };
  const auto file = [this](std::string bytes) {
    return [this, bytes] { picker_->script(test::ScriptedFileDialog::Mode::chosen, file_with("creds.json", bytes)); };
  };
  const json use_saved = {{"useSaved", true}};
  const json from_file = {{"credentialFile", true}};
  // Notable rows: a member named twice is refused in a field list and in a file; the file of
  // 65,537 bytes is 20 bytes of JSON plus 65,517 spaces; a folder counts as not small; a leftover
  // retirement marker blocks a zerodhaKite login.
  const std::vector<Row> rows = {
      {"blank expected account", upstox, [] {}, kConnA, {{"browser", true}, {"expectedAccount", " \t "}},
       kExpectedAccountMissing},
      {"unknown connection", upstox, [] {}, kConnB, use_saved, app::kConnectionUnavailable},
      {"wrong-shape connection id", json::array({connection("abc", "fyers")}), [] {}, "abc", use_saved,
       kInvalidConnection},
      {"no saved entry", upstox, [] {}, kConnA, use_saved, kNoSavedSession},
      {"saved entry not JSON", upstox, saved("{oops"), kConnA, use_saved, kSavedSessionUnreadable},
      {"saved for cleanup only", upstox,
       saved(R"({"broker_id":"upstox","cleanup_only":true,"credentials":{"access_token":"t"}})"), kConnA, use_saved,
       kSessionForCleanupOnly},
      {"saved for another broker", upstox, saved(R"({"broker_id":"fyers","credentials":{"access_token":"t"}})"),
       kConnA, use_saved, kCredentialsOfAnotherBroker},
      {"saved without credentials", upstox, saved(R"({"broker_id":"upstox"})"), kConnA, use_saved,
       kCredentialRecordInvalid},
      {"saved credentials with a line feed", upstox,
       saved(R"({"broker_id":"upstox","credentials":{"access_token":"a\nb"}})"), kConnA, use_saved,
       broker_forms::kInvalidCredentialFile},
      {"detail call fails", upstox,
       [this] {
         core_->script("brokers.detail",
                       test::FakeCoreLink::OperationAnswer(Failure{core::CoreCallError{"busy", "Busy.", 503}}));
       },
       kConnA, json::object(), kFieldsUnreadable},
      {"detail without a field list", upstox, detail(R"({"broker":{"name":"Upstox"}})"), kConnA, json::object(),
       kFieldsUnavailable},
      {"detail not JSON", upstox, detail("fields"), kConnA, json::object(), kFieldsUnavailable},
      {"field without required", upstox,
       detail(R"({"broker":{"credential_fields":[{"key":"access_token","label":"Token"}]}})"), kConnA, json::object(),
       kFieldsInvalid},
      {"field naming label twice", upstox,
       detail(R"({"broker":{"credential_fields":[{"key":"access_token","label":"A","label":"B","required":true}]}})"),
       kConnA, json::object(), kFieldsInvalid},
      {"file holding request_token", upstox, file(R"({"request_token":"r"})"), kConnA, from_file,
       broker_forms::kInvalidCredentialFile},
      {"file not JSON", upstox, file("api_key=k"), kConnA, from_file, kCredentialFileNotJson},
      {"file naming a member twice", upstox, file(R"({"access_token":"a","access_token":"b"})"), kConnA, from_file,
       kCredentialFileNotJson},
      {"file of 65,537 bytes", upstox, file(R"({"access_token":"t"})" + std::string(65'537 - 20, ' ')), kConnA,
       from_file, kCredentialFileNotSmall},
      {"a folder", upstox, [this] { picker_->script(test::ScriptedFileDialog::Mode::chosen, data_dir); }, kConnA, from_file,
       kCredentialFileNotSmall},
      {"pending retirement of zerodhaKite", json::array({connection(kConnA, "zerodhaKite")}),
       [this] { std::ofstream(marker()) << "1"; }, kConnA, use_saved, kZerodhaRetirementIncomplete},
      {"begin_auth without an attempt id", upstox,
       [this] { presenter_->answer_with(json{{"api_key", "k"}, {"api_secret", "s"}}); }, kConnA, {{"browser", true}, {"expectedAccount", "UP1"}},
       kBrowserLoginNotBegun, 1},
  };
  // Defaults for every row: a typed token, no record, no marker, a fresh core and the upstox field
  // list.
  for (const Row& row : rows) {
    presenter_->answer_with(json{{"access_token", "typed"}});
    clear_record(kConnA);
    std::filesystem::remove(marker());
    core_with(row.connections, {http(200, R"({"ok":true})")});
    core_->script("brokers.detail", core::CoreReply{200, kUpstoxFields.dump()});
    row.arrange();
    // The vault before the call, so the row can show it was left exactly as found.
    const std::map<std::string, std::string> before = records();

    EXPECT_EQ(begin(args(row.id, row.extra)), err_answer(row.sentence)) << row.name;
    EXPECT_EQ(listener_->connections(), row.begin_auth_hand_offs) << row.name;
    for (const std::string& body : hand_offs()) EXPECT_EQ(body.find("credentials"), std::string::npos) << row.name;
    EXPECT_EQ(records(), before) << row.name;
    // A blank expected account is refused before the connection list is read.
    if (row.sentence == kExpectedAccountMissing) {
      EXPECT_TRUE(core_->operation_calls().empty()) << row.name << ": refused before any core call";
    }
  }
  // Leaves no marker for later tests.
  std::filesystem::remove(marker());
}

// ---- the core restarting, the failed save ----

TEST_F(BrokerLogin, CoreRestartBeforeOrDuringTheHandOffSavesNothing) {
  struct Row {
    std::string name;
    bool during;
    std::string_view sentence;
    int hand_offs;
  };
  const std::vector<Row> rows = {
      {"before", false, kConnectionChangedBeforeHandOff, 0},
      {"during", true, kEngineRestarted, 1},
  };
  for (const Row& row : rows) {
    clear_record(kConnA);
    const auto before_logouts = revocations().size();
    core_with(json::array({connection(kConnA, "zerodha")}),
              {http(200, R"({"ok":true})", row.during ? std::function<void()>([this] { restart_core(); }) : nullptr)});
    core_->script("brokers.detail", core::CoreReply{200, kKiteFields.dump()});
    // In the before row the restart happens while the window is answered, before any hand-off.
    presenter_->answer_with(json{{"access_token", "typed-" + row.name}, {"api_key", "k1"}},
                            row.during ? std::function<void()>() : [this] { restart_core(); });

    EXPECT_EQ(begin(args(kConnA)), err_answer(row.sentence)) << row.name;
    EXPECT_EQ(listener_->connections(), row.hand_offs) << row.name;
    EXPECT_TRUE(records().empty()) << row.name;
    const auto seen = revocations();
    ASSERT_EQ(seen.size(), before_logouts + 1) << row.name << ": the typed token went back to Kite";
    // The revocation carries the row's own typed token.
    EXPECT_NE(seen.back().find("access_token=typed-" + row.name), std::string::npos) << row.name;
  }
}

// When the session cannot be written, the login disconnects the connection it just handed over and
// stores nothing.
TEST_F(BrokerLogin, FailedSaveDisconnectsTheSession) {
  core_with(json::array({connection(kConnA, "upstox")}), {http(200, R"({"ok":true})")});
  core_->script("brokers.detail", core::CoreReply{200, kUpstoxFields.dump()});
  presenter_->answer_with(json{{"access_token", "typed"}});
  // Fails every atomic write at its write step, so the session save fails after the hand-off
  // succeeded.
  tarn::testing::set_atomic_write_fault([](tarn::testing::AtomicWriteStep step) { return step == tarn::testing::AtomicWriteStep::write; });

  EXPECT_EQ(begin(args(kConnA)), err_answer(kSessionNotSavedDisconnected));
  // Cleared before the checks so reading the vault is unaffected.
  tarn::testing::set_atomic_write_fault(nullptr);
  EXPECT_EQ(listener_->connections(), 1);
  EXPECT_EQ(core_bodies("brokers.disconnect"), (std::vector<std::string>{json{{"connection_id", kConnA}}.dump()}));
  EXPECT_TRUE(records().empty());
}

// Replacing a zerodha session with a new token keeps the old pair in a separate cleanup record;
// the same token needs none; if that cleanup record cannot be written, the old session stays and
// the connection is disconnected.
TEST_F(BrokerLogin, ReplacingAZerodhaSessionKeepsTheOldTokenForRetirement) {
  const ZerodhaToken old_pair{"k1", "tok-old"};
  struct Row {
    std::string name;
    std::string typed;
    bool write_fault;
    std::string answer;
    std::vector<std::string> records_after;  // entry names
    std::string session_token;               // the token the session entry holds after
    bool disconnected;
  };
  const std::string ok = ok_answer(json{{"connection", nullptr}, {"connection_id", kConnA}, {"ok", true}});
  const std::vector<Row> rows = {
      {"new token", "tok-new", false, ok, {kConnA, cleanup_record_name(old_pair)}, "tok-new", false},
      {"same token", "tok-old", false, ok, {kConnA}, "tok-old", false},
      {"cleanup record not saved", "tok-new", true, err_answer(kSessionNotSavedDisconnected), {kConnA}, "tok-old", true},
  };
  for (const Row& row : rows) {
    // Clears every record, including cleanup records left by earlier rows.
    for (const auto& [name, secret] : records()) clear_record(name);
    put_record(kConnA, session_record("zerodha", json{{"access_token", "tok-old"}, {"api_key", "k1"}}, nullptr));
    core_with(json::array({connection(kConnA, "zerodha")}), {http(200, R"({"ok":true})")});
    core_->script("brokers.detail", core::CoreReply{200, kKiteFields.dump()});
    // The fault is armed when the window is answered, after the old record was put, so it hits
    // only the login's own writes.
    presenter_->answer_with(json{{"access_token", row.typed}, {"api_key", "k1"}},
                            [fault = row.write_fault] {
                              if (fault) {
                                tarn::testing::set_atomic_write_fault(
                                    [](tarn::testing::AtomicWriteStep step) { return step == tarn::testing::AtomicWriteStep::write; });
                              }
                            });
    const auto before_logouts = revocations().size();

    EXPECT_EQ(begin(args(kConnA)), row.answer) << row.name;
    tarn::testing::set_atomic_write_fault(nullptr);
    const auto after = records();
    std::vector<std::string> names;
    for (const auto& [name, secret] : after) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = row.records_after;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << row.name;
    ASSERT_TRUE(after.contains(kConnA)) << row.name;
    // The session entry's token is the new one only when the login succeeded with a new token.
    EXPECT_EQ(held_zerodha_token(json::parse(after.at(kConnA))), (ZerodhaToken{"k1", row.session_token})) << row.name;
    EXPECT_EQ(!core_bodies("brokers.disconnect").empty(), row.disconnected) << row.name;
    // Only the disconnecting row sends a token back to Kite.
    EXPECT_EQ(revocations().size(), before_logouts + (row.disconnected ? 1 : 0)) << row.name;
  }
}

// ---- credentials the core refuses ----

// A credential the core refuses is never stored, yet the core (or its
// broker library) may print it: it is held as one of the host's secrets
// before the core can see it, on each road that hands one over, and a line
// such as "upstox rejected <value> (401)" shows no part of it. A credential
// the host itself refuses before the hand-off is held as well, from the
// moment it was gathered.
TEST_F(BrokerLogin, ACredentialTheCoreRefusesIsHeldBeforeItIsHandedOver) {
  struct Row {
    std::string name;
    std::string value;
    std::function<void(const std::string&)> arrange;
    // The login's arguments, or none: the hand-off is called alone with
    // the credentials as another caller would build them.
    std::optional<json> extra;
    // Counts the begin_auth hand-off of the browser login, so the refused hand-off is the last
    // one.
    int hand_offs = 1;  // before the one that is refused
  };
  const std::vector<Row> rows = {
      {"typed into the form", "Hu7Tr2WqTk5Lm8Qz",
       [this](const std::string& value) {
         core_->script("brokers.detail", core::CoreReply{200, kUpstoxFields.dump()});
         presenter_->answer_with(json{{"access_token", value}});
       },
       json::object()},
      {"read from a credential file", "Fl6Tb0Tz5Rc1Sf2P",
       [this](const std::string& value) {
         picker_->script(test::ScriptedFileDialog::Mode::chosen,
                         file_with("creds.json", json{{"access_token", value}}.dump()));
       },
       json{{"credentialFile", true}}},
      {"built by the browser login", "Br3Ow8Sr5Ln1Kq7Z",
       [this](const std::string& value) {
         broker_.script("POST", kUpstoxTokenPath,
                        BrokerAnswer{200, json{{"access_token", value}, {"user_id", "UP1"}}.dump()});
         presenter_->answer_with(json{{"api_key", "dev-key"}, {"api_secret", "dev-secret"}});
       },
       json{{"browser", true}, {"expectedAccount", "UP1"}}, 2},
      {"a saved session", "Sv6Ed2Ss9Nn4Tk1W",
       [](const std::string& value) {
         put_record(kConnA, session_record("upstox", json{{"access_token", value}}, nullptr));
         // As after a start whose read of the entry came before this run.
         logs::testing::forget_held_secrets();
       },
       json{{"useSaved", true}}},
      {"handed over alone", "Ha5Nd0Ov3Er8Al2N", [](const std::string&) {}, std::nullopt},
  };
  for (const Row& row : rows) {
    logs::testing::forget_held_secrets();
    clear_record(kConnA);
    // Filled by the listener when the refused request arrives, recording whether the value was
    // already held at that moment.
    auto held_on_arrival = std::make_shared<std::optional<bool>>();
    const Script refused = http(401, R"({"detail":"Unauthorized"})", [value = row.value, held_on_arrival] {
      *held_on_arrival = test::is_held(value);
    });
    // hand_offs - 1 begin_auth answers come first, then the refusal.
    std::vector<Script> scripts(static_cast<std::size_t>(row.hand_offs - 1),
                                http(200, R"({"auth_attempt_id":"a1","ok":true})"));
    scripts.push_back(refused);
    core_with(json::array({connection(kConnA, "upstox")}), scripts);
    row.arrange(row.value);
    const std::map<std::string, std::string> before = records();

    if (row.extra) {
      EXPECT_EQ(begin(args(kConnA, *row.extra)), err_answer(kCredentialHandOffRefused)) << row.name;
    } else {
      // The hand-off called directly, as another caller would, with the endpoint the listener
      // serves.
      const json body = {{"connection_id", kConnA}, {"credentials", {{"access_token", row.value}}}};
      const auto answer = test::on_shell(hand_off_broker_credentials(live_, body));
      // Maps success to "ok" so an unexpected success shows in the failure message.
      EXPECT_EQ(answer.ok() ? std::string("ok") : answer.error(), kCredentialHandOffRefused) << row.name;
    }
    ASSERT_EQ(listener_->connections(), row.hand_offs) << row.name;
    // The value did reach the core, so holding it mattered.
    ASSERT_NE(hand_offs().back().find(row.value), std::string::npos) << row.name << ": the core was handed the value";
    EXPECT_EQ(*held_on_arrival, std::optional<bool>(true)) << row.name << ": held when the core received it";
    EXPECT_EQ(records(), before) << row.name << ": nothing stored";
    // No road may show any part of the value in the core's refusal line.
    EXPECT_EQ(test::road_showing("upstox rejected " + row.value + " (401)", row.value), std::nullopt) << row.name;
  }

  // Refused by the host before the credential is handed over, the core
  // having changed meanwhile: a token typed, or one the browser login built.
  struct Refused {
    std::string name;
    std::string value;
    json extra;
    int hand_offs;  // the begin_auth only
  };
  const std::vector<Refused> refusals = {
      {"typed", "Kt2Ph8Zx5Wq3Mv7R", json::object(), 0},
      {"built by the browser login", "Kb6Uw1Lt9Rd4Ns2E", json{{"browser", true}, {"expectedAccount", "ZR1"}}, 1},
  };
  for (const Refused& row : refusals) {
    logs::testing::forget_held_secrets();
    // A zerodha connection whose core changes while the window is answered, so the login stops
    // before handing credentials over.
    core_with(json::array({connection(kConnA, "zerodha")}), {http(200, R"({"auth_attempt_id":"a1","ok":true})")});
    core_->script("brokers.detail", core::CoreReply{200, kKiteFields.dump()});
    broker_.script("POST", kKiteTokenPath, BrokerAnswer{200, kite_answer("ZR1", row.value)});
    // The typed row enters the token itself; the browser row enters the developer app and receives
    // the token from the Kite exchange.
    const json typed = row.hand_offs == 0 ? json{{"access_token", row.value}, {"api_key", "k1"}}
                                          : json{{"api_key", "dev-key"}, {"api_secret", "dev-secret"}};
    presenter_->answer_with(typed, [this] { restart_core(); });
    EXPECT_EQ(begin(args(kConnA, row.extra)), err_answer(kConnectionChangedBeforeHandOff)) << row.name;
    EXPECT_EQ(listener_->connections(), row.hand_offs) << row.name;
    // The value was held even though it never reached the core.
    EXPECT_TRUE(test::is_held(row.value)) << row.name << ": held from the moment the host had it";
  }
  // Later tests start with no held secrets.
  logs::testing::forget_held_secrets();
}

// ---- browser logins that must not keep their token ----

TEST_F(BrokerLogin, ZerodhaTokenOfAnotherAccountIsDiscarded) {
  // The token names OTHER1 while ZR1 is expected, so the login refuses it, revokes it, and
  // disconnects the connection after its begin_auth.
  broker_.script("POST", kKiteTokenPath, BrokerAnswer{200, kite_answer("OTHER1")});
  core_with(json::array({connection(kConnA, "zerodha")}), {http(200, R"({"auth_attempt_id":"a1","ok":true})")});
  presenter_->answer_with(json{{"api_key", "dev-key"}, {"api_secret", "dev-secret"}});

  EXPECT_EQ(begin(args(kConnA, {{"browser", true}, {"expectedAccount", "ZR1"}})), err_answer(kBrokerTokenOtherAccount));
  EXPECT_EQ(core_bodies("brokers.disconnect"), (std::vector<std::string>{json{{"connection_id", kConnA}}.dump()}));
  EXPECT_EQ(listener_->connections(), 1) << "only the begin_auth";
  EXPECT_TRUE(records().empty());
  ASSERT_EQ(revocations().size(), 1u);
  EXPECT_NE(revocations()[0].find("access_token=kite-token"), std::string::npos);
}

// Two upstox connections share one callback port, so a second browser login fails while the first
// still waits.
TEST_F(BrokerLogin, SecondBrowserLoginForTheSameBrokerFindsThePortTaken) {
  // The first login must still be waiting for its callback when the second starts, as the
  // assertion below checks.
  browser_ = std::make_unique<test::FakeBrowser>("req-tok-1", false);
  core_with(json::array({connection(kConnA, "upstox"), connection(kConnB, "upstox")}),
            {http(200, R"({"auth_attempt_id":"a1","ok":true})")});
  presenter_->answer_with(json{{"api_key", "dev-key"}, {"api_secret", "dev-secret"}});
  const json first_call = args(kConnA, {{"browser", true}, {"expectedAccount", "UP1"}});
  auto first = begin_later(first_call);
  // Waits up to 20 seconds for the first login to open its authorize address.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (browser_->addresses().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(browser_->addresses().size(), 1u) << "the first login waits for its callback";

  EXPECT_EQ(begin(args(kConnB, {{"browser", true}, {"expectedAccount", "UP1"}})), err_answer(kCallbackPortInUse));
  // The refused second login disconnects its own connection.
  EXPECT_EQ(core_bodies("brokers.disconnect"), (std::vector<std::string>{json{{"connection_id", kConnB}}.dump()}));

  EXPECT_EQ(cancel(first_call.at("requestId").get<std::uint64_t>()), ok_answer(nullptr));
  // Cancelling the first login answers kBrokerAccountChanged and disconnects kConnA after kConnB.
  EXPECT_EQ(first->wait(20s), err_answer(kBrokerAccountChanged));
  EXPECT_EQ(core_bodies("brokers.disconnect"),
            (std::vector<std::string>{json{{"connection_id", kConnB}}.dump(), json{{"connection_id", kConnA}}.dump()}));
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace tarn::auth
