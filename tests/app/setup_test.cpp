// The setup hook on a real application under the display of the test run:
// the main window's background, the initial application state, the order of
// the later modules' steps and of the acceptance runner, and events before
// and after the hook.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"
#include "app/events.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "shell/blank_assets.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "support/fake_services.hpp"
#include "support/main_loop.hpp"
#include "util/log.hpp"

namespace tarn::app {
namespace {

// Kept at namespace scope, so it exists before the first test starts and lasts until the process
// ends, covering every launch in this file.
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;

// Builds an application with `services` and the setup hook, and launches it.
Result<shell::App> launch(Services services) {
  // The services go in through manage() before the setup hook is attached, so setup_app can reach
  // them when launch() runs it.
  auto built = shell::Builder()
                   .manage(std::make_shared<Services>(std::move(services)))
                   .setup(setup_app)
                   .build(testing::blank_main_window_context());
  // A build failure comes back unchanged, without launching.
  if (!built) return built;
  // A launch failure is rewrapped with fail(), so the hook's own error text, for example "Failed
  // to setup app: the tray menu could not be created", reaches the caller as it is.
  if (auto launched = built->launch(); !launched) return fail(launched.error());
  return built;
}

TEST(Background, ThemeRule) {
  using shell::ThemeFacts;
  struct Case {
    ThemeFacts theme;
    bool dark;
  };
  // Each row gives the GTK_THEME value, the theme name and the prefer-dark setting, then whether
  // the background must be dark. A GTK_THEME ending in ":dark" wins over a light theme name. The
  // suffix is matched without regard to case. When nothing at all can be read, the background is
  // dark.
  const std::vector<Case> cases = {
      {{std::nullopt, "Adwaita", false}, false},
      {{std::nullopt, "Adwaita-dark", false}, true},
      {{std::nullopt, "Yaru-DARK", false}, true},
      {{std::nullopt, "Adwaita", true}, true},  // the settings prefer dark
      {{"Adwaita:dark", "Adwaita", false}, true},
      {{"Adwaita:Dark", std::nullopt, std::nullopt}, true},
      {{"Adwaita", "Adwaita", false}, false},
      {{"Adwaita", std::nullopt, std::nullopt}, false},
      {{std::nullopt, "Darkness", false}, false},  // "dark" only counts at the end after ":" or "-"
      {{std::nullopt, "Adwaitadark", false}, false},
      {{std::nullopt, std::nullopt, std::nullopt}, true},  // nothing readable
      {{std::nullopt, std::nullopt, false}, true},
  };
  for (const auto& c : cases) {
    const shell::Rgba got = background_colour(c.theme);
    const shell::Rgba want = c.dark ? kDarkBackground : kLightBackground;
    // Only the colour channels are compared with the wanted colour, and alpha must be fully opaque
    // in every case. The message prints "-" for a fact that could not be read.
    EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == 255)
        << c.theme.gtk_theme.value_or("-") << " / " << c.theme.theme_name.value_or("-") << " / "
        << (c.theme.prefer_dark ? (*c.theme.prefer_dark ? "prefer dark" : "no preference") : "-");
  }
}

// The colour the main web view ends up with once the background step ran.
std::optional<GdkRGBA> view_background(const shell::App& app) {
  // Without a "main" window there is nothing to read, and the caller's ASSERT then fails.
  WebKitWebView* view = shell::native_web_view(app, "main");
  if (!view) return std::nullopt;
  GdkRGBA colour{};
  // Runs the main loop until the view reports an opaque colour that is not pure white, for at most
  // 5 s. The result of the wait is ignored, so on a timeout the last colour read is still returned
  // and the comparison shows it.
  test::iterate_until([&] {
    webkit_web_view_get_background_color(view, &colour);
    return colour.alpha == 1.0 && (colour.red != 1.0 || colour.green != 1.0 || colour.blue != 1.0);
  }, 5s);
  return colour;
}

bool is(const GdkRGBA& colour, shell::Rgba want) {
  // Scales a 0..1 channel to 0..255 and allows less than half a step. For example, 0.2 × 255 =
  // 51.0 matches 51.
  auto near = [](double a, std::uint8_t b) { return std::abs(a * 255.0 - b) < 0.5; };
  return near(colour.red, want.r) && near(colour.green, want.g) && near(colour.blue, want.b) && colour.alpha == 1.0;
}

TEST(Setup, MainWindowBackgroundFollowsTheDesktopTheme) {
  test::FakeServices fakes;
  ::setenv("GTK_THEME", "Adwaita:dark", 1);
  auto dark = launch(fakes.services());
  ASSERT_TRUE(dark.ok()) << dark.error();
  auto colour = view_background(*dark);
  ASSERT_TRUE(colour);
  EXPECT_TRUE(is(*colour, kDarkBackground)) << colour->red << " " << colour->green << " " << colour->blue;

  ::setenv("GTK_THEME", "Adwaita", 1);
  // The GTK settings object is shared by the whole process, so for the light case the preference
  // is switched off explicitly as well as GTK_THEME being changed.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  auto light = launch(fakes.services());
  ASSERT_TRUE(light.ok()) << light.error();
  colour = view_background(*light);
  ASSERT_TRUE(colour);
  EXPECT_TRUE(is(*colour, kLightBackground)) << colour->red << " " << colour->green << " " << colour->blue;

  // GTK_THEME is still the light "Adwaita" here, so this launch checks that the prefer-dark
  // setting alone turns the background dark.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  auto preferred = launch(fakes.services());
  ASSERT_TRUE(preferred.ok()) << preferred.error();
  colour = view_background(*preferred);
  ASSERT_TRUE(colour);
  EXPECT_TRUE(is(*colour, kDarkBackground)) << colour->red << " " << colour->green << " " << colour->blue;
  ::unsetenv("GTK_THEME");
}

TEST(Setup, EventsAreDroppedBeforeTheHookAndDeliveredAfterIt) {
  // Delivery of app events depends on a handle that a setup hook sets. Once any earlier test in
  // the process has launched an app, the "dropped before the hook" half can no longer be observed.
  if (app_handle()) GTEST_SKIP() << "an earlier test of this process ran a setup hook";
  test::FakeServices fakes;
  auto built = shell::Builder()
                   .manage(std::make_shared<Services>(fakes.services()))
                   .setup(setup_app)
                   .build(testing::blank_main_window_context());
  ASSERT_TRUE(built.ok()) << built.error();
  shell::App app = *built;
  std::vector<int> heard;
  // The listener is registered before launch, so only the hook decides whether events reach it.
  app.listen("tray://mirror", [&](std::string_view, const nlohmann::json& payload) { heard.push_back(payload["n"]); });

  // Before launch the event is dropped, and no AppState has been managed yet.
  emit_app_event("tray://mirror", {{"n", 1}});
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(app.try_state<AppState>(), nullptr);

  ASSERT_TRUE(app.launch().ok());
  // After launch the event is delivered. The first event is not replayed later, so only 2 is
  // heard.
  emit_app_event("tray://mirror", {{"n", 2}});
  EXPECT_EQ(heard, std::vector<int>{2});
}

TEST(Setup, NormalRunStateAndSteps) {
  test::FakeServices fakes;
  // The fake core's answer to the timing query must end up as the supervisor's handshake, as
  // checked below.
  fakes.core->handshake = std::chrono::seconds(10);
  auto launched = launch(fakes.services());
  ASSERT_TRUE(launched.ok()) << launched.error();
  shell::App app = *launched;

  // The host steps run in exactly this order. Without an acceptance phase, no runner event follows
  // them.
  EXPECT_EQ(fakes.recorder->events(), (std::vector<std::string>{"logs", "credential store", "tray", "microphone"}));
  EXPECT_EQ(fakes.core->calls(), std::vector<std::string>{"timing handshake_seconds"});

  AppState& state = app_state(app);
  // A freshly set-up supervisor equals the default status: stopped, with no attempts and no
  // endpoint.
  EXPECT_EQ(core::read_core_status(*state.supervisor), core::CoreStatus{});
  EXPECT_EQ(core::read_core_status(*state.supervisor).state, "stopped");
  EXPECT_EQ(core::read_core_status(*state.supervisor).attempts, 0u);
  EXPECT_FALSE(core::read_core_endpoint(*state.supervisor).has_value());
  EXPECT_FALSE(state.supervisor->restart_locked.load());
  {
    auto config = state.supervisor_config->lock();
    EXPECT_EQ(config->handshake, std::chrono::seconds(10));
    EXPECT_EQ(config->retry_base, std::chrono::seconds(2));
    EXPECT_EQ(config->short_run, std::chrono::seconds(10));
    EXPECT_EQ(config->shutdown_grace_seconds, 8.0);
    EXPECT_EQ(config->stop_poll, std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(state.supervisor_running.load());
  {
    auto channels = state.supervisor_channels->lock();
    EXPECT_TRUE(channels->receiver.has_value());
    // Sending on the sender and then reading the same command from the receiver shows the two ends
    // are one connected pair.
    EXPECT_TRUE(channels->sender.send(core::SupervisorCommand::stop));
    EXPECT_EQ(channels->receiver->try_receive(), core::SupervisorCommand::stop);
  }
  EXPECT_EQ(state.supervisor_channels->name(), "supervisor channels");
  EXPECT_EQ(state.updater->name(), "updater state");
  {
    auto update = state.updater->lock();
    EXPECT_EQ(update->state.phase, updates::UpdatePhase::idle);
    EXPECT_EQ(update->state.revision, 0u);
    EXPECT_FALSE(update->pending || update->download_cancel || update->retiring || update->install_in_progress);
  }
  EXPECT_FALSE(state.session->account_operation.is_locked());
  EXPECT_EQ(state.session->account_generation.load(), 0u);
  EXPECT_FALSE(state.session->hydrated.load());
  EXPECT_EQ(state.requests->size(), 0u);
  EXPECT_FALSE(state.speech->has_active_session());
  // One permit is free, so a single speech session can start.
  EXPECT_EQ(state.speech->permit.available(), 1u);
  EXPECT_EQ(state.speech->highest_retired.load(), 0u);

  // No acceptance phase: the runner never starts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fakes.recorder->events().size(), 4u);
}

TEST(Setup, AcceptanceRunnerStartsLastAfterTrayAndMicrophone) {
  test::FakeServices fakes;
  Services services = fakes.services();
  services.acceptance_phase = acceptance::AcceptancePhase::relaunch;
  auto app = launch(std::move(services));
  ASSERT_TRUE(app.ok()) << app.error();
  // The runner starts after the other steps, not during launch, so the main loop is spun until its
  // event arrives.
  ASSERT_TRUE(test::iterate_until([&] { return fakes.recorder->events().size() == 5; }, 10s));
  EXPECT_EQ(fakes.recorder->events(),
            (std::vector<std::string>{"logs", "credential store", "tray", "microphone", "runner relaunch"}));
}

TEST(Setup, ATrayMenuErrorEndsSetupAndAMicrophoneErrorIsAWarning) {
  std::vector<std::string> warnings;
  // Only warnings are kept, formatted as "target: message" to match the check below.
  log::set_sink([&](const log::Record& r) {
    if (r.level == log::Level::warn) warnings.push_back(std::string(r.target) + ": " + std::string(r.message));
  });

  test::FakeServices broken_tray;
  // A failing tray step ends setup, and the launch fails with the hook's prefixed error.
  broken_tray.tray_answer = fail(std::string("the tray menu could not be created"));
  Services services = broken_tray.services();
  services.acceptance_phase = acceptance::AcceptancePhase::full;
  auto app = launch(std::move(services));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "Failed to setup app: the tray menu could not be created");
  // Even with the full acceptance phase set, neither the microphone step nor the runner runs after
  // the tray fails.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(broken_tray.recorder->events(), (std::vector<std::string>{"logs", "credential store", "tray"}));

  test::FakeServices broken_microphone;
  // A microphone failure does not stop setup; it only logs one warning.
  broken_microphone.microphone_answer = fail(std::string("no web view"));
  app = launch(broken_microphone.services());
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(broken_microphone.recorder->events(),
            (std::vector<std::string>{"logs", "credential store", "tray", "microphone"}));
  // The sink captures the local vector, so it is cleared before any ASSERT could leave the test
  // early and leave it pointing at a dead variable.
  log::set_sink(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "app::media: microphone permission handler not installed: no web view");
}

TEST(SetupDeathTest, AppStateBeforeManageStopsTheProcess) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary, not a
  // fork of this process, which has already run GTK.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const shell::App app(std::make_shared<shell::Core>());  // no state managed
  // The message must appear as one whole line naming the missing state type.
  EXPECT_DEATH(app_state(app), "(^|\n)state\\(\\) called before manage\\(\\) for tarn::app::AppState\n");
}

}  // namespace
}  // namespace tarn::app
