/*
 * Builds the system tray and keeps its status line in step with the core. build_tray creates a
 * three-item menu, stores the status item, a tray mirror and the menu in managed state, then
 * creates the tray icon. The menu handler shows the main window or starts a quit. on_core_status
 * logs each core state, rewrites the status item's text and emits the state to the web views.
 */
#include "app/tray.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/menu.hpp"
#include "app/quit.hpp"
#include "app/tray_mirror.hpp"
#include "logs/event_log.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kShowId = "show";
constexpr std::string_view kStatusId = "status";
constexpr std::string_view kQuitId = "quit";
constexpr std::string_view kShowText = "Show Tarn Agent";
constexpr std::string_view kQuitText = "Quit";
constexpr std::string_view kTooltip = "Tarn Agent";
constexpr std::string_view kCoreStatusEvent = "core://status";

}  // namespace

Status build_tray(shell::App& app) {
  const auto show = shell::MenuItem::create(std::string(kShowId), std::string(kShowText));
  const auto status = shell::MenuItem::create(std::string(kStatusId), std::string(core_status_text("starting")), false);
  const auto quit = shell::MenuItem::create(std::string(kQuitId), std::string(kQuitText));
  // The status line sits first, above show and quit.
  auto menu = shell::Menu::create({status, show, quit});
  // A menu failure is the only error this function returns.
  if (!menu) return fail(std::move(menu).error());

  // The status item is managed before the tray is created, so on_core_status can still update it
  // when tray creation fails.
  app.manage(TrayStatusItem{status});
  app.manage(std::make_shared<TrayMirror>());
  app.manage(std::make_shared<TrayMenu>(*menu));

  auto made = shell::create_tray(
      app, shell::TrayConfig{std::string(kTrayId), std::string(kTooltip), shell::tray_icon_png(), *menu,
                             handle_tray_menu_event});
  // A failed tray is only logged: a missing indicator library gets its own warning, any other
  // error gets the prefixed text, and Ok is returned either way.
  if (!made) {
    if (made.error().kind == shell::TrayError::Kind::library_missing) {
      log::warn(kTrayTarget, kTrayNoLibrary);
    } else {
      log::warn(kTrayTarget,
                std::string(kTrayUnavailablePrefix) + made.error().text + std::string(kTrayUnavailableSuffix));
    }
  }
  return Ok{};
}

void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == kShowId) {
    show_main_window(app);
  } else if (event.id == kQuitId) {
    // Any other id, including the status item's, does nothing.
    spawn_quit(app, 0);
  }
}

std::string_view core_status_text(std::string_view state) {
  if (state == "starting") return "Status: starting\u2026";
  if (state == "ready") return "Status: connected";
  if (state == "restart-exhausted") return "Status: offline (relaunch failed)";
  // Any state not listed, for example "stopped", reads as plain offline.
  return "Status: offline";
}

void on_core_status(const shell::App& app, std::string_view state) {
  logs::append_event_log("core", "state", state);
  // The item's text changes at once; the GTK menu follows on the main
  // thread without this thread waiting for it.
  if (const auto status = app.try_state<TrayStatusItem>()) status->item.set_text(std::string(core_status_text(state)));
  emit_app_event(kCoreStatusEvent, nlohmann::json{{"state", std::string(state)}});
}

bool tray_available(const shell::App& app) { return shell::has_tray(app, kTrayId); }

}  // namespace tarn::app
