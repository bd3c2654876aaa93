// Access to a window's platform web view, for the few features that must set
// engine options themselves (the microphone rule). Main thread only. Includes
// WebKit: include it only where it is needed. Tests use it to look at menus.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace tarn::shell {

// The web view of window `label`, or null when there is no such window.
WebKitWebView* native_web_view(const App& app, std::string_view label);

// The GtkMenu that shows `menu`, or null before the main thread has made it.
GtkWidget* native_menu(const Menu& menu);

}  // namespace tarn::shell
