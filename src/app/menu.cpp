/*
 * Turns menu clicks into actions and the interface's reported state into each item's enabled flag
 * and label. handle_menu_event treats update checks and quit specially and forwards any other
 * listed id to the main window. menu_state_set decodes the state, computes each item's view with
 * menu_item_view and applies it under the registry's lock, answering null without effect when no
 * registry is managed.
 */
#include "app/menu.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "app/quit.hpp"
#include "app/services.hpp"
#include "async/runtime.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kMenuAction = "menu://action";
constexpr std::string_view kCheckUpdates = "app.checkUpdates";
constexpr std::string_view kQuit = "app.quit";

// Only ids in this table are forwarded by handle_menu_event; any other id is ignored.
constexpr std::array<AppMenuItem, 18> kAppMenu = {{
    {"app.checkUpdates", "Check for Updates\u2026", "CmdOrCtrl+U"},
    {"app.settings", "Settings\u2026", "CmdOrCtrl+Comma"},
    {"app.quit", "Quit Tarn Agent", "CmdOrCtrl+Q"},
    {"file.refresh", "Refresh Now", "CmdOrCtrl+R"},
    {"view.zoomIn", "Zoom In", "CmdOrCtrl+NumpadAdd"},
    {"view.zoomOut", "Zoom Out", "CmdOrCtrl+Minus"},
    {"view.zoomReset", "Actual Size", "CmdOrCtrl+0"},
    {"nav.research", "Research", "CmdOrCtrl+1"},
    {"nav.chat", "Chat", "CmdOrCtrl+2"},
    {"nav.portfolio", "Portfolio", "CmdOrCtrl+3"},
    {"nav.market", "Market", "CmdOrCtrl+4"},
    {"nav.news", "News", "CmdOrCtrl+5"},
    {"nav.settings", "Settings", "CmdOrCtrl+6"},
    {"nav.plugins", "Plugins", std::nullopt},
    {"nav.newChat", "New Chat", "CmdOrCtrl+N"},
    {"nav.switchChat", "Switch Chat\u2026", std::nullopt},
    {"nav.palette", "Command Palette\u2026", "CmdOrCtrl+K"},
    {"nav.voice", "Wake Tarn", "CmdOrCtrl+Shift+V"},
}};

// The keys of MenuUiState, in array order.
constexpr std::array<std::pair<std::string_view, bool MenuUiState::*>, 7> kStateKeys = {{
    {"shell", &MenuUiState::shell},
    {"onNews", &MenuUiState::on_news},
    {"voiceOpen", &MenuUiState::voice_open},
    {"voiceAvailable", &MenuUiState::voice_available},
    {"canZoomIn", &MenuUiState::can_zoom_in},
    {"canZoomOut", &MenuUiState::can_zoom_out},
    {"zoomIsIdentity", &MenuUiState::zoom_is_identity},
}};

// Holds the support port for as long as the check runs; the answer, an
// error included, is not reported here (the check publishes its own state).
asio::awaitable<void> run_update_check(std::shared_ptr<updates::SupportServices> support, shell::App app) {
  // The coroutine's by-value parameters hold the shared_ptr and app, so the support object stays
  // alive until the check ends, long after the handler returned.
  auto check = support->check_for_update(app, true);
  (void)co_await std::move(check);
}

}  // namespace

std::span<const AppMenuItem> app_menu() { return kAppMenu; }

void show_main_window(const shell::App& app) {
  if (!app.has_window(kMain)) return;
  app.show(std::string(kMain));
  app.unminimize(std::string(kMain));
  app.focus(std::string(kMain));
}

void handle_menu_event(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == kCheckUpdates) {
    show_main_window(app);
    // Detached on the shell runtime so the main thread returns at once.
    async::spawn_detached(async::shell_runtime().executor(),
                          run_update_check(app_services(app).support, app), "app::menu");
    return;
  }
  if (event.id == kQuit) {
    spawn_quit(app, 0);
    return;
  }
  // Linear search in table order; the first match is forwarded, and an unknown id falls through
  // with nothing done.
  for (const AppMenuItem& item : kAppMenu) {
    if (item.id != event.id) continue;
    show_main_window(app);
    app.emit_to(kMain, kMenuAction, nlohmann::json(std::string(item.id)));
    return;
  }
}

Result<MenuUiState> decode_menu_ui_state(const nlohmann::json& value) {
  MenuUiState state;
  if (value.is_array()) {
    // Example: a six-element array fails with "invalid length 6, expected an array of 7 booleans"
    // before any element is read.
    if (value.size() != kStateKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected an array of 7 booleans");
    }
    for (std::size_t i = 0; i < kStateKeys.size(); ++i) {
      auto flag = ArgDecoder<bool>::decode(value[i]);
      // The error names the index, never the value: a string at index 2 gives the decoder's text
      // plus " at index 2".
      if (!flag.ok()) return fail(flag.error() + " at index " + std::to_string(i));
      state.*kStateKeys[i].second = flag.value();
    }
    return state;
  }
  if (!value.is_object()) {
    return fail(std::string("invalid type: ") + (value.is_string() ? "a string" : value.is_number() ? "a number"
                                                                                : value.is_boolean() ? "a boolean"
                                                                                                     : "null") +
                ", expected a menu state object or an array of 7 booleans");
  }
  // Every key is required and extra keys are never looked at; the first missing or non-boolean key
  // ends decoding.
  for (const auto& [key, field] : kStateKeys) {
    const auto it = value.find(key);
    if (it == value.end()) return fail("missing field `" + std::string(key) + "`");
    auto flag = ArgDecoder<bool>::decode(*it);
    if (!flag.ok()) return fail(flag.error() + " for field `" + std::string(key) + "`");
    state.*field = flag.value();
  }
  return state;
}

MenuItemView menu_item_view(std::string_view id, const MenuUiState& s) {
  MenuItemView view;
  // Update check and quit stay enabled whatever the state; every other item needs `shell`, some
  // with one more flag. Example: shell true and zoomIsIdentity false enables Actual Size; shell
  // false disables it.
  if (id == kCheckUpdates || id == kQuit) {
    view.enabled = true;
  } else if (id == "nav.voice") {
    view.enabled = s.shell && s.voice_available;
  } else if (id == "view.zoomIn") {
    view.enabled = s.shell && s.can_zoom_in;
  } else if (id == "view.zoomOut") {
    view.enabled = s.shell && s.can_zoom_out;
  } else if (id == "view.zoomReset") {
    view.enabled = s.shell && !s.zoom_is_identity;
  } else {
    view.enabled = s.shell;
  }
  // Only these two items get a label; the rest return none, so apply_menu_state leaves their
  // labels alone.
  if (id == "nav.voice") view.label = s.voice_open ? "Put Tarn to Sleep" : "Wake Tarn";
  if (id == "file.refresh") view.label = s.on_news ? "Update Wire" : "Refresh Now";
  return view;
}

Status apply_menu_state(AppMenuItems& registry, const MenuUiState& state) {
  // The lock covers the whole walk; enabled is set before the label, and on a failure the items
  // already visited keep their new state.
  std::lock_guard lock(registry.mutex);
  for (const auto& [id, item] : registry.items) {
    const MenuItemView view = menu_item_view(id, state);
    if (auto done = item->set_enabled(view.enabled); !done) return done;
    if (view.label) {
      if (auto done = item->set_label(*view.label); !done) return done;
    }
  }
  return Ok{};
}

Answer menu_state_set(CommandCall& call) {
  auto raw = call.arg<nlohmann::json>("state");
  if (!raw) return fail(std::move(raw).error());
  auto state = decode_menu_ui_state(*raw);
  if (!state) return fail(invalid_args("state", call.command(), state.error()));
  const auto registry = call.app().try_state<AppMenuItems>();
  // With no registry managed the decoded state is discarded and the command still answers null.
  if (!registry) return nlohmann::json(nullptr);
  if (auto applied = apply_menu_state(*registry, *state); !applied) return fail(std::move(applied).error());
  return nlohmann::json(nullptr);
}

Answer tray_popover_fit(CommandCall& call) {
  // Only checks that a numeric height was sent; the value is not used.
  if (auto height = call.arg<double>("height"); !height) return fail(std::move(height).error());
  return nlohmann::json(nullptr);
}

}  // namespace tarn::app
