// The program's core link on a real application under the display of the
// test run, with the stand-in core in a sealed runtime where the resource
// folder rule finds it: the "stopped" notice, and the quit path's stop of a
// core that never answers its shutdown request.
#include <gtest/gtest.h>

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/core_link.hpp"
#include "app/installed_core.hpp"
#include "app/quit.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/quiet_sink.hpp"
#include "core/test_support.hpp"
#include "support/fake_services.hpp"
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

}  // namespace
}  // namespace tarn::app
