// Tray icons and their menus.
//
// A Menu is a list of MenuItems, each with an id, a text and an enabled flag.
// Both are cheap handles that may be used from any thread: the list and the
// item fields change at once (so answers are immediate), and the GTK menu
// follows on the main thread.
//
// A tray icon shows a menu through the desktop's indicator library, loaded
// at run time ("libayatana-appindicator3.so.1", else
// "libappindicator3.so.1"). Without it there is no tray: create_tray()
// answers TrayError::Kind::library_missing (and logs below INFO only, the
// caller says it to the user's log); menus work the same, only nobody sees
// them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace tarn::shell {

namespace detail {
struct MenuItemState;
struct MenuState;
}  // namespace detail

class MenuItem {
 public:
  // Any thread.
  static MenuItem create(std::string id, std::string text, bool enabled = true);

  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  void set_text(std::string text) const;
  void set_enabled(bool enabled) const;

  bool operator==(const MenuItem& other) const { return state_ == other.state_; }
  const std::shared_ptr<detail::MenuItemState>& state() const { return state_; }

 private:
  friend class Menu;
  explicit MenuItem(std::shared_ptr<detail::MenuItemState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MenuItemState> state_;
};

class Menu {
 public:
  // Any thread. Fails when an item is given twice or is in another menu.
  static Result<Menu> create(std::vector<MenuItem> items);

  std::vector<MenuItem> items() const;
  std::size_t size() const;
  // Puts `item` at `position` (0 = top; size() = bottom); the items from
  // there on move down. Fails when the position is past the end or the item
  // is in a menu already.
  Status insert(const MenuItem& item, std::size_t position) const;
  Status append(const MenuItem& item) const;
  // Fails when the item is not in this menu.
  Status remove(const MenuItem& item) const;

  const std::shared_ptr<detail::MenuState>& state() const { return state_; }

 private:
  explicit Menu(std::shared_ptr<detail::MenuState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MenuState> state_;
};

// Called on the main thread with the id of the clicked item.
using TrayMenuHandler = std::function<void(App&, const MenuEvent&)>;

struct TrayConfig {
  std::string id;             // the indicator's id; also the key of has_tray()
  std::string tooltip;        // shown as the indicator's title (it has no tooltip)
  std::string_view icon_png;  // PNG bytes (copied), written to a private folder; empty: no picture
  Menu menu;
  TrayMenuHandler on_menu_event;
};

struct TrayError {
  enum class Kind { library_missing, failed };
  Kind kind;
  std::string text;
};

// Makes a tray icon and keeps it for the life of the process. Main thread.
// The picture is written off the main thread and shown once it is in place,
// a moment after the icon itself.
Result<void, TrayError> create_tray(App& app, TrayConfig config);
bool has_tray(const App& app, std::string_view id);

// The application's tray picture: a 32 by 32 RGBA PNG.
std::string_view tray_icon_png();

namespace testing {
// Replaces the library names that create_tray() tries, and forgets what an
// earlier create_tray() loaded. Test targets only.
void set_indicator_libraries(std::vector<std::string> names);
}  // namespace testing

}  // namespace tarn::shell
