// Menus: a model that any thread may change, followed by a GtkMenu on the
// main thread.
#include "shell/tray.hpp"

#include <algorithm>
#include <string>

#include "shell/detail/tray.hpp"
#include "shell/native.hpp"

namespace tarn::shell {

namespace {

// Drops a widget reference on the main thread, wherever the last handle went.
void release_widget(GtkWidget* widget) {
  if (!widget) return;
  // The lambda captures only the raw pointer, so the widget stays alive after its state object is
  // gone, until the queued unref runs.
  detail::run_on_main([widget] { g_object_unref(widget); });
}

// The data is the heap weak_ptr owned by this signal connection; if the item state is already
// gone, a click on its leftover widget does nothing.
void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto item = static_cast<std::weak_ptr<detail::MenuItemState>*>(data)->lock();
  if (!item) return;
  std::shared_ptr<detail::MenuState> menu;
  {
    // The parent is read under the item mutex because insert and remove write it under that lock;
    // a removed item has no parent, so its clicks reach no menu.
    std::lock_guard lock(item->mutex);
    menu = item->parent.lock();
  }
  // The handler is called with no lock held, so it may change the menu or item itself.
  if (menu && menu->clicked) menu->clicked(item->id);
}

// Main thread: the item's widget, made on first use, showing the model.
GtkWidget* sync_item(const std::shared_ptr<detail::MenuItemState>& item) {
  // The model is copied under the lock and GTK is used without it, so threads changing text or
  // enablement never wait on GTK work.
  std::string text;
  bool enabled = false;
  {
    std::lock_guard lock(item->mutex);
    text = item->text;
    enabled = item->enabled;
  }
  if (!item->widget) {
    item->widget = gtk_menu_item_new_with_label(text.c_str());
    // Taking the floating reference keeps the widget alive when a sync removes it from the menu;
    // the destructor of the item state drops it.
    g_object_ref_sink(item->widget);
    g_object_set_data_full(G_OBJECT(item->widget), "tarn-menu-item-id", g_strdup(item->id.c_str()), g_free);
    // Each connection owns its own weak_ptr copy, which the destroy notify deletes; being weak, it
    // never keeps the item state alive.
    g_signal_connect_data(item->widget, "activate", G_CALLBACK(on_item_activate),
                          new std::weak_ptr<detail::MenuItemState>(item),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<detail::MenuItemState>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(item->widget);
  } else if (text != gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget))) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
  }
  // Sensitivity is changed only when it differs from the model.
  if (gtk_widget_get_sensitive(item->widget) != (enabled ? TRUE : FALSE)) gtk_widget_set_sensitive(item->widget, enabled);
  return item->widget;
}

void schedule_menu_sync(const std::shared_ptr<detail::MenuState>& menu) {
  // A menu dropped before the main thread runs the task is never built.
  detail::run_on_main([weak = std::weak_ptr(menu)] {
    if (const auto m = weak.lock()) detail::sync_menu(m);
  });
}

}  // namespace

namespace detail {

MenuItemState::~MenuItemState() { release_widget(widget); }

MenuState::~MenuState() { release_widget(widget); }

// Works from the model as it is now, so changes queued from several threads
// end in the same menu whatever order they arrive in.
void sync_menu(const std::shared_ptr<MenuState>& menu) {
  std::vector<std::shared_ptr<MenuItemState>> items;
  {
    std::lock_guard lock(menu->mutex);
    // The items are snapshotted under the lock, and all GTK work below runs without it.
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
  // The first pass removes children no longer in the model; the item state still holds its own
  // reference, so removal does not destroy the widget.
  for (GList* c = children; c; c = c->next) {
    auto* child = static_cast<GtkWidget*>(c->data);
    if (std::find(wanted.begin(), wanted.end(), child) == wanted.end()) gtk_container_remove(shell, child);
  }
  g_list_free(children);
  // Example: the model is [a,b,c] and the children are [b,c,a]. At i=0, a is moved to 0, giving
  // [a,b,c]. Then b and c are already in place.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // The list is fetched again at each step because a remove or insert changes it. Past the end,
    // g_list_nth_data gives null, so a new item is inserted.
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

}  // namespace detail

// ---- MenuItem -------------------------------------------------------------------

MenuItem MenuItem::create(std::string id, std::string text, bool enabled) {
  return MenuItem(std::make_shared<detail::MenuItemState>(std::move(id), std::move(text), enabled));
}

// The id is read without the lock; none of the shown code changes it after creation.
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
    // An item whose widget is not yet made is skipped; the widget takes the current text when a
    // menu sync first creates it.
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
      // Removing the items added so far resets their parent, so they can join another menu after
      // the failure.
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
    // A position equal to the size appends: a menu of 3 accepts positions 0 to 3.
    if (position > state_->items.size()) {
      return fail("menu position " + std::to_string(position) + " is past the end of a menu of " +
                  std::to_string(state_->items.size()) + " items");
    }
    // The menu lock is taken before the item lock, the same order as in remove.
    std::lock_guard item_lock(item.state()->mutex);
    // A parent that no longer exists does not count, so an item whose menu was destroyed can join
    // another menu.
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

GtkWidget* native_menu(const Menu& menu) {
  detail::expect_main_thread();
  // The widget is null until the first scheduled sync has run on the main thread.
  return menu.state()->widget;
}

}  // namespace tarn::shell
