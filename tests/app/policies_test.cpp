// Event names, the navigation guard and the microphone rule: as functions,
// and on real windows ("main" with the rule, "other" without) under the
// display of the test run, with mock capture devices.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/policies.hpp"
#include "app/setup.hpp"
#include "shell/blank_assets.hpp"
#include "shell/native.hpp"
#include "shell/origin.hpp"
#include "support/fake_services.hpp"
#include "support/main_loop.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

// Constructed with the other namespace-scope objects of this file, before SetUpTestSuite builds
// the app that uses the data directory.
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;

// Accepts and counts connections; a page that reaches it has left the app.
class CountingServer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, then reads it back with
  // getsockname. If any step fails, it records a non-fatal failure and returns with port_ left at
  // 0 and no accept thread started.
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls short-circuit, so after the first failing step none of the later ones run on a bad
    // descriptor.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the loopback server could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Accepts forever, counting and closing each connection at once; nothing is read, because only
    // the fact of a connection matters to the tests.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the socket down; stopping_ tells that apart from
        // a passing error, after which the loop tries again.
        if (client < 0) {
          if (stopping_) return;
          continue;
        }
        ++connections_;
        ::close(client);
      }
    });
  }
  // stopping_ is set before shutdown so that the thread, woken by its failing accept, returns
  // instead of looping; the join then completes before the descriptor is closed.
  ~CountingServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Read from the test thread while the accept thread increments it, hence the atomic.
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// State shared by every test: the suite builds one app in SetUpTestSuite and keeps it for all of
// them.
test::FakeServices fakes;
std::optional<shell::App> app;
std::unique_ptr<CountingServer> server;
// Guards navigations, which the guard callback appends to and the tests search.
std::mutex navigations_mutex;
std::vector<std::string> navigations;  // every address the guard was asked about
// Stays -1 until SetUpTestSuite measures it, so a suite whose setup stopped early cannot pass the
// check for 0.
int heard_before_setup = -1;

// Runs `body` as an async function in the window's page; its JSON value.
json js_value(std::string_view label, const std::string& body) {
  // Without a view for the label the answer is the string "no window", which makes any comparison
  // with an expected value fail visibly.
  WebKitWebView* view = shell::native_web_view(*app, label);
  if (!view) return "no window";
  struct Outcome {
    bool done = false;
    json value = "no answer";
  };
  // The Outcome is shared with the callback through a heap-allocated shared_ptr, which the
  // callback deletes through holder; if the wait below gives up, the late callback still writes
  // into a live Outcome.
  auto outcome = std::make_shared<Outcome>();
  // The body runs as the body of an async function, so it may use await and must return its value;
  // -1 means the text ends at its NUL.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          (*holder)->value = text ? json::parse(text) : json();
          g_free(text);
          g_object_unref(value);
        } else {
          (*holder)->value = std::string("script failed: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        (*holder)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  // Runs the main loop until the callback has fired; if it never fires, the default "no answer" is
  // returned.
  test::iterate_until([&] { return outcome->done; });
  return outcome->value;
}

bool page_loaded(std::string_view label) {
  WebKitWebView* view = shell::native_web_view(*app, label);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // Loaded means the view exists, is not loading, and shows an app URI; a page that navigated away
  // from the app counts as not loaded.
  return view && !webkit_web_view_is_loading(view) && uri && shell::is_app_uri(uri);
}

class Policies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once per process: later calls find the app already built and return.
    if (app) return;
    server = std::make_unique<CountingServer>();
    shell::Context context = testing::blank_context();
    for (const char* label : {"main", "other"}) {
      // Incognito windows keep the test pages away from stored website data.
      context.windows.push_back(shell::WindowConfig{.label = label, .width = 320, .height = 240, .incognito = true});
    }
    context.grants.allow_events({"main", "other"});

    Services services = fakes.services();
    // Wraps the real install step: after it, mock capture devices are enabled in both views and
    // the media stream in "other" by hand, so both pages can ask for capture while the rule
    // belongs to "main" alone.
    services.steps.install_microphone_rule = [](shell::App& a) -> Status {
      auto installed = install_microphone_rule(a);
      // Both views can capture (from mock devices); only "main" has the rule.
      for (const char* label : {"main", "other"}) {
        WebKitSettings* settings = webkit_web_view_get_settings(shell::native_web_view(a, label));
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
      }
      webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(shell::native_web_view(a, "other")), TRUE);
      // The real step's status is returned unchanged, so a failed install still fails the build.
      return installed;
    };
    // The navigation guard plugin records each requested URI before delegating to
    // allow_navigation_request, so tests can see navigations that the guard refused.
    auto built = shell::Builder()
                     .manage(std::make_shared<Services>(std::move(services)))
                     .plugin(shell::Plugin{"navigation-guard",
                                           [](const shell::NavigationRequest& request) {
                                             {
                                               std::lock_guard lock(navigations_mutex);
                                               navigations.emplace_back(request.uri);
                                             }
                                             return allow_navigation_request(request);
                                           }})
                     .on_permission_request(handle_permission_request)
                     .setup(setup_app)
                     .build(std::move(context));
    // On a failed build app stays empty, and SetUp then fails each test instead of dereferencing
    // it.
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;

    // Before the setup hook there is nowhere to send to.
    std::atomic<int> heard{0};
    // Listening and emitting before launch(), that is before the setup hook runs; the count is
    // kept for the test that expects the event to be dropped.
    const auto early = app->listen("oauth://completed", [&](std::string_view, const json&) { ++heard; });
    emit_app_event("oauth://completed", json::object());
    heard_before_setup = heard.load();
    app->unlisten(early);

    // launch() runs setup_app; the suite then waits until both pages show the app page.
    ASSERT_TRUE(app->launch().ok());
    ASSERT_TRUE(test::iterate_until([] { return page_loaded("main") && page_loaded("other"); }));
  }
  // Only the server is released; the app stays in the global optional until the process ends.
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override { ASSERT_TRUE(app.has_value()); }
};

// For each name, is_event_name and actual delivery must agree: a host listener hears the event
// exactly once if the name is accepted, and never if it is refused. The empty name is accepted, as
// are non-ASCII letters and digits; blanks, dots, question marks, tabs, symbols and broken UTF-8
// are refused.
TEST_F(Policies, EventNameTable) {
  struct Case {
    std::string name;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"oauth://completed", true},
      {"account://signed-out", true},
      {"speech://pulse", true},
      {"a_b:c/d-e", true},
      {"", true},
      {"caf\u00e9://r\u00e9sum\u00e9", true},       // accented letters
      {"digits://\u0661\u0662\u0663", true},        // Arabic-Indic digits
      {"\u65e5\u672c://\u30a4\u30d9\u30f3\u30c8", true},
      {"oauth://com pleted", false},
      {"oauth://completed.v2", false},
      {"oauth://completed?", false},
      {"tab\tname", false},
      {"rocket://\U0001F680", false},  // a symbol, not a letter
      {"bad://\xC3", false},           // broken UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_event_name(c.name), c.sent) << c.name;
    int heard = 0;
    const auto id = app->listen(c.name, [&](std::string_view, const json&) { ++heard; });
    // Host listeners run on the emitting thread: the count is final here.
    emit_app_event(c.name, {{"n", 1}});
    app->unlisten(id);
    EXPECT_EQ(heard, c.sent ? 1 : 0) << c.name;
  }
  // A payload that cannot be written as JSON is not sent either.
  int heard = 0;
  const auto id = app->listen("speech://pulse", [&](std::string_view, const json&) { ++heard; });
  // The name is valid but the payload holds bytes that are not UTF-8, so it cannot be written as
  // JSON and the event is dropped.
  emit_app_event("speech://pulse", {{"text", "\xFF\xFE"}});
  app->unlisten(id);
  EXPECT_EQ(heard, 0);
}

TEST_F(Policies, AnEventBeforeSetupIsDroppedAndAfterItEveryViewReceivesIt) {
  EXPECT_EQ(heard_before_setup, 0);
  // Each page subscribes through window.__TARN__.listen and collects payloads in window.__got,
  // reset first so that no earlier value remains.
  for (const char* label : {"main", "other"}) {
    EXPECT_EQ(js_value(label, "window.__got = []; await window.__TARN__.listen('oauth://completed', "
                              "(e) => window.__got.push(e.payload)); return true;"),
              true);
  }
  const json payload = {{"provider", "google"}, {"text", "\u00fcber \u65e5\u672c"}};
  // Emitted from a fresh thread that is joined before the main loop runs again, so delivery to the
  // pages must be queued rather than depend on the emitting thread.
  std::thread([&] { emit_app_event("oauth://completed", payload); }).join();
  for (const char* label : {"main", "other"}) {
    json got;
    // Polls each page for up to ten seconds; comparing the whole array then proves a single
    // delivery with the non-ASCII text intact.
    EXPECT_TRUE(test::iterate_until([&] {
      got = js_value(label, "return window.__got;");
      return got.is_array() && !got.empty();
    }, 10s)) << label;
    EXPECT_EQ(got, json::array({payload})) << label;
  }
}

TEST_F(Policies, NavigationTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mantle://localhost", true},
      {"mantle://localhost/index.html", true},
      {"mantle://localhost/x?y=1#z", true},
      {"MANTLE://LOCALHOST/x", false},  // the host of a non-special scheme keeps its case
      {"mantle://other/index.html", false},
      {"mantle://localhost.evil/", false},
      // The command channel's rule: no port, not even 0, and no user information.
      {"mantle://localhost:8080/index.html", false},
      {"mantle://localhost:0/", false},
      {"mantle://localhost:/index.html", false},
      {"mantle://user:pw@localhost/index.html", false},
      {"mantle://@localhost/", false},
      {"mantle:localhost/index.html", false},
      {"mantle:///index.html", false},
      // The http and https origins on "mantle.localhost" are not the app here.
      {"https://mantle.localhost:9/a?b#c", false},
      {"http://mantle.localhost/", false},
      {"https://localhost/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"about:blank", false},
      {"blob:mantle://localhost/0f8a", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"", false},
      {"index.html", false},
  };
  // The plain function and the request form must give the same answer for every URI; the request
  // is always made from "main".
  for (const auto& [uri, allowed] : cases) {
    EXPECT_EQ(allow_navigation(uri), allowed) << uri;
    EXPECT_EQ(allow_navigation_request(shell::NavigationRequest{uri, "main"}), allowed) << uri;
  }
}

// Sends "main" to the counting server under three loopback host names and waits until the guard
// has been asked about each one, which proves the navigation really reached the guard.
TEST_F(Policies, APageCannotLeaveTheAppOrigin) {
  const std::string port = std::to_string(server->port());
  const std::vector<std::string> targets = {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                            "http://mantle.localhost:" + port + "/"};
  for (const std::string& target : targets) {
    EXPECT_EQ(js_value("main", "location.href = " + json(target).dump() + "; return true;"), true);
    EXPECT_TRUE(test::iterate_until([&] {
      std::lock_guard lock(navigations_mutex);
      return std::find(navigations.begin(), navigations.end(), target) != navigations.end();
    }, 10s)) << target;
  }
  // window.open must return null, that is, no new window is opened.
  const json opened = js_value("main", "return window.open(" + json(targets[0]).dump() + ") === null;");
  EXPECT_EQ(opened, true);
  // The predicate is always false, so this only runs the main loop for 500 ms to let any late
  // navigation or load take place; the result is ignored.
  test::iterate_until([] { return false; }, 500ms);
  EXPECT_TRUE(page_loaded("main"));
  // The page is still the app page, the server saw no connection, and no third window appeared, so
  // every attempt was stopped before any network request.
  EXPECT_EQ(js_value("main", "return location.href;"), "mantle://localhost/index.html");
  EXPECT_EQ(server->connections(), 0);
  EXPECT_EQ(app->window_labels().size(), 2u);
}

// Tries each capture request in the page and reports "granted" or the
// error's name.
constexpr const char* kCapture = R"JS(
  const attempt = async (request) => {
    try {
      const stream = await request();
      stream.getTracks().forEach((t) => t.stop());
      return 'granted';
    } catch (e) { return e.name; }
  };
  const media = navigator.mediaDevices;
  return {
    audio: await attempt(() => media.getUserMedia({ audio: true })),
    video: await attempt(() => media.getUserMedia({ video: true })),
    both: await attempt(() => media.getUserMedia({ audio: true, video: true })),
    notification: await Notification.requestPermission(),
  };
)JS";

// A click on the page, as the window system delivers it.
void click(std::string_view label) {
  // Synthesises a left-button press and release at (20, 20) on the view's window, with the default
  // seat's pointer as device, and hands them to GTK as if the window system had delivered them.
  GtkWidget* view = GTK_WIDGET(shell::native_web_view(*app, label));
  GdkWindow* window = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The window is referenced because gdk_event_free drops the event's reference to it.
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = 20;
    event->button.y = 20;
    event->button.button = 1;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// In "main" only audio alone is granted: video, audio with video, and notifications are refused;
// "other" has no rule, so even audio alone is refused there.
TEST_F(Policies, OnlyTheMicrophoneAloneIsAllowedAndOnlyInMain) {
  EXPECT_EQ(js_value("main", kCapture), json::parse(R"({"audio": "granted", "video": "NotAllowedError",
      "both": "NotAllowedError", "notification": "denied"})"));
  EXPECT_EQ(js_value("other", kCapture)["audio"], "NotAllowedError");

  // Screen capture needs a user gesture, so it is asked for from a click.
  EXPECT_EQ(js_value("main", R"JS(
    window.__display = null;
    document.addEventListener('click', () => {
      navigator.mediaDevices.getDisplayMedia({ video: true }).then(
        (stream) => { stream.getTracks().forEach((t) => t.stop()); window.__display = 'granted'; },
        (e) => { window.__display = e.name; });
    }, { once: true });
    return true;)JS"), true);
  // The click supplies the user gesture, and the once-only listener then asks for screen capture;
  // the result lands in window.__display, which is polled until it is no longer null.
  click("main");
  json display;
  EXPECT_TRUE(test::iterate_until([&] {
    display = js_value("main", "return window.__display;");
    return !display.is_null();
  }, 10s));
  EXPECT_EQ(display, "NotAllowedError");
}

}  // namespace
}  // namespace tarn::app
