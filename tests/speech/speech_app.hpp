// An application handle for the speech commands with the program's own
// services (host_services: the real command gate, speech port and core link)
// and a host listener, over the in-memory vault, a sealed speech runtime
// (speech_fixture.hpp) and the fake account server, which the account
// client reaches through its in-process override. Calls go through the
// program's dispatcher; "speech://pulse" events are recorded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "core/state.hpp"
#include "secrets/memory_vault.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "speech/speech_fixture.hpp"
#include "support/fake_account_server.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"

namespace tarn::speech::test {

class SpeechApp : public secrets::MemoryVault {
 protected:
  void SetUp() override {
    MemoryVault::SetUp();
    env_.set("TARNAGENT_REPO", runtime_.root().native());
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      env_.set(name, std::nullopt);
    }
    auth::set_account_api_base_override(server_.base());
    app_.manage(std::make_shared<app::Services>(app::host_services(runtime_.trust())));
    app_.manage(app::make_app_state(std::chrono::seconds(10)));
    app_.manage(core::HostRuntime{&async::host_runtime()});
    app::fill_app_handle_slot(app_);
    app_.listen("speech://pulse", [pulses = pulses_](std::string_view, const nlohmann::json& payload) {
      pulses->add(payload.dump());
    });
  }

  void sign_in() { put("app/AUTH_SESSION_TOKEN", "s1"); }

  // A sign-out recorded as pending in this run: the gate refuses from now on.
  void sign_out_pending() {
    auth::SessionContext& session = *app::app_state(app_).session;
    session.signout_pending = true;
    session.signout_settled = true;
  }

  std::shared_ptr<tarn::test::WaitedReply> start(std::string command, nlohmann::json args) {
    auto reply = std::make_shared<tarn::test::WaitedReply>();
    shell::Invocation invocation(std::move(command), std::move(args), "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply;
  }
  std::string call(std::string command, nlohmann::json args) {
    return start(std::move(command), std::move(args))->wait(std::chrono::seconds(30));
  }

  SpeechState& state() { return *app::app_state(app_).speech; }

  tarn::testing::ScopedEnv env_;
  SpeechRuntime runtime_;
  tarn::test::FakeAccountServer server_;
  std::shared_ptr<tarn::test::Recorder> pulses_ = std::make_shared<tarn::test::Recorder>();
  shell::App app_{std::make_shared<shell::Core>()};
};

}  // namespace tarn::speech::test
