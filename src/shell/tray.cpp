// Tray icons: the indicator library's icon over a menu of ours, kept for the
// life of the process. The menu model, the library and the picture file are
// units of their own (tray_menu.cpp, tray_indicator.cpp, tray_icon.cpp).
#include "shell/tray.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <asio/post.hpp>

#include "async/main_thread.hpp"
#include "async/runtime.hpp"
#include "shell/detail/tray.hpp"
#include "util/log.hpp"

namespace tarn::shell {

namespace detail {

// A tray icon of the indicator library.
struct Indicator {
  GObject* object = nullptr;
  Menu menu;
};

}  // namespace detail

namespace {

using detail::kTrayTarget;

// What a click on a menu item does: the application's handler, on the main
// thread, while the application lives; a throw ends as one log line.
std::function<void(const std::string&)> menu_click_handler(Core& core, TrayMenuHandler handler) {
  return [weak = std::weak_ptr(core.shared_from_this()), handler = std::move(handler)](const std::string& id) {
    const auto c = weak.lock();
    if (!c || !handler) return;
    App handle = c->handle();
    try {
      handler(handle, MenuEvent{id});
    } catch (const std::exception& e) {
      log::error(kTrayTarget, std::string("the tray menu handler threw: ") + e.what());
    }
  };
}

// The indicator, showing `menu`; its picture follows once its file is written.
GObject* make_indicator(const detail::IndicatorApi& api, const TrayConfig& config, GtkWidget* menu) {
  GObject* indicator = api.make(config.id.c_str(), "", detail::kCategoryApplicationStatus);
  if (!indicator) return nullptr;
  api.set_title(indicator, config.tooltip.c_str());
  api.set_menu(indicator, GTK_MENU(menu));
  api.set_status(indicator, detail::kStatusActive);
  return indicator;
}

// The picture is a file that the indicator names to the tray watcher. It is
// written on the blocking pool, since the GTK thread must not wait on the disk
// before the window's first paint, and handed to the indicator on the GTK
// thread once it is in place (the watcher then loads it).
void show_picture_when_written(const detail::IndicatorApi& api, std::weak_ptr<detail::Indicator> tray,
                               std::string_view png, std::string tooltip) {
  if (png.empty()) return;
  auto write = [api, tray = std::move(tray), png = std::string(png), tooltip = std::move(tooltip)]() mutable {
    auto icon = detail::tray_icon_file(png);
    if (!icon) return;
    async::post_main([api, tray = std::move(tray), icon = std::move(*icon), tooltip = std::move(tooltip)] {
      const auto indicator = tray.lock();
      if (!indicator || !indicator->object) return;
      api.set_icon_theme_path(indicator->object, icon.folder.c_str());
      api.set_icon_full(indicator->object, icon.name.c_str(), tooltip.c_str());
    });
  };
  asio::post(async::blocking_pool().executor(), std::move(write));
}

}  // namespace

Result<void, TrayError> create_tray(App& app, TrayConfig config) {
  detail::expect_main_thread();
  // Release builds answer instead of stopping.
  if (!detail::on_main_thread()) return Failure{TrayError{TrayError::Kind::failed, "not on the main thread"}};
  Core& core = app.core();
  if (has_tray(app, config.id)) {
    return Failure{TrayError{TrayError::Kind::failed, "a tray with the id " + config.id + " exists already"}};
  }
  const auto api = detail::indicator_api();
  if (!api) return Failure{api.error()};

  const auto& menu = config.menu.state();
  detail::sync_menu(menu);
  menu->clicked = menu_click_handler(core, std::move(config.on_menu_event));

  GObject* indicator = make_indicator(*api, config, menu->widget);
  if (!indicator) return Failure{TrayError{TrayError::Kind::failed, "the indicator could not be made"}};

  auto tray = std::make_shared<detail::Indicator>(detail::Indicator{indicator, std::move(config.menu)});
  show_picture_when_written(*api, tray, config.icon_png, config.tooltip);
  std::lock_guard lock(core.trays_mutex);
  core.trays.emplace(config.id, std::move(tray));
  return Ok{};
}

bool has_tray(const App& app, std::string_view id) {
  std::lock_guard lock(app.core().trays_mutex);
  return app.core().trays.contains(id);
}

}  // namespace tarn::shell
