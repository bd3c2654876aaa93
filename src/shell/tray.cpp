// Menus (a model that any thread may change, followed by a GtkMenu on the main
// thread) and tray icons through the indicator library, loaded with dlopen.
#include "shell/tray.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "async/main_thread.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace tarn::shell {

namespace detail {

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

// A tray icon of the indicator library.
struct Indicator {
  GObject* object = nullptr;
  Menu menu;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "shell::tray";

// Drops a widget reference on the main thread, wherever the last handle went.
void release_widget(GtkWidget* widget) {
  if (!widget) return;
  detail::run_on_main([widget] { g_object_unref(widget); });
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto item = static_cast<std::weak_ptr<detail::MenuItemState>*>(data)->lock();
  if (!item) return;
  std::shared_ptr<detail::MenuState> menu;
  {
    std::lock_guard lock(item->mutex);
    menu = item->parent.lock();
  }
  if (menu && menu->clicked) menu->clicked(item->id);
}

// Main thread: the item's widget, made on first use, showing the model.
GtkWidget* sync_item(const std::shared_ptr<detail::MenuItemState>& item) {
  std::string text;
  bool enabled = false;
  {
    std::lock_guard lock(item->mutex);
    text = item->text;
    enabled = item->enabled;
  }
  if (!item->widget) {
    item->widget = gtk_menu_item_new_with_label(text.c_str());
    g_object_ref_sink(item->widget);
    g_object_set_data_full(G_OBJECT(item->widget), "tarn-menu-item-id", g_strdup(item->id.c_str()), g_free);
    g_signal_connect_data(item->widget, "activate", G_CALLBACK(on_item_activate),
                          new std::weak_ptr<detail::MenuItemState>(item),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<detail::MenuItemState>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(item->widget);
  } else if (text != gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget))) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
  }
  if (gtk_widget_get_sensitive(item->widget) != (enabled ? TRUE : FALSE)) gtk_widget_set_sensitive(item->widget, enabled);
  return item->widget;
}

// Main thread: makes the GtkMenu hold exactly the model's items, in order.
// Works from the model as it is now, so changes queued from several threads
// end in the same menu whatever order they arrive in.
void sync_menu(const std::shared_ptr<detail::MenuState>& menu) {
  std::vector<std::shared_ptr<detail::MenuItemState>> items;
  {
    std::lock_guard lock(menu->mutex);
    items = menu->items;
  }
  if (!menu->widget) {
    menu->widget = gtk_menu_new();
    g_object_ref_sink(menu->widget);
  }
  std::vector<GtkWidget*> wanted;
  for (const auto& item : items) wanted.push_back(sync_item(item));

  GtkContainer* shell = GTK_CONTAINER(menu->widget);
  GList* children = gtk_container_get_children(shell);
  for (GList* c = children; c; c = c->next) {
    auto* child = static_cast<GtkWidget*>(c->data);
    if (std::find(wanted.begin(), wanted.end(), child) == wanted.end()) gtk_container_remove(shell, child);
  }
  g_list_free(children);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    children = gtk_container_get_children(shell);
    const bool in_place = g_list_nth_data(children, static_cast<guint>(i)) == wanted[i];
    g_list_free(children);
    if (in_place) continue;
    // Out and in again rather than reordered: the exported menu follows
    // insertions and removals.
    if (gtk_widget_get_parent(wanted[i]) == menu->widget) gtk_container_remove(shell, wanted[i]);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu->widget), wanted[i], static_cast<gint>(i));
  }
}

void schedule_menu_sync(const std::shared_ptr<detail::MenuState>& menu) {
  detail::run_on_main([weak = std::weak_ptr(menu)] {
    if (const auto m = weak.lock()) sync_menu(m);
  });
}

// ---- the indicator library --------------------------------------------------

// The library's C interface, declared here: the program has no link-time
// dependency on it and needs no development package.
using IndicatorNew = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject* indicator, int status);
using IndicatorSetMenu = void (*)(GObject* indicator, GtkMenu* menu);
using IndicatorSetText = void (*)(GObject* indicator, const char* text);
using IndicatorSetIconFull = void (*)(GObject* indicator, const char* icon_name, const char* description);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorApi {
  IndicatorNew make = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetText set_title = nullptr;
  IndicatorSetText set_icon_theme_path = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
};

// The outcome of loading the library: tried once, kept for the life of the
// process (the library is never unloaded).
struct LoadedApi {
  std::optional<IndicatorApi> api;
  std::optional<TrayError> error;
};

std::mutex g_library_mutex;
std::vector<std::string> g_library_names = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
std::optional<LoadedApi> g_loaded;

LoadedApi load_indicator_api(const std::vector<std::string>& names) {
  void* library = nullptr;
  for (const auto& name : names) {
    library = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library) break;
  }
  LoadedApi out;
  if (!library) {
    log::warn(kTarget, "tray unavailable: no appindicator library could be loaded");
    out.error = TrayError{TrayError::Kind::library_missing, "no appindicator library"};
    return out;
  }
  IndicatorApi api;
  bool complete = true;
  auto resolve = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(library, symbol));
    complete = complete && fn != nullptr;
  };
  resolve(api.make, "app_indicator_new");
  resolve(api.set_status, "app_indicator_set_status");
  resolve(api.set_menu, "app_indicator_set_menu");
  resolve(api.set_title, "app_indicator_set_title");
  resolve(api.set_icon_theme_path, "app_indicator_set_icon_theme_path");
  resolve(api.set_icon_full, "app_indicator_set_icon_full");
  if (!complete) {
    log::warn(kTarget, "tray unavailable: the appindicator library lacks a function");
    out.error = TrayError{TrayError::Kind::failed, "the appindicator library lacks a function"};
    return out;
  }
  out.api = api;
  return out;
}

// Main thread (create_tray); the first call loads, and warns when it cannot.
LoadedApi indicator_api() {
  std::lock_guard lock(g_library_mutex);
  if (!g_loaded) g_loaded = load_indicator_api(g_library_names);
  return *g_loaded;
}

// ---- the picture --------------------------------------------------------------

bool decodes(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return ok;
}

// A folder of ours alone: owned by this user, mode 0700, not a link.
Result<std::filesystem::path> private_folder() {
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "tarnagent";
  auto made = make_private_folder(folder);
  if (made) return folder;
  switch (made.error().kind) {
    case PrivateFolderError::Kind::cannot_make:
      return fail("the icon folder cannot be made");
    case PrivateFolderError::Kind::not_ours:
      return fail("the icon folder is not ours");
    case PrivateFolderError::Kind::open_to_others:
      break;
  }
  return fail("the icon folder is open to others");
}

// Writes the picture once, under a name that follows its content; answers the
// folder and the icon name (the file name without ".png").
Result<std::pair<std::filesystem::path, std::string>> icon_file(std::string_view png) {
  auto folder = private_folder();
  if (!folder) return fail(folder.error());
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : png) hash = (hash ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "tray-%016" PRIx64, hash);
  const std::filesystem::path file = *folder / (std::string(name) + ".png");
  auto existing = read_file(file, png.size() + 1);
  if (!existing || *existing != png) {
    if (auto written = write_file_atomic(file, png, 0600); !written) return fail(written.error());
  }
  return std::pair{*folder, std::string(name)};
}

}  // namespace

namespace detail {

MenuItemState::~MenuItemState() { release_widget(widget); }

MenuState::~MenuState() { release_widget(widget); }

}  // namespace detail

// ---- MenuItem -------------------------------------------------------------------

MenuItem MenuItem::create(std::string id, std::string text, bool enabled) {
  return MenuItem(std::make_shared<detail::MenuItemState>(std::move(id), std::move(text), enabled));
}

const std::string& MenuItem::id() const { return state_->id; }

std::string MenuItem::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

void MenuItem::set_text(std::string text) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->text = std::move(text);
  }
  detail::run_on_main([weak = std::weak_ptr(state_)] {
    const auto item = weak.lock();
    if (item && item->widget) sync_item(item);
  });
}

void MenuItem::set_enabled(bool enabled) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->enabled = enabled;
  }
  detail::run_on_main([weak = std::weak_ptr(state_)] {
    const auto item = weak.lock();
    if (item && item->widget) sync_item(item);
  });
}

// ---- Menu -----------------------------------------------------------------------

Result<Menu> Menu::create(std::vector<MenuItem> items) {
  Menu menu(std::make_shared<detail::MenuState>());
  for (const auto& item : items) {
    if (auto added = menu.append(item); !added) {
      for (const auto& earlier : menu.items()) (void)menu.remove(earlier);
      return fail(added.error());
    }
  }
  schedule_menu_sync(menu.state_);
  return menu;
}

std::vector<MenuItem> Menu::items() const {
  std::lock_guard lock(state_->mutex);
  std::vector<MenuItem> out;
  for (const auto& item : state_->items) out.push_back(MenuItem(item));
  return out;
}

std::size_t Menu::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

Status Menu::insert(const MenuItem& item, std::size_t position) const {
  {
    std::lock_guard lock(state_->mutex);
    if (position > state_->items.size()) {
      return fail("menu position " + std::to_string(position) + " is past the end of a menu of " +
                  std::to_string(state_->items.size()) + " items");
    }
    std::lock_guard item_lock(item.state()->mutex);
    if (item.state()->parent.lock()) return fail("menu item " + item.id() + " is in a menu already");
    item.state()->parent = state_;
    state_->items.insert(state_->items.begin() + static_cast<std::ptrdiff_t>(position), item.state());
  }
  schedule_menu_sync(state_);
  return Ok{};
}

Status Menu::append(const MenuItem& item) const { return insert(item, size()); }

Status Menu::remove(const MenuItem& item) const {
  {
    std::lock_guard lock(state_->mutex);
    const auto it = std::find(state_->items.begin(), state_->items.end(), item.state());
    if (it == state_->items.end()) return fail("menu item " + item.id() + " is not in this menu");
    std::lock_guard item_lock(item.state()->mutex);
    item.state()->parent.reset();
    state_->items.erase(it);
  }
  schedule_menu_sync(state_);
  return Ok{};
}

// ---- tray -------------------------------------------------------------------------

Result<void, TrayError> create_tray(App& app, TrayConfig config) {
  detail::expect_main_thread();
  // Release builds answer instead of stopping.
  if (!detail::on_main_thread()) return Failure{TrayError{TrayError::Kind::failed, "not on the main thread"}};
  Core& core = app.core();
  {
    std::lock_guard lock(core.trays_mutex);
    if (core.trays.contains(config.id)) {
      return Failure{TrayError{TrayError::Kind::failed, "a tray with the id " + config.id + " exists already"}};
    }
  }
  const LoadedApi loaded = indicator_api();
  if (!loaded.api) return Failure{*loaded.error};
  const IndicatorApi& api = *loaded.api;

  const auto& menu = config.menu.state();
  sync_menu(menu);
  menu->clicked = [weak = std::weak_ptr(core.shared_from_this()), handler = std::move(config.on_menu_event)](
                      const std::string& id) {
    const auto c = weak.lock();
    if (!c || !handler) return;
    App handle = c->handle();
    try {
      handler(handle, MenuEvent{id});
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("the tray menu handler threw: ") + e.what());
    }
  };

  std::optional<std::pair<std::filesystem::path, std::string>> icon;
  if (!config.icon_png.empty() && decodes(config.icon_png)) {
    if (auto written = icon_file(config.icon_png)) {
      icon = std::move(*written);
    } else {
      log::warn(kTarget, "the tray picture could not be written: " + written.error());
    }
  }

  GObject* indicator = api.make(config.id.c_str(), icon ? icon->second.c_str() : "", kCategoryApplicationStatus);
  if (!indicator) return Failure{TrayError{TrayError::Kind::failed, "the indicator could not be made"}};
  if (icon) {
    api.set_icon_theme_path(indicator, icon->first.c_str());
    api.set_icon_full(indicator, icon->second.c_str(), config.tooltip.c_str());
  }
  api.set_title(indicator, config.tooltip.c_str());
  api.set_menu(indicator, GTK_MENU(menu->widget));
  api.set_status(indicator, kStatusActive);

  auto tray = std::make_shared<detail::Indicator>(detail::Indicator{indicator, std::move(config.menu)});
  std::lock_guard lock(core.trays_mutex);
  core.trays.emplace(config.id, std::move(tray));
  return Ok{};
}

GtkWidget* native_menu(const Menu& menu) {
  detail::expect_main_thread();
  return menu.state()->widget;
}

bool has_tray(const App& app, std::string_view id) {
  std::lock_guard lock(app.core().trays_mutex);
  return app.core().trays.contains(id);
}

namespace testing {

void set_indicator_libraries(std::vector<std::string> names) {
  std::lock_guard lock(g_library_mutex);
  g_library_names = std::move(names);
  g_loaded.reset();
}

}  // namespace testing

}  // namespace tarn::shell
