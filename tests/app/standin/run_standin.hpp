// The real start-up and host services, with the runtime check trusting the
// stand-in runtime sealed beside the program at build time. Shared by the
// stand-in program, the stand-ins development program and the window
// programs that walk the page.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/run.hpp"
#include "app/services.hpp"
#include "core/runtime_trust.hpp"
#include "standin_trust.hpp"
#include "web_assets.hpp"

namespace tarn::standin {

/** Runs at the end of the setup hook when set (a window program's page walk); set it before the run. */
inline std::function<Status(shell::App&)> after_setup;

/** `adjust`, when given, changes the host services before the run (the stand-ins program's update service). */
[[noreturn]] inline void run_with_standin_runtime(const std::function<void(app::Services&)>& adjust = {}) {
  core::RuntimeTrust trust = core::build_runtime_trust();
  trust.expected_seal_sha256 = std::string(kSealSha256);
  trust.owner_uid = kOwnerUid;
  app::Services services = app::host_services(std::move(trust));
  if (adjust) adjust(services);
  app::RunOptions options{
      .services = std::move(services),
      .context = [] { return app::build_context(app::generated::web_assets()); },
      .after_setup = after_setup,
  };
  app::run(std::move(options));
}

}  // namespace tarn::standin
