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
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/quiet_sink.hpp"
#include "core/test_support.hpp"
#include "paths/paths.hpp"
#include "shell/blank_assets.hpp"
#include "shell/resources.hpp"
#include "support/fake_services.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }


// An installed layout in a temporary folder: <dir>/bin/tarnagent (as the
// executable path) and the sealed stand-in in <dir>/lib/tarnagent/runtime;
// the data directory is then $XDG_DATA_HOME/Tarnagent.
struct Installed {
  core::test::TempDir dir;
  fs::path runtime = dir.path() / "lib" / "tarnagent" / "runtime";
  std::string digest;
  fs::path data;

  explicit Installed(const json& scenario) {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(runtime.parent_path());
    digest = core::test::make_runtime(runtime);
    shell::testing::set_executable_path_source(
        [exe = dir.path() / "bin" / "tarnagent"]() -> std::optional<fs::path> { return exe; });
    data = paths::resolve_data_dir();
    fs::remove_all(data);
    fs::create_directories(data);
    core::test::write_scenario(data, scenario);
  }
  ~Installed() {
    for (auto& e : core::test::read_events(data)) {
      if (e["event"] == "launch") ::kill(-e["pgid"].get<pid_t>(), SIGKILL);
    }
    shell::testing::set_executable_path_source({});
  }
};

// A launched application whose core link is the program's, trusting `digest`.
Result<shell::App> launch(const std::string& digest) {
  test::FakeServices fakes;
  Services services = fakes.services();
  services.core = make_core_link(core::test::trust_in(digest), std::make_shared<core::test::QuietSink>());
  auto built = shell::Builder()
                   .manage(std::make_shared<Services>(std::move(services)))
                   .manage(core::HostRuntime{&async::host_runtime()})
                   .setup(setup_app)
                   .build(testing::blank_main_window_context());
  if (!built) return built;
  if (auto launched = built->launch(); !launched) return fail(launched.error());
  return built;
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
