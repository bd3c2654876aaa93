// The neighbouring modules as the start-up and the commands reach them: one
// port per module, plus the start-up steps that later modules provide. run()
// places one Services into the window shell's managed state before the
// application is built; tests build their own with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "acceptance/config.hpp"
#include "acceptance/runner.hpp"
#include "auth/account.hpp"
#include "auth/brokers.hpp"
#include "broker_forms/ask.hpp"
#include "commands/mod/file_picker.hpp"
#include "core/link.hpp"
#include "core/runtime_trust.hpp"
#include "diagnostics/sources.hpp"
#include "shell/shell.hpp"
#include "speech/services.hpp"
#include "thumbs/services.hpp"
#include "updates/state.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarn::app {

// The steps of the setup hook that belong to other modules, called in this
// order between the application state and the acceptance runner.
struct StartupSteps {
  // The logs folder, the event log with this launch's first line, and the
  // process logger. Failures are ignored inside.
  std::function<void(shell::App&)> open_logs;
  // The credential backend choice. Never fails.
  std::function<void(shell::App&)> prepare_credential_store;
  // The tray's menu and states (and icon, when an indicator library loads).
  // An error here ends the setup hook with that error.
  std::function<Status(shell::App&)> build_tray;
  // The microphone-only permission rule on the web view of "main". An error
  // is logged as a warning and start-up goes on.
  std::function<Status(shell::App&)> install_microphone_rule;
};

// The window shell's handlers that belong to the quit paths and the menus.
struct ShellHandlers {
  shell::WindowEventHandler window_event;
  shell::MenuEventHandler menu_event;
  shell::RunEventHandler run_event;
};

struct Services {
  std::shared_ptr<auth::AccountServices> account;
  std::shared_ptr<auth::BrokerServices> brokers;
  // Shows a broker's login page, an address the host built, in the browser.
  auth::BrokerPageOpener broker_page_opener;
  std::shared_ptr<core::CoreLink> core;
  std::shared_ptr<updates::SupportServices> support;
  std::shared_ptr<acceptance::AcceptanceRunner> acceptance;
  std::shared_ptr<thumbs::ThumbnailServices> thumbnails;
  std::shared_ptr<speech::SpeechServices> speech;
  // The native credential window (shown on the main thread) and the picker
  // of files to open; without one, a window request or a pick goes
  // unanswered ("no reply").
  std::shared_ptr<broker_forms::CredentialWindowPresenter> credential_window;
  std::shared_ptr<FilePicker> file_picker;
  // The diagnostic report's clock, ids and folders; empty members are the
  // system's.
  diagnostics::ReportSources report_sources;
  StartupSteps steps;
  ShellHandlers handlers;
  // The navigation guard's hook: true lets a web view navigate to `uri`.
  std::function<bool(const shell::NavigationRequest&)> allow_navigation;
  // The wall clock in whole Unix seconds (negative before 1970): Kite's
  // issue time and session expiry read it. Tests set their own.
  std::function<std::int64_t()> unix_clock = unix_now;
  // The phase of this run; none in a normal run.
  std::optional<acceptance::AcceptancePhase> acceptance_phase;
};

// What the program runs with until the owning modules exist: each stand-in
// refuses or does nothing, as its definition says. The core link's runtime
// check trusts `runtime_trust`.
Services host_services(core::RuntimeTrust runtime_trust);

// The managed Services (the process stops when there are none).
Services& app_services(const shell::App& app);

}  // namespace tarn::app
