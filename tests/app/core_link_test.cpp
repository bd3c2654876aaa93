// The program's core link on a real application under the display of the
// test run, with the stand-in core in a sealed runtime where the resource
// folder rule finds it: the "stopped" notice, and the quit path's stop of a
// core that never answers its shutdown request. And what the link hands a
// core (a scripted listener in this process) that refuses it.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/core_link.hpp"
#include "app/installed_core.hpp"
#include "app/quit.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/listener.hpp"
#include "core/quiet_sink.hpp"
#include "core/test_support.hpp"
#include "logs/known_secrets.hpp"
#include "support/fake_services.hpp"
#include "support/handed_secrets.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

using test_core::Installed;

// A launched application whose core link is the program's, trusting `digest`.
Result<shell::App> launch(const std::string& digest) {
  test::FakeServices fakes;
  Services services = fakes.services();
  services.core = make_core_link(core::test::trust_in(digest), std::make_shared<core::test::QuietSink>());
  return test_core::launch(std::move(services));
}

TEST(HostCoreLink, TheStoppedNoticeClearsTheFlagAndReachesTheHostListeners) {
  Installed installed(json::object());
  auto app = launch(installed.digest);
  ASSERT_TRUE(app.ok()) << app.error();
  std::vector<json> heard;
  app->listen("core://status", [&](std::string_view, const json& payload) { heard.push_back(payload); });
  app_state(*app).supervisor_running.store(true);

  app_services(*app).core->emit_core_stopped(*app);
  EXPECT_TRUE(test::iterate_until([&] { return !heard.empty(); }, 5s));
  EXPECT_EQ(heard, (std::vector<json>{json{{"state", "stopped"}}}));
  EXPECT_FALSE(app_state(*app).supervisor_running.load());
  EXPECT_EQ(core::read_core_status(*app_state(*app).supervisor).state, "stopped") << "the record is not touched";
}

TEST(HostCoreLink, TheQuitPathKillsACoreWhoseStopOutlastsItsBudget) {
  Installed installed(json{{"shutdown", "hang"}});
  auto app = launch(installed.digest);
  ASSERT_TRUE(app.ok()) << app.error();
  AppState& state = app_state(*app);
  EXPECT_EQ(state.supervisor_config->lock()->shutdown_grace_seconds, 8.0);
  ASSERT_TRUE(app_services(*app).core->start_core_supervisor(*app));
  ASSERT_TRUE(core::test::eventually([&] { return core::read_core_status(*state.supervisor).state == "ready"; }, 20s));
  const pid_t pgid = static_cast<pid_t>(core::read_core_endpoint(*state.supervisor)->pid);

  test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  auto stop = asio::co_spawn(async::shell_runtime().executor(), stop_core_before_exit(*app, 1000ms), asio::use_future);
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  stop.get();
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.starts_with("WARN app::quit ")) warnings.push_back(line.substr(15));
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "quitting with the core not proved stopped: core did not stop within 1000 ms (state: ready)",
                          "quitting: killed the research core's process group"}));
  // Gone long before the 4 s request and 8 s grace would have ended.
  EXPECT_TRUE(core::test::eventually([&] { return group_gone(pgid); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_TRUE(core::test::eventually([&] { return !state.supervisor->task_alive.load(); }, 10s));
  EXPECT_EQ(core::read_core_status(*state.supervisor).state, "stopped");
}

// Whatever a caller pushes or sends as the host through the program's link,
// the secrets in it are held before the core sees them, also when the core
// refuses them: a key the core refuses is stored nowhere else. What stands
// beside them under readable names stays readable.
TEST(HostCoreLink, TheSecretsItHandsTheCoreAreHeldBeforeTheCoreSeesThem) {
  const auto link = make_core_link(core::test::trust_in("0"), std::make_shared<core::test::QuietSink>());
  struct Row {
    const char* name;
    std::string secret;
    std::string readable;
    std::function<asio::awaitable<bool>(core::CoreEndpoint)> send;  // true when the link answered a failure
  };
  const auto push = [&link](std::string document) {
    return [&link, document](core::CoreEndpoint endpoint) -> asio::awaitable<bool> {
      const Status pushed = co_await link->push_core_config(std::move(endpoint), document);
      co_return !pushed.ok();
    };
  };
  const std::vector<Row> rows = {
      {"a credential payload", "Lk5Mn8Bv2Cx6Zq1W", "model-of-the-day",
       push(R"({"set":[{"scope":"llm","values":{"LLM_API_KEY":"Lk5Mn8Bv2Cx6Zq1W","LLM_MODEL":"model-of-the-day"}}]})")},
      {"a voice document", "auth_tokens/Vo1Ce7Tk4Rn9", "gemini-3.5-transcribe-live",
       push(R"({"scope":"voice","values":{"VOICE_GEMINI_API_KEY":"auth_tokens/Vo1Ce7Tk4Rn9",)"
            R"("VOICE_GEMINI_MODEL":"gemini-3.5-transcribe-live"}})")},
      {"a host operation's body", "Pl7Ug3Kn2Ey8Qs4D", "weather-station",
       [&link](core::CoreEndpoint endpoint) -> asio::awaitable<bool> {
         auto call = link->call_core_operation(std::move(endpoint), "plugins.credentials", std::nullopt,
                                               R"({"credential":"Pl7Ug3Kn2Ey8Qs4D","id":"weather-station","probe":true})",
                                               true);
         const auto answered = co_await std::move(call);
         co_return !answered.ok() || answered->status == 401;
       }},
  };
  for (const Row& row : rows) {
    logs::testing::forget_held_secrets();
    auto held_on_arrival = std::make_shared<std::optional<bool>>();
    core::test::ScriptedListener listener;
    core::test::Script refused;
    refused.answer = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    refused.before_answer = [secret = row.secret, held_on_arrival] { *held_on_arrival = test::is_held(secret); };
    listener.set_scripts({refused});
    const bool refused_answer = asio::co_spawn(async::shell_runtime().executor(),
                                               row.send(core::test::endpoint_of_this_process(listener.port())),
                                               asio::use_future)
                                    .get();
    EXPECT_TRUE(refused_answer) << row.name;
    ASSERT_EQ(listener.received().size(), 1u) << row.name;
    ASSERT_NE(listener.received()[0].find(row.secret), std::string::npos) << row.name << ": the core was handed it";
    EXPECT_EQ(*held_on_arrival, std::optional<bool>(true)) << row.name << ": held when the core received it";
    EXPECT_FALSE(test::is_held(row.readable)) << row.name;
  }
  logs::testing::forget_held_secrets();
}

}  // namespace
}  // namespace tarn::app
