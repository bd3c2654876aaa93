// The stand-in core installed where the program looks for its runtime: an
// installed layout in a temporary folder (<dir>/bin/tarnagent as the
// executable path, the sealed stand-in in <dir>/lib/tarnagent/runtime), the
// data directory $XDG_DATA_HOME/Tarnagent emptied and given the scenario,
// and an application launched through the setup hook on a blank main window
// under the display of the test run.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/state.hpp"
#include "core/test_support.hpp"
#include "paths/paths.hpp"
#include "paths/resources.hpp"
#include "shell/blank_assets.hpp"

namespace tarn::app::test_core {

struct Installed {
  core::test::TempDir dir;
  std::filesystem::path runtime = dir.path() / "lib" / "tarnagent" / "runtime";
  std::string digest;
  std::filesystem::path data;

  explicit Installed(const nlohmann::json& scenario) {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_directories(runtime.parent_path());
    digest = core::test::make_runtime(runtime);
    paths::testing::set_executable_path_source(
        [exe = dir.path() / "bin" / "tarnagent"]() -> std::optional<std::filesystem::path> { return exe; });
    data = paths::resolve_data_dir();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    core::test::write_scenario(data, scenario);
  }
  ~Installed() {
    for (auto& e : core::test::read_events(data)) {
      if (e["event"] == "launch") ::kill(-e["pgid"].get<pid_t>(), SIGKILL);
    }
    paths::testing::set_executable_path_source({});
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The stand-in's log lines of `kind` ("launch", "request", ...).
  std::vector<nlohmann::json> events(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : core::test::read_events(data)) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }
  // The requests the stand-in received for `path`, in order.
  std::vector<nlohmann::json> requests(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events("request")) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }
};

// A launched application with `services`, the host runtime and the setup hook.
inline Result<shell::App> launch(Services services) {
  auto built = shell::Builder()
                   .manage(std::make_shared<Services>(std::move(services)))
                   .manage(core::HostRuntime{&async::host_runtime()})
                   .setup(setup_app)
                   .build(testing::blank_main_window_context());
  if (!built) return built;
  if (auto launched = built->launch(); !launched) return fail(launched.error());
  return built;
}

// Stops a supervisor the application still runs and lets the application go.
inline void stop_and_release(std::optional<shell::App>& app) {
  using namespace std::chrono_literals;
  if (app) {
    AppState& state = app_state(*app);
    if (state.supervisor->task_alive.load()) {
      state.supervisor_running.store(true);
      auto stop = asio::co_spawn(async::shell_runtime().executor(), app_services(*app).core->stop_core(*app, 20s),
                                 asio::use_future);
      stop.wait_for(30s);
    }
  }
  app.reset();
}

}  // namespace tarn::app::test_core
