// The application menu's handler on a real window, and the menu commands:
// the MenuUiState decoder, the items' states and labels, tray_popover_fit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/menu.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "shell/blank_assets.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "support/fake_services.hpp"
#include "support/main_loop.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace tarn::app {
namespace {

// Defined at namespace scope, so it is built before any test runs and lives until the process
// exits, for every app this file builds.
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;

// Shared by every test in the file: the suite's app is built on these fakes, and the update-check
// and core call logs read later come from them.
test::FakeServices fakes;
std::optional<shell::App> app;
// The listener and the tests both touch `actions`, so every read or write takes this lock.
std::mutex actions_mutex;
std::vector<json> actions;  // payloads of "menu://action"

class MenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (app) return;
    shell::Context context = testing::blank_context();
    context.windows.push_back(shell::WindowConfig{.label = "main", .incognito = true, .visible = false});
    auto built = shell::Builder()
                     .manage(std::make_shared<Services>(fakes.services()))
                     .setup(setup_app)
                     .build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    app->listen("menu://action", [](std::string_view, const json& payload) {
      std::lock_guard lock(actions_mutex);
      actions.push_back(payload);
    });
    ASSERT_TRUE(app->launch().ok());
  }
  // Turns a failed suite build into a failure of each test instead of a null dereference of `app`.
  void SetUp() override { ASSERT_TRUE(app.has_value()); }
};

// Checks the toplevel window that holds the main web view, because hide and show act on the
// window, not on the view.
bool main_visible() {
  return gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(shell::native_web_view(*app, "main"))));
}

// Returns the payloads gathered so far and clears the list in one locked step, so each case sees
// only what its own event sent.
std::vector<json> take_actions() {
  std::lock_guard lock(actions_mutex);
  return std::exchange(actions, {});
}

TEST_F(MenuTest, TheTableRunsFromCheckUpdatesToVoice) {
  const auto menu = app_menu();
  ASSERT_EQ(menu.size(), 18u);
  EXPECT_EQ(menu.front().id, "app.checkUpdates");
  EXPECT_EQ(menu.front().label, "Check for Updates\u2026");
  EXPECT_EQ(menu.back().id, "nav.voice");
  EXPECT_EQ(menu.back().accelerator, "CmdOrCtrl+Shift+V");
  // Index 13 is pinned so a reordered table fails here, and it shows that an item may have no
  // accelerator at all.
  EXPECT_EQ(menu[13].id, "nav.plugins");
  EXPECT_FALSE(menu[13].accelerator.has_value());
}

TEST_F(MenuTest, HandlerTable) {
  struct Case {
    std::string id;
    bool shows;
    std::optional<std::string> action;  // the payload's JSON text
  };
  const std::vector<Case> cases = {
      {"nav.voice", true, "\"nav.voice\""},
      {"nav.chat", true, "\"nav.chat\""},
      {"file.refresh", true, "\"file.refresh\""},
      {"app.checkUpdates", true, std::nullopt},
      // Byte-for-byte ids: case and a trailing blank match nothing, nor do
      // the tray's ids.
      {"NAV.VOICE", false, std::nullopt},
      {"nav.voice ", false, std::nullopt},
      {"show", false, std::nullopt},
      {"quit", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from a hidden window with no pending actions, so a show or payload can only
    // come from this case's event.
    app->hide("main");
    ASSERT_TRUE(test::iterate_until([] { return !main_visible(); }, 5s));
    take_actions();
    handle_menu_event(*app, shell::MenuEvent{c.id});
    if (c.shows) {
      EXPECT_TRUE(test::iterate_until(main_visible, 5s)) << c.id;
    } else {
      // A case that must not show has no event to wait for, so it lets the loop run for a fixed
      // 300 ms and then checks that nothing appeared.
      test::iterate_until([] { return false; }, 300ms);
      EXPECT_FALSE(main_visible()) << c.id;
    }
    const auto sent = take_actions();
    if (c.action) {
      ASSERT_EQ(sent.size(), 1u) << c.id;
      EXPECT_EQ(sent[0].dump(), *c.action);
    } else {
      EXPECT_TRUE(sent.empty()) << c.id;
    }
  }
  // The update check ran once, user-initiated; its failure is not reported.
  EXPECT_TRUE(test::iterate_until([] { return !fakes.support->checks().empty(); }, 5s));
  EXPECT_EQ(fakes.support->checks(), std::vector<bool>{true});
}

// The quit sequence's exit request goes nowhere, as this application's event
// loop never runs; the flag stays set for the rest of the process, which no
// other test here reads.
TEST_F(MenuTest, QuitStartsTheSequenceWithoutShowingMain) {
  app->hide("main");
  ASSERT_TRUE(test::iterate_until([] { return !main_visible(); }, 5s));
  // Counts the fake core's "stop 12000" calls and compares them with the count taken before the
  // event, so stops from earlier tests do not count.
  const auto stops = [] {
    const auto calls = fakes.core->calls();
    return std::count(calls.begin(), calls.end(), "stop 12000");
  };
  const auto before = stops();
  handle_menu_event(*app, shell::MenuEvent{"app.quit"});
  EXPECT_TRUE(test::iterate_until([&] { return stops() == before + 1; }, 5s));
  EXPECT_TRUE(quitting());
  EXPECT_FALSE(main_visible());
  EXPECT_TRUE(take_actions().empty());
}

TEST(MenuUiStateDecoder, Table) {
  const json full = {{"shell", true},     {"onNews", false},    {"voiceOpen", true},     {"voiceAvailable", false},
                     {"canZoomIn", true}, {"canZoomOut", false}, {"zoomIsIdentity", true}, {"other", "ignored"}};
  // The array form lists the fields in this order: shell, onNews, voiceOpen, voiceAvailable,
  // canZoomIn, canZoomOut, zoomIsIdentity. The extra "other" key in `full` must be ignored.
  const MenuUiState want{true, false, true, false, true, false, true};
  // Both helpers copy `full`, so each case differs from a valid object by exactly one key.
  auto without = [&](const char* key) {
    json v = full;
    v.erase(key);
    return v;
  };
  auto with = [&](const char* key, json value) {
    json v = full;
    v[key] = std::move(value);
    return v;
  };
  struct Case {
    json value;
    std::string error;  // empty: decodes to `want`
  };
  const std::vector<Case> cases = {
      {full, ""},
      {json::array({true, false, true, false, true, false, true}), ""},
      {without("onNews"), "missing field `onNews`"},
      {without("zoomIsIdentity"), "missing field `zoomIsIdentity`"},
      {with("canZoomIn", 1), "invalid type: a number, expected a boolean for field `canZoomIn`"},
      {with("shell", "true"), "invalid type: a string, expected a boolean for field `shell`"},
      {with("voiceOpen", nullptr), "invalid type: null, expected a boolean for field `voiceOpen`"},
      {json::array({true, false, true, false, true, false}), "invalid length 6, expected an array of 7 booleans"},
      {json::array({true, false, true, false, true, false, true, true}),
       "invalid length 8, expected an array of 7 booleans"},
      {json::array({true, false, true, 0, true, false, true}),
       "invalid type: a number, expected a boolean at index 3"},
      {"shell", "invalid type: a string, expected a menu state object or an array of 7 booleans"},
      {true, "invalid type: a boolean, expected a menu state object or an array of 7 booleans"},
  };
  for (const Case& c : cases) {
    const auto got = decode_menu_ui_state(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.value.dump() << ": " << got.error();
      EXPECT_EQ(*got, want) << c.value.dump();
    } else {
      ASSERT_FALSE(got.ok()) << c.value.dump();
      EXPECT_EQ(got.error(), c.error) << c.value.dump();
    }
  }
  // A duplicated key never reaches the decoder: the command channel reads
  // the arguments with the strict reader, which refuses it.
  const auto duplicate = tarn::json::parse_strict(R"({"state": {"shell": true, "shell": false}})");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind, tarn::json::ErrorKind::duplicate_key);
}

TEST(MenuItems, EnableAndLabelTable) {
  // `off` is all false, `shell` sets only the first field, and `busy` sets all seven. The third
  // nav.voice row (shell false, voiceOpen and voiceAvailable true) shows that the label follows
  // voiceOpen while the item still stays disabled.
  const MenuUiState off{};
  const MenuUiState shell{true, false, false, false, false, false, false};
  const MenuUiState busy{true, true, true, true, true, true, true};
  struct Case {
    std::string id;
    MenuUiState state;
    MenuItemView want;
  };
  const std::vector<Case> cases = {
      {"app.checkUpdates", off, {true, std::nullopt}},
      {"app.quit", off, {true, std::nullopt}},
      {"app.settings", off, {false, std::nullopt}},
      {"app.settings", shell, {true, std::nullopt}},
      {"nav.voice", shell, {false, "Wake Tarn"}},
      {"nav.voice", busy, {true, "Put Tarn to Sleep"}},
      {"nav.voice", MenuUiState{false, false, true, true, false, false, false}, {false, "Put Tarn to Sleep"}},
      {"file.refresh", shell, {true, "Refresh Now"}},
      {"file.refresh", busy, {true, "Update Wire"}},
      {"view.zoomIn", shell, {false, std::nullopt}},
      {"view.zoomIn", busy, {true, std::nullopt}},
      {"view.zoomOut", busy, {true, std::nullopt}},
      {"view.zoomOut", MenuUiState{false, false, false, false, true, true, false}, {false, std::nullopt}},
      {"view.zoomReset", shell, {true, std::nullopt}},   // zoom is not 1
      {"view.zoomReset", busy, {false, std::nullopt}},   // zoom is 1
  };
  for (const Case& c : cases) EXPECT_EQ(menu_item_view(c.id, c.state), c.want) << c.id;
}

// Records what a registered item was told; can be made to fail.
class FakeItem final : public MenuItemHandle {
 public:
  // Only set_enabled can fail. set_label always succeeds, so a failing item can still record a
  // label.
  explicit FakeItem(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  Status set_enabled(bool enabled) override {
    if (failure_) return fail(*failure_);
    enabled_ = enabled;
    return Ok{};
  }
  Status set_label(std::string_view label) override {
    label_ = std::string(label);
    return Ok{};
  }
  // Both stay empty until a setter succeeds, which lets a test tell "never told" apart from "told
  // false".
  std::optional<bool> enabled_;
  std::optional<std::string> label_;

 private:
  std::optional<std::string> failure_;
};

struct Reply final : shell::ReplySink {
  std::vector<std::string> envelopes;
  void deliver(std::string envelope) override { envelopes.push_back(std::move(envelope)); }
};

// Calls a sync command through the build's dispatcher; answers its envelope.
json call(const shell::App& on, std::string name, json args) {
  // A sync command must answer exactly once into the sink. If no envelope arrives, a null json is
  // returned so the caller's comparison fails rather than reading past the end.
  auto reply = std::make_shared<Reply>();
  EXPECT_TRUE(command_dispatcher().dispatch(on, shell::Invocation(std::move(name), std::move(args), "main", reply)));
  EXPECT_EQ(reply->envelopes.size(), 1u);
  return reply->envelopes.empty() ? json() : json::parse(reply->envelopes[0]);
}

// The two envelope shapes: success carrying null, and failure carrying the error text.
json ok_null() { return json{{"ok", nullptr}}; }
json err(std::string text) { return json{{"err", std::move(text)}}; }

TEST(MenuStateSet, AnswersNullWithoutARegistryAndAppliesTheStateWithOne) {
  // A bare App built on a fresh Core with no menu registry managed. menu_state_set still checks
  // its arguments but has no items to change.
  shell::App bare(std::make_shared<shell::Core>());
  // This state sets voiceOpen, voiceAvailable, onNews and zoomIsIdentity, with both zoom flags
  // false. So voice is enabled with "Put Tarn to Sleep", refresh gets "Update Wire", and zoomIn is
  // disabled with no label set.
  const json state = json::array({true, true, true, true, false, false, true});
  EXPECT_EQ(call(bare, "menu_state_set", {{"state", state}}), ok_null());
  EXPECT_EQ(call(bare, "menu_state_set", json::object()),
            err("invalid args `state` for command `menu_state_set`: missing required argument"));
  EXPECT_EQ(call(bare, "menu_state_set", {{"state", {{"shell", true}}}}),
            err("invalid args `state` for command `menu_state_set`: missing field `onNews`"));

  auto registry = std::make_shared<AppMenuItems>();
  auto voice = std::make_shared<FakeItem>();
  auto refresh = std::make_shared<FakeItem>();
  auto zoom = std::make_shared<FakeItem>();
  registry->items = {{"nav.voice", voice}, {"file.refresh", refresh}, {"view.zoomIn", zoom}};
  // The registry is managed after the first calls, on the same app, so the next call finds it and
  // applies the state.
  ASSERT_TRUE(bare.manage(registry));
  EXPECT_EQ(call(bare, "menu_state_set", {{"state", state}}), ok_null());
  EXPECT_EQ(voice->enabled_, true);
  EXPECT_EQ(voice->label_, "Put Tarn to Sleep");
  EXPECT_EQ(refresh->enabled_, true);
  EXPECT_EQ(refresh->label_, "Update Wire");
  EXPECT_EQ(zoom->enabled_, false);
  EXPECT_FALSE(zoom->label_.has_value());

  // A failing item ends the walk (map order: file.refresh, nav.voice,
  // view.zoomIn); the items after it keep their state.
  auto failing = std::make_shared<AppMenuItems>();
  auto first = std::make_shared<FakeItem>();
  auto broken = std::make_shared<FakeItem>("the menu item is gone");
  auto last = std::make_shared<FakeItem>();
  failing->items = {{"file.refresh", first}, {"nav.voice", broken}, {"view.zoomIn", last}};
  // MenuUiState{} is all false, so `first` is told disabled. `broken` then fails on set_enabled
  // and `last` is never reached.
  EXPECT_EQ(apply_menu_state(*failing, MenuUiState{}).error(), "the menu item is gone");
  EXPECT_EQ(first->enabled_, false);
  EXPECT_FALSE(last->enabled_.has_value());
}

TEST(TrayPopoverFit, AnswersNullForAnyNumber) {
  const shell::App bare(std::make_shared<shell::Core>());
  // Any number, including 0 and a fraction, answers null. Only a missing or non-number height is
  // refused.
  EXPECT_EQ(call(bare, "tray_popover_fit", {{"height", 0}}), ok_null());
  EXPECT_EQ(call(bare, "tray_popover_fit", {{"height", 12.5}}), ok_null());
  EXPECT_EQ(call(bare, "tray_popover_fit", json::object()),
            err("invalid args `height` for command `tray_popover_fit`: missing required argument"));
  EXPECT_EQ(call(bare, "tray_popover_fit", {{"height", "tall"}}),
            err("invalid args `height` for command `tray_popover_fit`: invalid type: a string, expected a number"));
}

}  // namespace
}  // namespace tarn::app
