// The tray's inside, shared by its units: the menu model behind Menu and
// MenuItem (tray_menu.cpp), the indicator library loaded at run time
// (tray_indicator.cpp) and the picture file the indicator reads
// (tray_icon.cpp). create_tray (tray.cpp) puts them together. Includes GTK.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/detail/core.hpp"
#include "shell/tray.hpp"

namespace tarn::shell::detail {

// The target of the tray's log lines.
inline constexpr std::string_view kTrayTarget = "shell::tray";

// ---- the menu model ----------------------------------------------------------

struct MenuItemState {
  MenuItemState(std::string id_, std::string text_, bool enabled_)
      : id(std::move(id_)), text(std::move(text_)), enabled(enabled_) {}
  ~MenuItemState();

  const std::string id;
  mutable std::mutex mutex;  // after the parent menu's mutex, when both are taken
  std::string text;
  bool enabled;
  std::weak_ptr<MenuState> parent;

  GtkWidget* widget = nullptr;  // main thread
};

struct MenuState {
  ~MenuState();

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<MenuItemState>> items;

  GtkWidget* widget = nullptr;                     // main thread
  std::function<void(const std::string&)> clicked;  // main thread
};

// Main thread: makes the GtkMenu hold exactly the model's items, in order.
void sync_menu(const std::shared_ptr<MenuState>& menu);

// ---- the indicator library -----------------------------------------------------

// The library's C interface, declared here: the program has no link-time
// dependency on it and needs no development package.
using IndicatorNew = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject* indicator, int status);
using IndicatorSetMenu = void (*)(GObject* indicator, GtkMenu* menu);
using IndicatorSetText = void (*)(GObject* indicator, const char* text);
using IndicatorSetIconFull = void (*)(GObject* indicator, const char* icon_name, const char* description);
inline constexpr int kCategoryApplicationStatus = 0;
inline constexpr int kStatusActive = 1;

struct IndicatorApi {
  IndicatorNew make = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetText set_title = nullptr;
  IndicatorSetText set_icon_theme_path = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
};

// Main thread (create_tray). The library's functions: the first call loads
// it, and warns once when it cannot; the outcome is kept for the life of the
// process (the library is never unloaded).
Result<IndicatorApi, TrayError> indicator_api();

// ---- the picture file ------------------------------------------------------------

// Where the indicator finds the picture: a folder of its icon theme path and
// the icon name in it (the file name without ".png").
struct TrayIconFile {
  std::filesystem::path folder;
  std::string name;
};

// Any thread (create_tray calls it on the blocking pool). Writes `png` to a
// private folder, under a name that follows its content, unless that file
// already holds it; the file is not synced to disk. None for an empty or
// undecodable picture, and (with a warning) when it cannot be written: the
// tray then shows no picture.
std::optional<TrayIconFile> tray_icon_file(std::string_view png);

}  // namespace tarn::shell::detail
