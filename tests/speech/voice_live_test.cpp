// voice_live_prepare through the program's dispatcher with the program's own
// services (speech_app.hpp): the fake account server answers
// "/v1/voice/token" as each row scripts it, and an in-process listener,
// proved as the core by the real core link, receives the runtime
// configuration. Each row asserts the answer, the requests the account
// server saw and the documents the core received.
#include <unistd.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "core/endpoint.hpp"
#include "core/process.hpp"
#include "core/state.hpp"
#include "speech/speech_app.hpp"
#include "logs/known_secrets.hpp"
#include "speech_linux/voice_live.hpp"
#include "support/handed_secrets.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"

namespace tarn::speech::test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using tarn::test::AccountAnswer;

static const tarn::testing::PrivateDataHome kDataHome;

const std::string kPath(kVoiceTokenPath);
const std::string kOwnKey = "voice/VOICE_GEMINI_API_KEY";

// The core's side: every body posted to /runtime/config, answered with `status`.
class CoreListener {
 public:
  CoreListener()
      : server_([this](const tarn::test::SeenRequest& request, tarn::test::ServerConnection& conn) {
          int status = 200;
          {
            std::lock_guard lock(mutex_);
            if (request.path == "/runtime/config") {
              documents_.push_back(request.body);
              // The document as a log would show it at the moment it arrived.
              std::string hidden;
              if (!logs::hide_held_secrets(request.body, "#", hidden)) hidden = request.body;
              as_logged_.push_back(std::move(hidden));
            }
            status = status_;
          }
          conn.write(tarn::test::http_answer(status, "{}"));
        }) {}

  void answer_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  Strings documents() const {
    std::lock_guard lock(mutex_);
    return documents_;
  }
  // Each document with the values held when it arrived hidden.
  Strings as_logged() const {
    std::lock_guard lock(mutex_);
    return as_logged_;
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  mutable std::mutex mutex_;
  int status_ = 200;
  Strings documents_;
  Strings as_logged_;
  tarn::test::LoopbackServer server_;  // last: its threads stop before the fields above go
};

class VoiceLive : public SpeechApp {
 protected:
  // This process, listening on the listener's port, is the live core.
  void core_running(bool running) {
    std::optional<core::CoreEndpoint> live;
    if (running) {
      auto identity = core::read_process_identity(::getpid());
      ASSERT_TRUE(identity.ok());
      core::CoreEndpoint endpoint;
      endpoint.token = "control_" + std::string(40, 'T');  // shaped like the core's tokens
      endpoint.launch_id = "voice-test";
      endpoint.port = core_.port();
      endpoint.pid = identity->pid;
      endpoint.start_time = identity->start_time;
      live = endpoint;
    }
    *app::app_state(app_).supervisor->live.lock() = live;
  }

  // A fresh vault holding exactly `entries`.
  void vault_holds(const std::map<std::string, std::string>& entries) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    for (const auto& [key, value] : entries) put(key, value);
  }

  CoreListener core_;
};

std::string voice_document(const std::string& token) {
  return R"({"scope":"voice","values":{"VOICE_GEMINI_API_KEY":)" + json(token).dump() +
         R"(,"VOICE_GEMINI_MODEL":"gemini-3.5-transcribe-live"}})";
}

struct PrepareRow {
  std::string name;
  std::map<std::string, std::string> vault;
  bool core = true;
  bool sign_out_pending = false;
  AccountAnswer server = AccountAnswer::json(200, json{{"token", "auth_tokens/row"}});
  int core_status = 200;
  std::string answer;
  std::size_t requests = 0;
  Strings documents;
};

TEST_F(VoiceLive, DecisionTable) {
  const std::map<std::string, std::string> signed_in = {{"app/AUTH_SESSION_TOKEN", "s1"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(signed_in.begin(), signed_in.end());
    return more;
  };
  const std::string longest = "auth_tokens/" + std::string(500, 'x');
  const std::string too_long = longest + "x";
  ASSERT_EQ(longest.size(), 512u);
  const std::string yes = tarn::test::ok_answer(true);
  const std::string no = tarn::test::ok_answer(false);
  const AccountAnswer valid = AccountAnswer::json(200, json{{"token", "auth_tokens/abc-123"}});

  std::vector<PrepareRow> rows = {
      {.name = "OwnKeyActive", .vault = with({{kOwnKey, "own"}}), .answer = yes},
      {.name = "OwnKeyPausedTakesTheAccountPath",
       .vault = with({{kOwnKey, "own"}, {kOwnKey + ".disabled", "1"}}),
       .server = valid,
       .answer = yes,
       .requests = 1,
       .documents = {voice_document("auth_tokens/abc-123")}},
      {.name = "PausedWhateverTheMarkersValue",
       .vault = with({{kOwnKey, "own"}, {kOwnKey + ".disabled", "no"}}),
       .server = valid,
       .answer = yes,
       .requests = 1,
       .documents = {voice_document("auth_tokens/abc-123")}},
      {.name = "NoCoreRunning", .vault = signed_in, .core = false, .answer = no},
      {.name = "NoSessionToken", .vault = {}, .answer = no},
      {.name = "EmptySessionToken", .vault = {{"app/AUTH_SESSION_TOKEN", ""}}, .answer = no},
      {.name = "Unauthorized", .vault = signed_in, .server = AccountAnswer::json(401, json::object()), .answer = no,
       .requests = 1},
      {.name = "NoContent", .vault = signed_in, .server = AccountAnswer::text(204, ""), .answer = no, .requests = 1},
      {.name = "TokenOf11Bytes", .vault = signed_in, .server = AccountAnswer::json(200, json{{"token", "auth_tokens"}}),
       .answer = no, .requests = 1},
      {.name = "TokenOf513Bytes", .vault = signed_in, .server = AccountAnswer::json(200, json{{"token", too_long}}),
       .answer = no, .requests = 1},
      {.name = "TokenWithoutThePrefix", .vault = signed_in,
       .server = AccountAnswer::json(200, json{{"token", "other_tokens/abc"}}), .answer = no, .requests = 1},
      {.name = "TokenNotAText", .vault = signed_in, .server = AccountAnswer::json(200, json{{"token", 12}}),
       .answer = no, .requests = 1},
      {.name = "ValidToken", .vault = signed_in, .server = valid, .answer = yes, .requests = 1,
       .documents = {voice_document("auth_tokens/abc-123")}},
      {.name = "TokenOfExactly512Bytes", .vault = signed_in, .server = AccountAnswer::json(200, json{{"token", longest}}),
       .answer = yes, .requests = 1, .documents = {voice_document(longest)}},
      {.name = "CoreRejectsThePush", .vault = signed_in, .server = valid, .core_status = 500,
       .answer = tarn::test::err_answer("runtime config rejected (HTTP 500)"), .requests = 1,
       .documents = {voice_document("auth_tokens/abc-123")}},
      // Last: the pending sign-out stays for the rest of this run.
      {.name = "SignOutPending", .vault = signed_in, .sign_out_pending = true, .server = valid, .answer = no},
  };
  for (const PrepareRow& row : rows) {
    vault_holds(row.vault);
    core_running(row.core);
    if (row.sign_out_pending) sign_out_pending();
    server_.script(kPath, row.server);
    core_.answer_with(row.core_status);
    const std::size_t requests_before = server_.requests_to(kPath).size();
    const std::size_t documents_before = core_.documents().size();

    EXPECT_EQ(call("voice_live_prepare", json::object()), row.answer) << row.name;

    const auto requests = server_.requests_to(kPath);
    ASSERT_EQ(requests.size() - requests_before, row.requests) << row.name;
    if (row.requests > 0) {
      EXPECT_EQ(requests.back().body, json({{"token", "s1"}})) << row.name;
    }
    const Strings documents = core_.documents();
    EXPECT_EQ(Strings(documents.begin() + static_cast<std::ptrdiff_t>(documents_before), documents.end()),
              row.documents)
        << row.name;
    EXPECT_EQ(vault().count(kOwnKey), row.vault.count(kOwnKey)) << row.name << ": the token is never stored";
    EXPECT_EQ(vault().size(), row.vault.size()) << row.name << ": nothing is written to the vault";
  }
}

// The token is stored nowhere, so nothing else holds it: it is held before
// it is pushed, and a core that refuses it and prints it shows no part of
// it. Through the program's own core link, and through a push port that
// holds nothing itself.
TEST_F(VoiceLive, TheTokenIsHeldWhenTheCoreRefusesIt) {
  const std::string token = "auth_tokens/Vt4Rk8Lm2Qz6Hn1P";
  const std::string rejected = "runtime config rejected (HTTP 401)";
  vault_holds({{"app/AUTH_SESSION_TOKEN", "s1"}});
  core_running(true);
  server_.script(kPath, AccountAnswer::json(200, json{{"token", token}}));

  // The program's core link, to a core answering 401.
  logs::testing::forget_held_secrets();
  core_.answer_with(401);
  EXPECT_EQ(call("voice_live_prepare", json::object()), tarn::test::err_answer(rejected));
  ASSERT_EQ(core_.documents(), Strings{voice_document(token)});
  ASSERT_EQ(core_.as_logged().size(), 1u);
  EXPECT_EQ(core_.as_logged()[0].find("Vt4Rk8Lm2Qz6Hn1P"), std::string::npos)
      << "held when the core received it: " << core_.as_logged()[0];
  EXPECT_EQ(tarn::test::road_showing("voice rejected " + token + " (401)", "Vt4Rk8Lm2Qz6Hn1P"), std::nullopt);

  // A push port of its own.
  logs::testing::forget_held_secrets();
  std::optional<bool> held_when_pushed;
  LiveVoicePorts ports{
      .live_core = [] { return std::optional<core::CoreEndpoint>(core::CoreEndpoint{}); },
      .core_access = []() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; },
      .push_config = [&](core::CoreEndpoint, std::string document) -> asio::awaitable<Status> {
        held_when_pushed = document.find(token) != std::string::npos && tarn::test::is_held(token);
        co_return fail(rejected);
      },
  };
  const Result<bool> ready = tarn::test::on_shell(prepare_live_voice(std::move(ports)));
  EXPECT_EQ(ready.ok() ? std::string("ready") : ready.error(), rejected);
  EXPECT_EQ(held_when_pushed, std::optional<bool>(true));
  logs::testing::forget_held_secrets();
}

}  // namespace
}  // namespace tarn::speech::test
