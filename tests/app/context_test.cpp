/*
 * Checks the Context that build_context makes from the generated fixture assets: product identity
 * and policy, the single main window's settings, the deep-link and updater settings, the window
 * icon, and the per-path policy header that adds script hashes. Acceptance runs are checked to
 * move each window's web data into its own incognito folder, and each malformed build setting is
 * checked to make the build fail. create_context_or_exit is checked to build on a named thread
 * with a large stack, and to end the process with code 101 and a fixed line when the builder
 * fails, throws or its thread cannot start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/context.hpp"
#include "fixture_assets.hpp"
#include "util/encoding.hpp"

namespace tarn::app {
namespace {

// The static policy before any script hashes are added; policy_header inserts them after
// script-src 'self'.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost";

// Throws on a build error, so a broken fixture stops the test instead of yielding a default
// Context.
Context fixture_context() {
  auto context = build_context(generated::fixture_assets());
  if (!context) throw std::runtime_error(context.error());
  return std::move(context).value();
}

TEST(Context, IdentityAndPolicy) {
  const Context c = fixture_context();
  EXPECT_EQ(c.product_name, "Tarn Agent");
  EXPECT_EQ(c.version_text, "0.2.18");
  EXPECT_EQ(c.version, (SemVer{0, 2, 18, "", ""}));
  EXPECT_EQ(c.identifier, "com.tarnagent.desktop");
  EXPECT_EQ(c.content_security_policy, kPolicy);
  // Also fixes the byte length, so any added or dropped character fails even if the comparison
  // above were loosened.
  EXPECT_EQ(c.content_security_policy.size(), 165u);
  EXPECT_EQ(Context::app_origin(), "mantle://localhost");
  ASSERT_EQ(c.capabilities.size(), 2u);
  EXPECT_EQ(c.capabilities[0].identifier, "main-capability");
  EXPECT_EQ(c.capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(c.capabilities[1].identifier, "tray-capability");
  EXPECT_EQ(c.capabilities[1].windows, std::vector<std::string>{"tray"});
}

TEST(Context, TheMainWindow) {
  const Context c = fixture_context();
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Tarn Agent");
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1320, 840));
  EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(1040, 680));
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_FALSE(w->max_height.has_value());
  // Every flag the fixture turns on; the next list holds every flag it leaves off, and each list
  // must hold a single value throughout.
  const std::vector<bool> on = {w->create_at_start, w->centered, w->resizable, w->maximizable, w->minimizable,
                                w->closable, w->decorations, w->shadow, w->visible, w->focused, w->focusable,
                                w->file_drop, w->scripts, w->link_preview, w->autofill};
  const std::vector<bool> off = {w->fullscreen, w->maximized, w->transparent, w->always_on_top,
                                 w->always_on_bottom, w->visible_on_all_workspaces, w->skip_taskbar,
                                 w->content_protected, w->zoom_hotkeys, w->incognito};
  EXPECT_THAT(on, testing::Each(true));
  EXPECT_THAT(off, testing::Each(false));
  EXPECT_FALSE(w->data_directory.has_value());
  // There is a tray capability but no tray window in the configuration.
  EXPECT_EQ(c.window("tray"), nullptr);
}

TEST(Context, PluginSettings) {
  const Context c = fixture_context();
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"tarnagent"});
  EXPECT_EQ(c.deep_link_settings_json, R"({"desktop":{"schemes":["tarnagent"]}})");

  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // The endpoint must end in the four placeholders; the build rejects an endpoint without them.
  EXPECT_THAT(c.updater.endpoints[0],
              testing::EndsWith("/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"));
  // The settings JSON is assembled from the endpoint and the key exactly as stored, with no
  // escaping and no extra members.
  EXPECT_EQ(c.updater_settings_json,
            R"({"endpoints":[")" + c.updater.endpoints[0] + R"("],"pubkey":")" + c.updater.pubkey + R"("})");
  // The key: 152 Base64 characters of a two-line minisign public-key file.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  const auto file = base64_decode(c.updater.pubkey);
  ASSERT_TRUE(file.has_value());
  const auto first_break = file->find('\n');
  ASSERT_NE(first_break, std::string::npos);
  EXPECT_THAT(file->substr(0, first_break), testing::StartsWith("untrusted comment: minisign public key "));
  // Decodes the second line without its final newline: for a file "c\nKEY\n", size 6 and first
  // break at 1, substr(2, 3) is "KEY".
  const auto key = base64_decode(file->substr(first_break + 1, file->size() - first_break - 2));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(file->back(), '\n');
}

TEST(Context, WindowIconIsA32PixelSquareWithTransparentCorners) {
  const Context c = fixture_context();
  // 32 by 32 pixels at 4 bytes each is 4096; alpha is byte 3 of each pixel, so the centre (16,16)
  // is byte (16*32+16)*4+3 = 2115.
  ASSERT_EQ(c.window_icon_rgba.size(), 4096u);
  auto alpha = [&](int x, int y) { return c.window_icon_rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

// Pages such as /index.html and other assets get the table's hashes after 'self'; a page with its
// own scripts gets its hashes appended after the table's.
TEST(Context, PolicyHeaderAddsTheTableHashesAndAPagesOwn) {
  const Context c = fixture_context();
  const auto hashes = c.assets.table().script_hashes;
  ASSERT_EQ(hashes.size(), 3u);  // the fixture's three scripts
  const std::string with_scripts = "default-src 'none'; script-src 'self' " + std::string(hashes[0]) + " " +
                                   std::string(hashes[1]) + " " + std::string(hashes[2]) +
                                   "; style-src 'self'; style-src-attr 'unsafe-inline'; font-src 'self'; "
                                   "img-src 'self' data:; connect-src ipc: http://ipc.localhost";
  EXPECT_EQ(c.policy_header("/index.html"), with_scripts);
  EXPECT_EQ(c.policy_header("/assets/main-f1.js"), with_scripts);
  const auto foo = c.assets.page_script_hashes("/foo.html");
  ASSERT_EQ(foo.size(), 1u);
  EXPECT_THAT(c.policy_header("/foo.html"),
              testing::HasSubstr(std::string(hashes[2]) + " " + std::string(foo[0]) + "; style-src"));
}

TEST(Context, AcceptanceRunsGiveEachWindowItsOwnIncognitoData) {
  Context c = fixture_context();
  // Each window's data goes to <base>/webview/<window label>, here /tmp/acc/webview/main.
  apply_acceptance_windows(c, "/tmp/acc");
  const WindowConfig* w = c.window("main");
  EXPECT_TRUE(w->incognito);
  EXPECT_EQ(w->data_directory, std::filesystem::path("/tmp/acc/webview/main"));
}

// Each change alone must make the build fail: a version without a patch number, an http endpoint,
// an endpoint without placeholders, an endpoint without a host, a shortened key, a key of the
// right length that is not accepted, and an empty deep-link scheme.
TEST(Context, BuildFailsOnSettingsThatDoNotParse) {
  const BuildSettings good = default_build_settings();
  ASSERT_TRUE(build_context(generated::fixture_assets(), good).ok());
  auto with = [&](auto change) {
    BuildSettings s = good;
    change(s);
    return build_context(generated::fixture_assets(), s).ok();
  };
  EXPECT_FALSE(with([](BuildSettings& s) { s.version = "0.2"; }));
  EXPECT_FALSE(with([](BuildSettings& s) { s.update_endpoint = "http://u.example/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"; }));
  EXPECT_FALSE(with([](BuildSettings& s) { s.update_endpoint = "https://u.example/updates/latest"; }));
  EXPECT_FALSE(with([](BuildSettings& s) { s.update_endpoint = "https:///updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"; }));
  EXPECT_FALSE(with([](BuildSettings& s) { s.update_pubkey = s.update_pubkey.substr(4); }));
  EXPECT_FALSE(with([](BuildSettings& s) { s.update_pubkey = std::string(152, 'A'); }));
  EXPECT_FALSE(with([](BuildSettings& s) { s.deep_link_scheme.clear(); }));

  // An empty asset table has no page to load, and the build must refuse it.
  const AssetTable no_page{};
  EXPECT_FALSE(build_context(no_page, good).ok());
}

TEST(ContextThread, BuildsOnANamedThreadWithAn8MiBStack) {
  std::string name;
  std::size_t stack = 0;
  const Context c = create_context_or_exit([&]() -> Result<Context> {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_context(generated::fixture_assets());
  });
  EXPECT_EQ(c.identifier, "com.tarnagent.desktop");
  // Fifteen characters, the most a Linux thread name can hold.
  EXPECT_EQ(name, "generated mantl");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

using ContextThreadDeathTest = testing::Test;

// The builder's own reason reaches the fatal line.
TEST_F(ContextThreadDeathTest, AFailingBuilderEndsTheProcessWith101AndItsReason) {
  // EXPECT_EXIT matches the child's standard error, so the line must be exactly this, including
  // the builder's reason and the newline.
  EXPECT_EXIT(create_context_or_exit([]() -> Result<Context> { return fail(std::string("no assets table")); }),
              testing::ExitedWithCode(101),
              testing::Eq("the generated Mantle `Context` panicked during creation: no assets table\n"));
}

TEST_F(ContextThreadDeathTest, AThrowingBuilderEndsTheProcessWith101) {
  EXPECT_EXIT(create_context_or_exit([]() -> Result<Context> { throw std::bad_alloc(); }),
              testing::ExitedWithCode(101), testing::Eq("the generated Mantle `Context` panicked during creation\n"));
}

// The detail overload takes the stack size; 1 << 52 bytes is 4 PiB. The message still names 8MiB.
TEST_F(ContextThreadDeathTest, AThreadThatCannotStartEndsTheProcessWith101) {
  // A stack larger than the address space: the thread cannot be created.
  EXPECT_EXIT(detail::create_context_or_exit([] { return build_context(generated::fixture_assets()); },
                                             std::size_t{1} << 52),
              testing::ExitedWithCode(101), testing::Eq("unable to create thread with 8MiB stack\n"));
}

}  // namespace
}  // namespace tarn::app
