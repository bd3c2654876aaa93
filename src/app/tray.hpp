// The tray: its menu (a status line for the research core, the mirror lines,
// "Show Tarn Agent" and "Quit"), the icon where the desktop has an indicator
// library, the handler of the menu's clicks, and the core status that reaches
// the event log, the status line and the interface.
//
// Without an indicator library the host shows no icon and says so once in
// the process log; the menu and its states exist all the same, so the mirror
// and the status keep working unseen.
#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kTrayId = "tarnagent-tray";
// The log target of the tray's warnings.
inline constexpr std::string_view kTrayTarget = "app::core::tray";

inline constexpr std::string_view kTrayNoLibrary =
    "tray unavailable (no appindicator library); tray actions remain in the main window";
// "tray unavailable ({}); tray actions remain in the main window"
inline constexpr std::string_view kTrayUnavailablePrefix = "tray unavailable (";
inline constexpr std::string_view kTrayUnavailableSuffix = "); tray actions remain in the main window";

// The status item of the tray menu (managed state).
struct TrayStatusItem {
  shell::MenuItem item;
};

// The setup hook's tray step, main thread: the menu (status, show, quit),
// then the managed states TrayStatusItem, TrayMirror and TrayMenu, in this
// order, then the icon. Fails only when the menu cannot be made; a missing
// library or an icon that cannot be built is one warning and success.
Status build_tray(shell::App& app);

// Clicks in the tray menu, main thread: "show" shows the main window, "quit"
// starts the quit sequence with status 0 (and returns at once); other ids do
// nothing.
void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event);

// The status line's text for a core state, compared exactly.
std::string_view core_status_text(std::string_view state);

// A new state of the research core, from any thread, never waiting on the
// GTK thread: one event-log line (core, state, the state), the status line's
// text when the tray's states exist, and "core://status" {"state": state}
// through emit_app_event.
void on_core_status(const shell::App& app, std::string_view state);

// Whether the tray icon exists. Any thread.
bool tray_available(const shell::App& app);

}  // namespace tarn::app
