// The context's window settings on real windows: the main window from the
// generated context is resizable and decorated with the context's icon, a
// window whose settings say otherwise comes out so, and the view's zoom keys
// do nothing unless a window asks for them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <stdexcept>

#include "app/shell_context.hpp"
#include "fixture_assets.hpp"
#include "shell/native.hpp"
#include "support/main_loop.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// Held at namespace scope, so it exists before any test builds the context or the app.
const testing::PrivateDataHome private_data_home;

std::shared_ptr<const Context> context() {
  // Built once, on first use. If the build fails, the exception leaves the static uninitialized,
  // so each later caller tries again and fails the same way instead of using a missing context.
  static const auto made = [] {
    auto built = build_context(generated::fixture_assets());
    if (!built) throw std::runtime_error(built.error());
    return std::make_shared<const Context>(std::move(built).value());
  }();
  return made;
}

shell::App& app() {
  // One launched app is shared by every test in the process. Windows that tests create stay in it,
  // so each test picks a label nobody else uses ("plain", "zooming").
  static shell::App made = [] {
    shell::Context shell = shell_context(context());
    // Every window that the context declares gets incognito set before the app is built.
    for (auto& window : shell.windows) window.incognito = true;
    auto built = shell::Builder().build(std::move(shell));
    if (!built) throw std::runtime_error(built.error());
    if (auto launched = built->launch(); !launched) throw std::runtime_error(launched.error());
    return *built;
  }();
  return made;
}

GtkWindow* window_of(const char* label) {
  WebKitWebView* view = shell::native_web_view(app(), label);
  // The view sits inside its GtkWindow, so its toplevel is that window. An unknown label gives a
  // null view and so a null window.
  return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

TEST(WindowSettings, MainIsResizableDecoratedWithTheContextsIcon) {
  GtkWindow* main = window_of("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(gtk_window_get_resizable(main));
  EXPECT_TRUE(gtk_window_get_decorated(main));
  EXPECT_FALSE(gtk_window_is_maximized(main));
  // A drag-destination target list on the view is what lets it accept file drops.
  EXPECT_TRUE(gtk_drag_dest_get_target_list(GTK_WIDGET(shell::native_web_view(app(), "main"))))
      << "file drop is on: the view takes drops";

  GdkPixbuf* icon = gtk_window_get_icon(main);
  ASSERT_TRUE(icon) << "no window icon";
  EXPECT_EQ(gdk_pixbuf_get_width(icon), kWindowIconSize);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), kWindowIconSize);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  const auto& pixels = context()->window_icon_rgba;
  // The context's icon must be exactly 4096 bytes of tightly packed four-byte pixels before the
  // rows can be compared.
  ASSERT_EQ(pixels.size(), 4096u);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* data = gdk_pixbuf_read_pixels(icon);
  bool same = true;
  // The pixbuf's rowstride may include padding past width × 4, so each row is compared on its own.
  // Row r starts at r × stride in the pixbuf and at r × kWindowIconSize × 4 in the context's
  // buffer.
  for (int row = 0; row < kWindowIconSize; ++row) {
    same = same && std::memcmp(data + row * stride, pixels.data() + row * kWindowIconSize * 4, kWindowIconSize * 4) == 0;
  }
  EXPECT_TRUE(same) << "the icon's pixels differ from the context's";
}

TEST(WindowSettings, SettingsThatSayNoComeOutSo) {
  // A copy of main's settings with a new label, so create_window adds a second window instead of
  // touching main.
  WindowConfig plain = *context()->window("main");
  plain.label = "plain";
  plain.resizable = false;
  plain.decorations = false;
  plain.file_drop = false;
  shell::WindowConfig config = shell_window(plain);
  config.incognito = true;
  ASSERT_TRUE(app().create_window(config));
  GtkWindow* window = window_of("plain");
  ASSERT_TRUE(window);
  EXPECT_FALSE(gtk_window_get_resizable(window));
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_FALSE(gtk_window_get_icon(window)) << "no icon was given";
  EXPECT_FALSE(gtk_drag_dest_get_target_list(GTK_WIDGET(shell::native_web_view(app(), "plain"))));
}

// Ctrl and "+" as the window system would deliver it to the view.
void press_ctrl_plus(const char* label) {
  GtkWidget* view = GTK_WIDGET(shell::native_web_view(app(), label));
  // The view must be realized first: without a GdkWindow the event would have no window to target.
  ASSERT_TRUE(test::iterate_until([&] { return gtk_widget_get_window(view) != nullptr; }, 10s));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the event's window, so one is taken here to keep the count
  // balanced.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = GDK_KEY_plus;
  // The keyboard device of the default seat is attached, because a key event without a device may
  // not be handled as real input.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(view, event);
  gdk_event_free(event);
  // The predicate never holds, so this just runs the main loop for 300 ms, giving any zoom change
  // time to apply. Its result is ignored.
  test::iterate_until([] { return false; }, 300ms);
}

TEST(WindowSettings, ZoomKeysDoNothingUnlessAWindowAsksForThem) {
  press_ctrl_plus("main");
  // A zoom level of 1.0 means the key press changed nothing.
  EXPECT_EQ(webkit_web_view_get_zoom_level(shell::native_web_view(app(), "main")), 1.0);

  // The same key on a window that asks for zoom keys does zoom: the key
  // reaches the view.
  WindowConfig zooming = *context()->window("main");
  zooming.label = "zooming";
  zooming.zoom_hotkeys = true;
  shell::WindowConfig config = shell_window(zooming);
  config.incognito = true;
  ASSERT_TRUE(app().create_window(config));
  press_ctrl_plus("zooming");
  // Comparing against the same press on main shows the key reached this view and the view's zoom
  // handling acted on it.
  EXPECT_GT(webkit_web_view_get_zoom_level(shell::native_web_view(app(), "zooming")), 1.0);
}

}  // namespace
}  // namespace tarn::app
