// The application menu: its item table, the menu-event handler, and the
// commands by which the interface sets the items' state (menu_state_set) and
// reports its tray page's height (tray_popover_fit). This platform builds no
// application menu, so no item registry exists and menu_state_set changes
// nothing; the window grants keep both commands from every page here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/command.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

struct AppMenuItem {
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> accelerator;
};

// The 18 items, from "app.checkUpdates" to "nav.voice", in search order.
std::span<const AppMenuItem> app_menu();

// Shows, unminimises and focuses "main" when it exists. Main thread.
void show_main_window(const shell::App& app);

// "app.checkUpdates": show main, start a user-initiated update check.
// "app.quit": start the quit sequence. Any other id of app_menu(): show main
// and send "menu://action" to "main" with the id as a JSON string. Ids are
// compared byte for byte; others do nothing. Main thread, never blocks.
void handle_menu_event(shell::App& app, const shell::MenuEvent& event);

// The interface's state as the menu reflects it.
struct MenuUiState {
  bool shell = false;
  bool on_news = false;
  bool voice_open = false;
  bool voice_available = false;
  bool can_zoom_in = false;
  bool can_zoom_out = false;
  bool zoom_is_identity = false;
  bool operator==(const MenuUiState&) const = default;
};

// From an object (keys "shell", "onNews", "voiceOpen", "voiceAvailable",
// "canZoomIn", "canZoomOut", "zoomIsIdentity", all booleans and required,
// others ignored) or an array of exactly seven booleans in that order. The
// error is the argument message: it names keys and JSON types, never values.
// (Two equal keys never get here: the command channel reads arguments with
// the strict reader, which refuses them.)
Result<MenuUiState> decode_menu_ui_state(const nlohmann::json& value);

// What an item shows for a state: enabled or not, and a new label for the
// two items whose label follows the state.
struct MenuItemView {
  bool enabled = false;
  std::optional<std::string_view> label;
  bool operator==(const MenuItemView&) const = default;
};
MenuItemView menu_item_view(std::string_view id, const MenuUiState& state);

// One item of a platform's application menu.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual Status set_enabled(bool enabled) = 0;
  virtual Status set_label(std::string_view label) = 0;
};

// The registry of the application menu's items, where a platform builds the
// menu (managed state; absent here).
struct AppMenuItems {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<MenuItemHandle>> items;
};

// Applies `state` to every registered item in the map's order; the first
// failure ends the walk with its text.
Status apply_menu_state(AppMenuItems& registry, const MenuUiState& state);

// The command bodies (sync).
Answer menu_state_set(CommandCall& call);
Answer tray_popover_fit(CommandCall& call);

}  // namespace tarn::app
