// The embedded interface in a real window: the application context built
// around the interface that this build embedded, handed to the window shell,
// shown from mantle://localhost under the display of the test run.
//
// A user script that only this test installs watches the page from its first
// moment (policy violations) and, once the page has loaded, checks the
// page before sign-in, its fonts, the lazy chunk, the audio worklet and a refused
// command, then sends its findings back through the command channel. The
// driver grants that one report command to "main" on top of the app's table.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"
#include "app/shell_context.hpp"
#include "shell/native.hpp"
#include "support/main_loop.hpp"
#include "web_assets.hpp"

namespace tarn::app {
namespace {

// Built at static initialisation, before any test, the shell or the web engine starts, so whatever
// it arranges holds for the whole run.
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;

// Must match the name the probe passes to invoke at its end; SetUpTestSuite grants it to "main",
// and without that grant the report would be refused like quit_app and the suite would wait out
// its 90 s.
constexpr std::string_view kReport = "e2e_report";

// Every step waits for its event with a deadline and reports what it saw, so
// a failure arrives as a report rather than as silence.
constexpr const char* kProbe = R"JS((() => {
  'use strict';
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile });
  }, true);

  const deadline = (promise, ms, what) => Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(what + ': no answer within ' + ms + ' ms')), ms)),
  ]);
  // Resolves with the first truthy value of probe(), checked on every change of the document.
  const whenDom = (probe, ms, what) => deadline(new Promise((resolve) => {
    const now = probe();
    if (now) return resolve(now);
    const observer = new MutationObserver(() => {
      const value = probe();
      if (value) { observer.disconnect(); resolve(value); }
    });
    observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  }), ms, what);
  const step = async (report, name, run) => {
    try { report[name] = await run(); } catch (error) { report[name] = { error: String(error && error.message || error) }; }
  };

  window.addEventListener('load', async () => {
    const report = { href: location.href, title: document.title };

    await step(report, 'page', async () => {
      const version = await whenDom(() => {
        const text = document.querySelector('[data-testid="version"]')?.textContent;
        return text && text !== 'v…' ? text : null;
      }, 15000, 'the version line');
      const logo = document.querySelector('img.holder__logo');
      if (logo && !logo.complete) await deadline(new Promise((r) => logo.addEventListener('load', r, { once: true })), 10000, 'the logo');
      return {
        heading: document.querySelector('h1')?.textContent ?? null,
        version,
        logo: logo ? { width: logo.naturalWidth, height: logo.naturalHeight } : null,
      };
    });

    await step(report, 'lazy', async () => {
      document.querySelector('button.holder__link').click();
      const section = await whenDom(() => document.querySelector('section.credits'), 10000, 'the credits chunk');
      return section.querySelectorAll('li').length;
    });

    await step(report, 'fonts', async () => {
      const faces = [...document.fonts];
      await deadline(Promise.allSettled(faces.map((face) => face.load())), 15000, 'the fonts');
      await deadline(document.fonts.ready, 15000, 'document.fonts.ready');
      return {
        status: document.fonts.status,
        faces: faces.map((face) => face.family.replace(/"/g, '') + ' ' + face.weight + ' ' + face.status),
      };
    });

    await step(report, 'worklet', async () => {
      const audio = new OfflineAudioContext(1, 4096, 16000);
      await deadline(audio.audioWorklet.addModule('/pcm-worklet.js'), 10000, 'addModule');
      const node = new AudioWorkletNode(audio, 'pcm-mono');
      const firstBlock = new Promise((resolve) => { node.port.onmessage = (e) => resolve(e.data); });
      const source = new ConstantSourceNode(audio, { offset: 0.5 });
      source.connect(node);
      node.connect(audio.destination);
      source.start();
      await deadline(audio.startRendering(), 10000, 'rendering');
      const block = await deadline(firstBlock, 10000, 'the first block');
      return { module: 'loaded', block: block.length, first: block[0], last: block[block.length - 1] };
    });

    await step(report, 'quit', async () => {
      try {
        return { ok: await window.__TARN__.invoke('quit_app') };
      } catch (error) {
        return { rejected: error };
      }
    });

    // Everything the page itself did is in; what follows is a probe.
    report.violations = violations.slice();

    // The header policy is the one that counts: the page's meta policy would
    // allow a <style> element, the header's does not.
    await step(report, 'styleProbe', async () => {
      const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }));
      const style = document.createElement('style');
      style.textContent = 'h1 { color: rgb(1, 2, 3) !important; }';
      document.head.append(style);
      const directive = await deadline(seen, 5000, 'the style violation');
      return { directive, colour: getComputedStyle(document.querySelector('h1')).color };
    });

    window.__TARN__.invoke('e2e_report', report);
  }, { once: true });
})();
)JS";

// State shared by handle_command and the test bodies; every access takes the mutex.
struct Observed {
  std::mutex mutex;
  std::map<std::string, int> runs;  // every command that reached the handler
  // Empty until the page's report command arrives; SetUpTestSuite polls it to know the probe has
  // finished.
  std::optional<json> report;
};

// Held at namespace scope because handle_command is a plain function and the setup lambda captures
// nothing; app stays alive across the suite so the window is still open for WindowGeometry.
Observed observed;
std::shared_ptr<const Context> context;
std::optional<shell::App> app;

// Counts each command before looking at its name, so a command the ACL refuses never shows up in
// runs; returns true only for the two names it answers.
bool handle_command(shell::App&, shell::Invocation call) {
  std::lock_guard lock(observed.mutex);
  ++observed.runs[call.name()];
  if (call.name() == kReport) {
    // The page's findings are stored as sent; resolving with null settles the page's invoke
    // promise.
    observed.report = call.args();
    call.resolve(nullptr);
    return true;
  }
  if (call.name() == "bootstrap") {
    // The page shows "v" followed by this version, and the probe's first step waits until the
    // version line is no longer the placeholder 'v…'.
    call.resolve({{"app", {{"version", context->version_text}}}});
    return true;
  }
  return false;
}

using test::iterate_until;

// Climbs from the "main" web view to its toplevel GTK window; nullptr when the app has no such
// view.
GtkWindow* main_window() {
  WebKitWebView* view = shell::native_web_view(*app, "main");
  return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

std::pair<int, int> window_size(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width, height};
}

// The window is launched once for the whole suite and the probe runs once; each test only reads
// the stored report, the counters or the live window.
class EmbeddedInterface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The context is built from the interface assets this build embedded, so the test runs the
    // same page the program ships.
    auto built = build_context(generated::web_assets());
    ASSERT_TRUE(built.ok()) << built.error();
    context = std::make_shared<const Context>(std::move(built).value());

    shell::Context shell = shell_context(context);
    // Exactly one window is expected, and index 0 is then taken to be "main".
    ASSERT_EQ(shell.windows.size(), 1u);
    shell.windows[0].incognito = true;  // nothing of the test run stays on disk
    shell.grants.allow(kReport, "main");

    auto made = shell::Builder()
                    .on_command(handle_command)
                    .setup([](shell::App& a) -> Status {
                      // Added before the engine's process exists, so it is
                      // there when the first document starts.
                      WebKitWebView* view = shell::native_web_view(a, "main");
                      if (!view) return fail(std::string("no main window"));
                      // WebKit wants a null-terminated list; with this allow-list the probe is
                      // injected only into pages of the app origin.
                      const char* allow[] = {"mantle://localhost/*", nullptr};
                      // Top frame only and at document start, so the securitypolicyviolation
                      // listener is in place before the page's own code runs.
                      WebKitUserScript* probe =
                          webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
                      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), probe);
                      // The content manager keeps its own reference, so this one can be dropped at
                      // once.
                      webkit_user_script_unref(probe);
                      return Ok{};
                    })
                    .build(std::move(shell));
    ASSERT_TRUE(made.ok()) << made.error();
    app = *made;
    const auto launched = app->launch();
    ASSERT_TRUE(launched.ok()) << launched.error();

    // Runs the main loop until the report is in or 90 s pass; the shell, the page and
    // handle_command all make progress only while this loop turns.
    const bool reported = iterate_until(
        [] {
          std::lock_guard lock(observed.mutex);
          return observed.report.has_value();
        },
        90s);
    ASSERT_TRUE(reported) << "the page never reported back";
    std::lock_guard lock(observed.mutex);
    // Copied under the lock into the static member so the tests read a stable value.
    report = *observed.report;
    std::printf("[report] %s\n", report.dump(2).c_str());
  }

  // If suite setup failed, each test stops here instead of reading a missing app or report.
  void SetUp() override {
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(report.is_object());
  }

  static json report;
};

json EmbeddedInterface::report;

TEST_F(EmbeddedInterface, ShowsThePageBeforeSignInFromTheAppOrigin) {
  EXPECT_EQ(report["href"], "mantle://localhost/index.html");
  EXPECT_EQ(report["title"], "Tarn Agent");
  EXPECT_EQ(report["page"], (json{{"heading", "Tarn Agent"},
                                  {"version", "v" + context->version_text},
                                  {"logo", {{"width", 256}, {"height", 256}}}}));
  // The probe clicks the credits link and counts the list items in the section the lazily loaded
  // chunk renders; 2 are expected.
  EXPECT_EQ(report["lazy"], 2) << "the lazily loaded credits chunk";
  // Checks the same address from the native side, independent of what the page reported.
  EXPECT_EQ(webkit_web_view_get_uri(shell::native_web_view(*app, "main")), std::string("mantle://localhost/index.html"));
}

TEST_F(EmbeddedInterface, NoPolicyViolations) {
  EXPECT_EQ(report["violations"], json::array());
}

TEST_F(EmbeddedInterface, TheHeaderPolicyIsEnforced) {
  // The page's own meta policy allows inline styles; only the header forbids them.
  const json& probe = report["styleProbe"];
  // The injected <style> must be blocked by the header policy, reported as style-src-elem, and its
  // colour must not have been applied to the h1.
  EXPECT_EQ(probe["directive"], "style-src-elem") << probe.dump();
  EXPECT_NE(probe["colour"], "rgb(1, 2, 3)") << probe.dump();
}

TEST_F(EmbeddedInterface, EveryFontLoads) {
  const json& fonts = report["fonts"];
  ASSERT_TRUE(fonts.contains("faces")) << fonts.dump();
  EXPECT_EQ(fonts["status"], "loaded");
  // The list follows the iteration order of document.fonts, so the expected vector is compared in
  // that order.
  const std::vector<std::string> faces = fonts["faces"];
  EXPECT_EQ(faces, (std::vector<std::string>{
                       "Bricolage Grotesque 400 loaded", "Bricolage Grotesque 500 loaded",
                       "Bricolage Grotesque 600 loaded", "Bricolage Grotesque 700 loaded",
                       "Bricolage Grotesque 800 loaded", "JetBrains Mono 400 loaded", "JetBrains Mono 500 loaded",
                       "JetBrains Mono 600 loaded", "JetBrains Mono 700 loaded"}));
}

TEST_F(EmbeddedInterface, TheAudioWorkletLoadsAndRuns) {
  // A constant 0.5 on the one input comes out as full blocks of 0.5.
  EXPECT_EQ(report["worklet"], (json{{"module", "loaded"}, {"block", 2048}, {"first", 0.5}, {"last", 0.5}}));
}

TEST_F(EmbeddedInterface, QuitFromTheMainWindowIsRefusedBeforeTheHandler) {
  // The probe catches the rejection and reports it as is, so this is the shell's refusal text.
  EXPECT_EQ(report["quit"], (json{{"rejected", "Command quit_app not allowed by ACL"}}));
  std::lock_guard lock(observed.mutex);
  // Zero runs proves the refusal happened before handle_command; exactly one bootstrap proves the
  // page started once.
  EXPECT_EQ(observed.runs["quit_app"], 0);
  EXPECT_EQ(observed.runs["bootstrap"], 1);
}

TEST_F(EmbeddedInterface, WindowGeometry) {
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Tarn Agent");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  // Size changes arrive asynchronously, so the default 1320x840 is awaited rather than read once.
  ASSERT_TRUE(iterate_until([&] { return window_size(window) == std::make_pair(1320, 840); }, 10s))
      << window_size(window).first << "x" << window_size(window).second;

  // Smaller than the minimum in either direction: held at the minimum.
  for (const auto& [asked, held] : {std::pair{std::pair{800, 500}, std::pair{1040, 680}},
                                    std::pair{std::pair{1000, 900}, std::pair{1040, 900}},
                                    std::pair{std::pair{1100, 600}, std::pair{1100, 680}},
                                    std::pair{std::pair{1200, 760}, std::pair{1200, 760}}}) {
    // Cases run in order, each starting from the size the previous one left: 800x500 is held at
    // the 1040x680 minimum, 1000x900 keeps its height with width raised to 1040, 1100x600 keeps
    // its width with height raised to 680, and 1200x760 is above both minimums and kept.
    gtk_window_resize(window, asked.first, asked.second);
    // gtk_window_resize is only a request, so the expected size is polled for up to 10 s, and the
    // message shows what was asked and what the window holds.
    EXPECT_TRUE(iterate_until([&] { return window_size(window) == held; }, 10s))
        << "asked " << asked.first << "x" << asked.second << ", now " << window_size(window).first << "x"
        << window_size(window).second;
  }
}

}  // namespace
}  // namespace tarn::app
