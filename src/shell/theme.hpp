// What the desktop says about its theme, as far as GTK 3 can tell: the
// GTK_THEME override and the default GtkSettings. Main thread, after GTK is
// initialised.
#pragma once

#include <optional>
#include <string>

namespace tarn::shell {

struct ThemeFacts {
  std::optional<std::string> gtk_theme;   // GTK_THEME when set and not empty
  std::optional<std::string> theme_name;  // "gtk-theme-name"; none when unreadable
  std::optional<bool> prefer_dark;        // "gtk-application-prefer-dark-theme"
};

ThemeFacts read_theme();

}  // namespace tarn::shell
