// Process entry: run() turns the command line and environment into a running
// window shell and never returns.
#pragma once

#include <functional>

#include "app/context.hpp"
#include "app/services.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

struct RunOptions {
  // The neighbouring modules: host_services(), with stand-ins where a module
  // does not exist yet.
  Services services;
  // Makes the application context; runs once, on a thread of its own.
  ContextBuilder context;
  // Runs after the setup hook succeeded, inside it (test hosts add probes).
  std::function<Status(shell::App&)> after_setup;
};

// In order: every signal inherited as ignored back to its default, then
// SIGPIPE ignored for the whole process; the acceptance gate ("Acceptance isolation refused: {}", status
// 2, before anything exists), whose outcome becomes the run profile that the
// layers below read (paths::set_run_profile); the host runtime; the builder with the host
// runtime's handle; the single-instance hand-off (normal runs only); the
// context on its own 8 MiB thread (status 101 when it fails); the acceptance
// runs' web-view data; the navigation guard; the dispatcher, setup hook,
// permission hook, menu- and window-event handlers; build; run with the run-event handler.
[[noreturn]] void run(RunOptions options);

}  // namespace tarn::app
