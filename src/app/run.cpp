#include "app/run.hpp"
#include "logs/process_log.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "acceptance/config.hpp"
#include "app/dispatch.hpp"
#include "app/policies.hpp"
#include "app/setup.hpp"
#include "app/shell_context.hpp"
#include "async/runtime.hpp"
#include "core/state.hpp"
#include "paths/paths.hpp"
#include "paths/run_profile.hpp"
#include "secrets/audit_log.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"

namespace tarn::app {

namespace {

// A fatal stop: the message on standard error, nothing else runs.
[[noreturn]] void fatal(const std::string& message) {
  const std::string line = message + "\n";
  std::fputs(line.c_str(), stderr);
  log::flush();
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void run(RunOptions options) {
  // Whatever the program that started us left ignored goes back to its
  // default, so that no child inherits it, however it is started. Then a
  // write to a pipe whose reader has gone (a speech child that exited) must
  // answer EPIPE, not end the host. Set before any thread exists; the
  // children reset SIGPIPE before they run.
  default_inherited_internal_signals();
  ::signal(SIGPIPE, SIG_IGN);

  // 1. The acceptance gate, before anything else exists.
  const acceptance::AcceptanceOutcome& outcome = acceptance::acceptance_config();
  if (const auto* refusal = std::get_if<acceptance::Refusal>(&outcome)) {
    const std::string line = "Acceptance isolation refused: " + refusal->sentence + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  // The layers below learn the run's profile from here, before any thread
  // that reads it exists; none of them asks the acceptance gate itself.
  paths::set_run_profile(acceptance::run_profile(outcome));
  // The folders on the way to the data folder are this user's alone (0700,
  // whatever the mask). Made here, before the web engine would make them
  // with the mask's mode for its own data; the data folder itself is made
  // and checked by the setup hook, which reports a failure.
  (void)make_own_folders(paths::resolve_data_dir().parent_path());
  // Records written before the setup hook opens the logs are dropped: the
  // process log writes nothing until its folder is recorded, and the facade's
  // own stderr fallback (unscrubbed) is never used by the program.
  logs::install_app_logger();
  // Audited actions reach the event log from here on, and "audit.log" once
  // the setup hook has recorded the logs folder.
  secrets::install_audit_log();
  const auto* accepted = std::get_if<acceptance::AcceptanceConfig>(&outcome);
  options.services.acceptance_phase = acceptance::acceptance_phase();

  // 2. The host runtime: two workers for the core supervisor.
  async::Runtime* host = nullptr;
  try {
    host = &async::host_runtime();
  } catch (const std::exception& e) {
    fatal(std::string("failed to build the async runtime: ") + e.what());
  }

  // 3. The builder, with the host runtime's handle in the managed state.
  shell::Builder builder;
  builder.manage(core::HostRuntime{host});
  auto services = std::make_shared<Services>(std::move(options.services));
  builder.manage(services);

  // 4. Single instance, in normal runs only: a later launch hands its command
  //    line and working directory to this one and ends.
  if (!accepted) {
    builder.single_instance([account = services->account](shell::App& app, const shell::Handoff& handoff) {
      account->handle_single_instance(app, handoff.argv, handoff.cwd);
    });
  }

  // 5. The application context, once, on its own thread with an 8 MiB stack.
  Context context = create_context_or_exit(options.context);

  // 6. Acceptance runs keep each window's web data in the isolated folder.
  if (accepted) apply_acceptance_windows(context, accepted->data_dir);

  // 7. Facilities. The clipboard, file dialogs, opener, deep-link scheme and
  //    updater of this shell are services called where needed; only the
  //    navigation guard is registered, before any window exists, so that it
  //    sees the first load.
  builder.plugin(shell::Plugin{"navigation-guard", services->allow_navigation});

  // 8. The host's hooks.
  builder.on_command(dispatch_command);
  builder.setup([after = std::move(options.after_setup)](shell::App& app) -> Status {
    if (auto done = setup_app(app); !done) return done;
    return after ? after(app) : Status(Ok{});
  });
  builder.on_permission_request(handle_permission_request);
  builder.on_menu_event(services->handlers.menu_event);
  builder.on_window_event(services->handlers.window_event);

  // 9. Build. The context stays in the managed state, read-only, for the
  //    commands that answer from it.
  auto shared_context = std::make_shared<const Context>(std::move(context));
  builder.manage(ManagedContext{shared_context});
  auto app = builder.build(shell_context(std::move(shared_context)));
  if (!app) fatal("error while building Tarn Agent: " + app.error());

  // 10. The main thread belongs to the event loop from here on.
  app->run(services->handlers.run_event);
}

}  // namespace tarn::app
