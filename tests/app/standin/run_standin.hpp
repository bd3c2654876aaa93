// The real start-up and host services, with the runtime check trusting the
// stand-in runtime sealed beside the program at build time. Shared by the
// stand-in program, the stand-ins development program and the window
// programs that walk the page.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/run.hpp"
#include "core/runtime_trust.hpp"
#include "standin_trust.hpp"
#include "web_assets.hpp"

namespace tarn::standin {

/** Runs at the end of the setup hook when set (a window program's page walk); set it before the run. */
inline std::function<Status(shell::App&)> after_setup;

[[noreturn]] inline void run_with_standin_runtime() {
  core::RuntimeTrust trust = core::build_runtime_trust();
  trust.expected_seal_sha256 = std::string(kSealSha256);
  trust.owner_uid = kOwnerUid;
  app::RunOptions options{
      .services = app::host_services(std::move(trust)),
      .context = [] { return app::build_context(app::generated::web_assets()); },
      .after_setup = after_setup,
  };
  app::run(std::move(options));
}

}  // namespace tarn::standin
