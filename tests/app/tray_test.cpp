// The tray on the real shell: the menu as a panel reads it (a fake
// StatusNotifierWatcher on a private bus), the mirror lines and the status
// line in it, clicks on "show" and "quit" (the latter in a process of its
// own, quit_probe), the core status with its event-log line and event, the
// run without an indicator library, and "tray://mirror" reaching only pages
// labelled "tray". CTest runs every case in a process of its own: a
// process's shared bus connection belongs to the first private bus it met.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "app/tray_mirror.hpp"
#include "logs/event_log.hpp"
#include "logs/setup.hpp"
#include "paths/paths.hpp"
#include "shell/blank_assets.hpp"
#include "shell/desktop_support.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "support/command_call.hpp"
#include "support/fake_services.hpp"
#include "util/log.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::iterate_until;

const testing::PrivateDataHome private_data_home;

std::string call(const shell::App& app, std::string name, json args = json::object()) {
  return test::dispatch_call(app, std::move(name), std::move(args));
}

// The real start-up's setup hook over fakes, with the real tray step, and the
// windows given (blank pages).
shell::App launch(test::FakeServices& fakes, std::vector<shell::WindowConfig> windows,
                  std::function<void(Services&)> adjust = {}) {
  shell::Context context = testing::blank_context();
  context.windows = std::move(windows);
  context.grants.allow_events({"main", "tray"});
  Services services = fakes.services();
  services.steps.build_tray = build_tray;
  if (adjust) adjust(services);
  auto built = shell::Builder().manage(std::make_shared<Services>(std::move(services))).setup(setup_app).build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  if (auto launched = built->launch(); !launched) throw std::runtime_error(launched.error());
  return *built;
}

shell::WindowConfig window(std::string label, bool visible = false) {
  return shell::WindowConfig{.label = std::move(label), .incognito = true, .visible = visible};
}

bool visible(const shell::App& app, const char* label) {
  WebKitWebView* view = shell::native_web_view(app, label);
  return view && gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

const json kLoaded = {{"conn", "connected"},
                      {"signed_in", true},
                      {"loaded", true},
                      {"day_moves", {{"INR", 1, 5}}}};

// A private bus with the fake watcher; the indicator registers with it.
struct Panel {
  testing::PrivateBus bus;
  testing::TempDir runtime;
  testing::WatcherState watcher;
  GDBusConnection* connection = nullptr;

  Panel() {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    if (!bus.ok()) return;
    connection = testing::export_fake(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                      testing::kWatcherXml, testing::watcher_call, testing::watcher_property, &watcher);
  }
  ~Panel() {
    if (connection) g_object_unref(connection);
  }
  // The exported menu's top-level items, once the indicator has registered.
  std::optional<std::vector<testing::LayoutItem>> menu(std::size_t size) {
    if (!iterate_until([&] { return !watcher.item_service.empty(); }, 7s)) return std::nullopt;
    const auto path = testing::item_property(connection, watcher.item_service, watcher.item_path, "Menu");
    if (!path || path->empty()) return std::nullopt;
    menu_path = *path;
    std::optional<std::vector<testing::LayoutItem>> layout;
    iterate_until([&] {
      layout = testing::exported_menu(watcher.item_service, menu_path);
      return layout && layout->size() == size;
    });
    return layout;
  }
  bool click(gint32 id) {
    return testing::run_program({"/usr/bin/gdbus", "call", "--session", "--dest", watcher.item_service,
                                 "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event", "--",
                                 std::to_string(id), "clicked", "<0>", "0"})
        .has_value();
  }
  std::string menu_path;
};

TEST(Tray, APanelSeesStatusShowQuitThenTheMirrorAndTheStatusAndShowWorks) {
  Panel panel;
  ASSERT_TRUE(panel.connection);
  // Connected before the indicator asks for the bus, so that the library
  // does not race its own connection set-up on a loaded machine. The shared
  // connection lives only while someone holds it: held to the end, the
  // library is handed this one instead of setting up another.
  const std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> shared(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), &g_object_unref);
  ASSERT_TRUE(shared);
  test::FakeServices fakes;
  // The indicator library connects to the bus on its own schedule and, on a
  // heavily loaded machine, now and then gives up on its first connection (a
  // GLib critical, and no registration). A new application's tray tries
  // again; three tries keep the test about our code.
  std::optional<shell::App> made;
  std::optional<std::vector<testing::LayoutItem>> layout;
  for (int attempt = 0; attempt < 3 && !layout; ++attempt) {
    made = launch(fakes, {window("main")});
    EXPECT_TRUE(tray_available(*made));
    layout = panel.menu(3);
  }
  ASSERT_TRUE(layout) << "the menu was never exported";
  const shell::App app = *made;
  EXPECT_EQ(testing::labels(*layout), (std::vector<std::string>{"Status: starting\u2026", "Show Tarn Agent", "Quit"}));
  ASSERT_EQ(layout->size(), 3u);
  EXPECT_FALSE((*layout)[0].enabled);
  EXPECT_TRUE((*layout)[1].enabled);
  EXPECT_TRUE((*layout)[2].enabled);

  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", kLoaded}}), R"({"ok":null})");
  std::thread([app] { on_core_status(app, "ready"); }).join();
  const std::vector<std::string> wanted = {"Status: connected", "Day move · INR +1.00%", "Research only",
                                           "Show Tarn Agent", "Quit"};
  EXPECT_TRUE(iterate_until([&] {
    layout = testing::exported_menu(panel.watcher.item_service, panel.menu_path);
    return layout && testing::labels(*layout) == wanted;
  })) << "the exported menu did not follow";
  ASSERT_TRUE(layout && layout->size() == 5u);
  EXPECT_FALSE((*layout)[1].enabled);

  ASSERT_FALSE(visible(app, "main"));
  ASSERT_TRUE(panel.click((*layout)[3].id));
  EXPECT_TRUE(iterate_until([&] { return visible(app, "main"); }, 10s)) << "show did not show main";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Tray, WithoutTheLibraryOneLineInTheLogAndTheMenuStillFollows) {
  shell::testing::set_indicator_libraries({"libtarn-no-such-indicator.so.1", "libtarn-no-such-indicator.so.2"});
  test::FakeServices fakes;
  shell::App app = launch(fakes, {window("main")}, [](Services& services) {
    services.steps.open_logs = [](shell::App&) { logs::open_logs(paths::resolve_data_dir()); };
  });
  EXPECT_FALSE(tray_available(app));
  EXPECT_FALSE(shell::has_tray(app, kTrayId));

  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", kLoaded}}), R"({"ok":null})");
  std::vector<std::string> ids;
  for (const auto& item : app.state<TrayMenu>().menu.items()) ids.push_back(item.id() + " " + item.text());
  EXPECT_EQ(ids, (std::vector<std::string>{"status Status: starting\u2026", "mirror-0 Day move · INR +1.00%",
                                           "mirror-1 Research only", "show Show Tarn Agent", "quit Quit"}));
  on_core_status(app, "restart-exhausted");
  EXPECT_EQ(app.state<TrayStatusItem>().item.text(), "Status: offline (relaunch failed)");

  tarn::log::flush();
  const std::string log = read_file(paths::resolve_data_dir() / "logs" / "app.log");
  EXPECT_EQ(count(log, "tray unavailable"), 1u) << log;
  EXPECT_EQ(count(log, "WARN [app::core::tray] " + std::string(kTrayNoLibrary)), 1u) << log;
}

TEST(CoreStatus, EachCallOneEventLogLineOneEventAndTheStatusLine) {
  shell::testing::set_indicator_libraries({"libtarn-no-such-indicator.so.1"});
  test::FakeServices fakes;
  shell::App app = launch(fakes, {window("main")});
  std::mutex mutex;
  std::vector<json> events;
  app.listen("core://status", [&](std::string_view, const json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(payload);
  });
  const shell::MenuItem status = app.state<TrayStatusItem>().item;
  EXPECT_EQ(status.text(), "Status: starting\u2026");
  EXPECT_FALSE(status.enabled());

  // A bare application holds no TrayStatusItem: the line and the event
  // still go out (the event through the setup hook's handle).
  const shell::App bare(std::make_shared<shell::Core>());
  struct Case {
    std::string state;
    const shell::App* on;
    std::string text;  // the status line after the call
  };
  const std::vector<Case> cases = {
      {"starting", &app, "Status: starting\u2026"},
      {"ready", &app, "Status: connected"},
      {"failed", &app, "Status: offline"},
      {"ready", &bare, "Status: offline"},
      {"stopped", &app, "Status: offline"},
      {"", &app, "Status: offline"},
      {"Ready", &app, "Status: offline"},
      {"restart-exhausted", &app, "Status: offline (relaunch failed)"},
  };
  for (const Case& c : cases) {
    const std::size_t lines_before = logs::event_log().recent().size();
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    // From a worker, as the supervisor calls it.
    std::thread([&] { on_core_status(*c.on, c.state); }).join();
    EXPECT_EQ(status.text(), c.text) << c.state;
    const auto lines = logs::event_log().recent();
    ASSERT_EQ(lines.size(), lines_before + 1) << c.state;
    EXPECT_NE(lines.back().find(" core state"), std::string::npos) << c.state << ": " << lines.back();
    EXPECT_TRUE(lines.back().ends_with(c.state.empty() ? "core state" : "core state " + c.state))
        << c.state << ": " << lines.back();
    std::lock_guard lock(mutex);
    const std::vector<json> wanted = {json{{"state", c.state}}};
    EXPECT_EQ(events, wanted) << c.state;
  }
}

// Runs `body` as an async function in the window's page; its value.
json page(const shell::App& app, const char* label, const std::string& body) {
  WebKitWebView* view = shell::native_web_view(app, label);
  struct Outcome {
    bool done = false;
    json value;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          (**holder).value = text ? json::parse(text) : json();
          g_free(text);
          g_object_unref(value);
        }
        (**holder).done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  iterate_until([&] { return outcome->done; });
  return outcome->value;
}

TEST(TrayPage, TheMirrorReachesOnlyTrayPagesAndShowMainSwapsTheWindows) {
  shell::testing::set_indicator_libraries({"libtarn-no-such-indicator.so.1"});
  test::FakeServices fakes;
  shell::App app = launch(fakes, {window("main"), window("tray", true)});
  for (const char* label : {"main", "tray"}) {
    ASSERT_TRUE(iterate_until([&] { return page(app, label, "return typeof window.__TARN__;") == "object"; }));
    const std::string record =
        "window.got = window.got || []; "
        "for (const name of ['tray://mirror', 'test://fence']) await window.__TARN__.listen(name, "
        "(e) => window.got.push(e.event + ' ' + JSON.stringify(e.payload))); return true;";
    ASSERT_EQ(page(app, label, record), true) << label;
  }
  const json snapshot = {{"markets", json::array({json::array({"Nifty", -0.5})})}, {"loaded", true}, {"signed_in", true}, {"conn", "connected"}};
  EXPECT_EQ(call(app, "tray_mirror_set", {{"snapshot", snapshot}}), R"({"ok":null})");
  // Events reach one page in order: once both have the fence, main would
  // have had the mirror already, had it been sent there.
  app.emit("test://fence", json::object());
  json got;
  ASSERT_TRUE(iterate_until([&] {
    got = json::array();
    for (const char* label : {"main", "tray"}) got.push_back(page(app, label, "return window.got;"));
    return got[0].size() >= 1 && got[1].size() >= 2;
  })) << got.dump();
  EXPECT_EQ(got[0], json::array({"test://fence {}"})) << "main received the mirror";
  const json tray_wanted = json::array({"tray://mirror {\"conn\":\"connected\",\"signed_in\":true,\"loaded\":true,"
                                 "\"day_moves\":[],\"research\":null,\"markets\":[{\"label\":\"Nifty\",\"pct\":-0.5,"
                                 "\"price\":null,\"prev_close\":null,\"sparkline\":[]}]}",
                                 "test://fence {}"});
  EXPECT_EQ(got[1], tray_wanted);

  // show_main hides "tray" and shows "main"; without "main" it answers null.
  ASSERT_TRUE(visible(app, "tray"));
  ASSERT_FALSE(visible(app, "main"));
  EXPECT_EQ(call(app, "show_main"), R"({"ok":null})");
  EXPECT_TRUE(iterate_until([&] { return visible(app, "main") && !visible(app, "tray"); }, 10s));
  const shell::App bare(std::make_shared<shell::Core>());
  EXPECT_EQ(call(bare, "show_main"), R"({"ok":null})");
}

// quit_probe with the real tray step: a panel's click on "quit" runs the quit
// sequence (the core is asked to stop within 12 s) and the process ends 0.
TEST(TrayQuit, AClickOnQuitRunsTheSequenceAndExitsZero) {
  Panel panel;
  ASSERT_TRUE(panel.connection);
  const testing::TempDir data_home;
  // As above, a probe whose indicator never registers is started again.
  std::unique_ptr<testing::Child> probe;
  std::optional<std::vector<testing::LayoutItem>> layout;
  for (int attempt = 0; attempt < 3 && !layout; ++attempt) {
    probe = std::make_unique<testing::Child>(
        std::vector<std::string>{TARN_QUIT_PROBE},
        std::map<std::string, std::string>{{"TARN_QUIT_TRAY", "1"}, {"XDG_DATA_HOME", data_home.path().string()}});
    bool ready = false;
    while (auto line = probe->next_line(60s)) {
      if (*line == "ready") {
        ready = true;
        break;
      }
    }
    ASSERT_TRUE(ready) << probe->error_text();
    layout = panel.menu(3);
  }
  ASSERT_TRUE(layout) << "the probe's menu was never exported";
  ASSERT_EQ(testing::labels(*layout), (std::vector<std::string>{"Status: starting\u2026", "Show Tarn Agent", "Quit"}));
  ASSERT_TRUE(panel.click((*layout)[2].id));
  std::vector<std::string> lines;
  while (auto line = probe->next_line(30s)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"stop 12000", "stopped"}));
  EXPECT_EQ(probe->wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
