// The program's own Services (host_services) and a fresh application state on
// an application handle without windows, as the dispatcher reaches them; the
// data folder the program resolves is emptied before and after.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/services.hpp"
#include "app/state.hpp"
#include "core/runtime_trust.hpp"
#include "paths/paths.hpp"
#include "shell/detail/core.hpp"

namespace tarn::auth {

class HostApp {
 public:
  HostApp() {
    app.manage(std::make_shared<app::Services>(app::host_services(core::build_runtime_trust())));
    app.manage(app::make_app_state(std::chrono::seconds(10)));
    std::filesystem::remove_all(data_dir);
  }
  ~HostApp() { std::filesystem::remove_all(data_dir); }
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  shell::App app{std::make_shared<shell::Core>()};
  const std::filesystem::path data_dir = paths::resolve_data_dir();
};

}  // namespace tarn::auth
