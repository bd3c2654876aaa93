// The context as the window shell receives it: windows on the app's origin,
// the whole grant table, and the asset table behind the app scheme.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/shell_context.hpp"
#include "fixture_assets.hpp"

namespace tarn::app {
namespace {

// A broken fixture throws, so the test fails with the build error instead of going on with an
// empty context.
std::shared_ptr<const Context> fixture_context() {
  auto context = build_context(generated::fixture_assets());
  if (!context) throw std::runtime_error(context.error());
  return std::make_shared<const Context>(std::move(context).value());
}

TEST(ShellContext, WindowsOpenTheAppPageWithTheirGeometry) {
  // A mutable copy is made because apply_acceptance_windows changes the context, while the shared
  // fixture is const.
  auto context = std::make_shared<Context>(*fixture_context());
  // With this folder, the main window's web data goes under webview/main inside it, as the last
  // check shows.
  apply_acceptance_windows(*context, "/tmp/acceptance");
  const shell::Context shell = shell_context(context);
  ASSERT_EQ(shell.windows.size(), 1u);
  const shell::WindowConfig& w = shell.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarn Agent");
  EXPECT_EQ(w.url, "mantle://localhost/index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1320, 840));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1040, 680));
  EXPECT_TRUE(w.centered && w.create && w.visible && w.incognito);
  EXPECT_EQ(w.data_directory, std::filesystem::path("/tmp/acceptance/webview/main"));
}

// The shell's table answers every key, label and page exactly as the
// context's own check does.
TEST(ShellContext, GrantsAgreeWithTheContextCheck) {
  const auto context = fixture_context();
  const shell::Context shell = shell_context(context);
  // The table holds exactly one shell entry for each grant in the fixture context.
  EXPECT_EQ(shell.grants.size(), 74u);
  // Besides every real key, the loop checks a few extra keys: differently cased, plugin-style, and
  // empty. Both sides must refuse or permit these alike.
  std::vector<std::string_view> keys = {"menu_state_set", "Show_Main", "plugin:dialog|open", ""};
  for (const auto& grant : generated::grants()) keys.push_back(grant.key);
  for (const auto key : keys) {
    for (std::string_view label : {"main", "tray", "other"}) {
      // Both the app scheme and the https form of the page are compared.
      for (std::string_view page : {"mantle://localhost/index.html", "https://mantle.localhost/index.html"}) {
        SCOPED_TRACE(std::string(key) + " from " + std::string(label) + " at " + std::string(page));
        EXPECT_EQ(shell.grants.permits(key, label, page), context->check_command(key, label, page).ok());
      }
    }
  }
  // The same command is permitted from the tray window but not from the main window.
  EXPECT_TRUE(shell.grants.permits("quit_app", "tray", "mantle://localhost/"));
  EXPECT_FALSE(shell.grants.permits("quit_app", "main", "mantle://localhost/"));
}

TEST(ShellContext, AssetSourceServesTheTableWithItsPolicy) {
  const auto context = fixture_context();
  const auto source = asset_source(context);
  struct Case {
    const char* path;
    const char* key;
    const char* content_type;
  };
  // "/" and unknown extensionless paths fall back to /index.html. A bare name is served as its
  // .html file or its folder's index.html. A path with an extension is served as it stands.
  for (const Case& c : {Case{"/", "/index.html", "text/html; charset=utf-8"},
                        Case{"/missing", "/index.html", "text/html; charset=utf-8"},
                        Case{"/foo", "/foo.html", "text/html; charset=utf-8"},
                        Case{"/dir", "/dir/index.html", "text/html; charset=utf-8"},
                        Case{"/assets/main-f1.js", "/assets/main-f1.js", "text/javascript; charset=utf-8"},
                        Case{"/dot.png", "/dot.png", "image/png"}}) {
    SCOPED_TRACE(c.path);
    const auto asset = source->find(c.path);
    ASSERT_TRUE(asset.has_value());
    const auto expected = context->serve(c.key);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(asset->body, expected->body);
    EXPECT_EQ(asset->content_type, c.content_type);
    // Each served asset carries the policy the context gives for the resolved key, not for the
    // requested path.
    EXPECT_EQ(asset->content_security_policy, context->policy_header(c.key));
  }
  // What the engine is told: the bare MIME type; the header keeps the charset.
  EXPECT_EQ(shell::mime_type_of(source->find("/assets/main-f1.js")->content_type), "text/javascript");
}

}  // namespace
}  // namespace tarn::app
