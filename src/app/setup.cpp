#include "app/setup.hpp"

#include "app/events.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kMediaTarget = "app::media";

bool names_dark_theme(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.ends_with(":dark") || lower.ends_with("-dark");
}

// Holds the runner for as long as its run lasts.
asio::awaitable<void> run_acceptance_task(std::shared_ptr<acceptance::AcceptanceRunner> runner, shell::App app,
                                          acceptance::AcceptancePhase phase) {
  auto run = runner->run_acceptance(std::move(app), phase);
  co_await std::move(run);
}

}  // namespace

shell::Rgba background_colour(const shell::ThemeFacts& theme) {
  if (!theme.gtk_theme && !theme.theme_name) return kDarkBackground;  // nothing to read
  if (theme.gtk_theme && names_dark_theme(*theme.gtk_theme)) return kDarkBackground;
  if (theme.theme_name && names_dark_theme(*theme.theme_name)) return kDarkBackground;
  if (theme.prefer_dark.value_or(false)) return kDarkBackground;
  return kLightBackground;
}

Status setup_app(shell::App& app) {
  Services& services = app_services(app);

  // 1. The main window's background, before its page paints. The shell sets
  //    the window first and its view after it; failures are ignored.
  if (app.has_window(kMain)) app.set_background(std::string(kMain), background_colour(shell::read_theme()));

  // 2. From here on events reach the web views.
  fill_app_handle_slot(app);

  // 3. The application state, every part in its initial state.
  app.manage(make_app_state(services.core->timing_contract_seconds("handshake_seconds")));

  // 4.–5. Logs first, so that the credential store's warnings are recorded.
  services.steps.open_logs(app);
  services.steps.prepare_credential_store(app);

  // 6. The tray; its menu error ends the setup.
  if (auto tray = services.steps.build_tray(app); !tray) return tray;

  // 7. The microphone rule of the main web view.
  if (app.has_window(kMain)) {
    if (auto rule = services.steps.install_microphone_rule(app); !rule) {
      log::warn(kMediaTarget, "microphone permission handler not installed: " + rule.error());
    }
  }

  // 8. In an acceptance run, the runner, last, once everything it drives exists.
  if (services.acceptance_phase) {
    async::spawn_detached(async::shell_runtime().executor(),
                          run_acceptance_task(services.acceptance, app, *services.acceptance_phase),
                          "acceptance::runner");
  }
  return Ok{};
}

}  // namespace tarn::app
