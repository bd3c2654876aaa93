// The setup hook: what the window shell calls once, on the main thread, after
// it has created the context's windows.
#pragma once

#include "shell/shell.hpp"
#include "shell/theme.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr shell::Rgba kLightBackground{236, 239, 247, 255};
inline constexpr shell::Rgba kDarkBackground{8, 9, 15, 255};

// Dark when GTK_THEME (if set) or "gtk-theme-name" ends in ":dark" or
// "-dark" in any letter case, when the settings prefer a dark theme, or when
// no theme name can be read at all; light otherwise.
shell::Rgba background_colour(const shell::ThemeFacts& theme);

// In order: the main window's background, the application-handle slot, the
// application state, then the steps of the later modules (logs, credential
// store, tray, microphone rule) and, in an acceptance run, the acceptance
// runner on the shell runtime. Needs the managed Services. Fails only with
// the tray's error.
Status setup_app(shell::App& app);

}  // namespace tarn::app
