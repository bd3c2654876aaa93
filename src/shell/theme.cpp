/*
 * Reads the desktop's theme facts on the main thread: GTK_THEME when set and non-empty, then the
 * default GtkSettings' theme name and dark preference, which stay unset without settings.
 */
#include "shell/theme.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "shell/detail/main_thread.hpp"

namespace tarn::shell {

ThemeFacts read_theme() {
  detail::expect_main_thread();
  ThemeFacts facts;
  if (const char* env = std::getenv("GTK_THEME"); env && *env) facts.gtk_theme = env;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return facts;
  gchar* name = nullptr;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  // An empty theme name counts as unreadable and stays none.
  if (name && *name) facts.theme_name = name;
  g_free(name);
  facts.prefer_dark = prefer_dark != FALSE;
  return facts;
}

}  // namespace tarn::shell
