// The speech commands through the program's dispatcher with the program's
// own services (host_services: the real command gate and speech port) on an
// application handle with a host listener, over the in-memory vault, the
// stand-in synthesiser and the fake account server for the sign-out.
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/services.hpp"
#include "app/sign_out_commands.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "core/state.hpp"
#include "secrets/memory_vault.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "speech/session.hpp"
#include "speech/speech_fixture.hpp"
#include "speech_linux/process.hpp"
#include "support/fake_account_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"

namespace tarn::speech::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
static const tarn::testing::PrivateDataHome kDataHome;

class SpeechCommands : public secrets::MemoryVault {
 protected:
  void SetUp() override {
    MemoryVault::SetUp();
    env_.set("TARNAGENT_REPO", runtime_.root().native());
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      env_.set(name, std::nullopt);
    }
    auth::set_account_api_base_override(server_.base());
    app_.manage(std::make_shared<app::Services>(app::host_services(runtime_.trust())));
    app_.manage(app::make_app_state(10s));
    app_.manage(core::HostRuntime{&async::host_runtime()});
    app::fill_app_handle_slot(app_);
    app_.listen("speech://pulse", [pulses = pulses_](std::string_view, const json& payload) {
      pulses->add(payload.dump());
    });
  }

  void sign_in() { put("app/AUTH_SESSION_TOKEN", "s1"); }

  std::shared_ptr<tarn::test::WaitedReply> start(std::string command, json args) {
    auto reply = std::make_shared<tarn::test::WaitedReply>();
    shell::Invocation invocation(std::move(command), std::move(args), "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply;
  }
  std::string call(std::string command, json args) { return start(std::move(command), std::move(args))->wait(); }

  SpeechState& state() { return *app::app_state(app_).speech; }

  tarn::testing::ScopedEnv env_;
  SpeechRuntime runtime_;
  tarn::test::FakeAccountServer server_;
  std::shared_ptr<tarn::test::Recorder> pulses_ = std::make_shared<tarn::test::Recorder>();
  shell::App app_{std::make_shared<shell::Core>()};
};

const Strings kPairedPulses = {R"({"kind":"start"})", R"({"kind":"end"})"};

struct RefusalRow {
  const char* name;
  const char* command;
  json args;
  std::string answer;
};

TEST_F(SpeechCommands, RefusalsStartNothing) {
  const RefusalRow rows[] = {
      {"StopForZero", "speech_stop", {{"requestId", std::uint64_t{0}}}, tarn::test::err_answer(kInvalidSpeechRequest)},
      {"StopAboveTheLargestId", "speech_stop", {{"requestId", std::uint64_t{9007199254740992ull}}},
       tarn::test::err_answer(kInvalidSpeechRequest)},
      {"SpeakSignedOut", "speech_speak", {{"text", "hello"}, {"requestId", std::uint64_t{5}}},
       tarn::test::err_answer("Sign in before using the research core.")},
  };
  for (const RefusalRow& row : rows) {
    EXPECT_EQ(call(row.command, row.args), row.answer) << row.name;
    EXPECT_FALSE(runtime_.ran()) << row.name << ": no process";
    EXPECT_EQ(state().permit.available(), 1u) << row.name;
    EXPECT_EQ(state().highest_retired.load(), 0u) << row.name << ": nothing retired";
  }
  EXPECT_EQ(pulses_->events(), Strings{});
}

TEST_F(SpeechCommands, SpeechStopEndsPlayback) {
  sign_in();
  auto speak = start("speech_speak", {{"text", stand_in_mode("@sleep")}, {"requestId", std::uint64_t{7}}});
  ASSERT_TRUE(runtime_.wait_for_grandchild().has_value());
  const pid_t pgid = *runtime_.pgid();

  EXPECT_EQ(call("speech_stop", {{"requestId", std::uint64_t{7}}}), tarn::test::ok_answer(nullptr));
  EXPECT_EQ(speak->wait(), tarn::test::err_answer(kSpeechStopped));
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(pulses_->events(), kPairedPulses);
  // The stopped id stays retired; a later one speaks.
  EXPECT_EQ(call("speech_speak", {{"text", "again"}, {"requestId", std::uint64_t{7}}}), tarn::test::err_answer(kSpeechRequestStopped));
  EXPECT_EQ(call("speech_speak", {{"text", "again"}, {"requestId", std::uint64_t{8}}}), tarn::test::ok_answer(nullptr));
  EXPECT_EQ(runtime_.input(), "again");
}

TEST_F(SpeechCommands, TheRealSignOutEndsPlayback) {
  sign_in();
  auto speak = start("speech_speak", {{"text", stand_in_mode("@sleep")}, {"requestId", std::uint64_t{9}}});
  ASSERT_TRUE(runtime_.wait_for_grandchild().has_value());
  const pid_t pgid = *runtime_.pgid();

  (void)tarn::test::on_shell(app::perform_sign_out(app_));
  EXPECT_EQ(speak->wait(), tarn::test::err_answer(kSpeechStopped));
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(pulses_->events(), kPairedPulses);
  EXPECT_EQ(state().permit.available(), 1u);
  // Every id handed out until the sign-out is retired.
  EXPECT_EQ(call("speech_speak", {{"text", "x"}, {"requestId", std::uint64_t{10}}}),
            tarn::test::err_answer("Sign in before using the research core."));
  EXPECT_GT(state().highest_retired.load(), 1'000'000'000'000'000ull);
}

}  // namespace
}  // namespace tarn::speech::test
