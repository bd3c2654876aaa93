// The shell on the real web engine: pages served by the app scheme talk to
// the host through the command channel, receive events, and live under the
// page policies. One application with three windows serves every test:
//   main, other  - app pages (mantle://localhost/index.html)
//   foreign      - pages without the bridge (a data: page, a loopback page)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "shell/origin.hpp"
#include "shell/shell.hpp"
#include "support/main_loop.hpp"
#include "util/encoding.hpp"

namespace tarn::shell {
namespace {

using nlohmann::json;

// ---- fixtures: assets, a loopback HTTP server ------------------------------

class TestAssets final : public AssetSource {
 public:
  // Looks the path up in a fixed table and returns a copy of the matching asset with the page
  // policy attached. An unknown path such as "/missing.html" yields nullopt, which the scheme test
  // expects to turn into a failed load.
  std::optional<Asset> find(std::string_view path) const override {
    // The table is a function-local static, so it is built once on the first call. Its string_view
    // keys point at string literals, which live for the whole program. The transparent std::less<>
    // comparator lets find take the incoming string_view directly.
    static const std::map<std::string_view, Asset, std::less<>> files = {
        {"/index.html",
         {"text/html",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>"
          "<script type=\"module\" crossorigin src=\"/main.js\"></script></head>"
          "<body><div id=\"root\">app</div></body></html>"}},
        {"/main.js",
         {"text/javascript",
          "import { tag } from '/module.js';\n"
          "window.__violations = [];\n"
          "document.addEventListener('securitypolicyviolation', (e) => {\n"
          "  window.__violations.push(e.violatedDirective);\n"
          "  window.dispatchEvent(new CustomEvent('test-violation'));\n"
          "});\n"
          "window.__moduleTag = tag;\n"
          "window.__TARN__.invoke('hello', { tag });\n"}},
        // A type with parameters: module scripts load only when the engine sees the MIME type.
        {"/module.js", {"text/javascript; charset=utf-8", "export const tag = 'module-ok';\n"}},
        {"/dot.svg", {"image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>"}},
        {"/worklet.js",
         {"text/javascript",
          "class Constant extends AudioWorkletProcessor {\n"
          "  process(inputs, outputs) { for (const channel of outputs[0]) channel.fill(0.25); return true; }\n"
          "}\n"
          "registerProcessor('tarn-constant', Constant);\n"}},
    };
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    // Copying the entry leaves the shared static table untouched, so each caller gets its own
    // asset to stamp with the policy.
    Asset asset = it->second;
    // Every served file carries the same policy. The content security policy test relies on it to
    // refuse an injected style element and an injected inline script, while the module and the
    // worklet still load from 'self'.
    asset.content_security_policy = kPolicy;
    return asset;
  }

 private:
  // The interface's policy as the app serves it (without script hashes).
  static constexpr const char* kPolicy =
      "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; font-src 'self'; "
      "img-src 'self' data:; connect-src ipc: http://ipc.localhost";
};

// Answers every request with one small page and counts connections.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The || chain stops at the first failing step, so bind, listen and getsockname each run only
    // when every earlier step succeeded.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback server could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    // The thread starts only after fd_ and port_ are set, because serve() reads fd_ from the new
    // thread.
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before shutdown so that the accept call that shutdown makes fail sees the
  // flag and returns. Otherwise serve() would keep retrying and join would never return.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Read from the test thread while the serving thread increments the counter, hence the atomic.
  int connections() const { return connections_.load(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Serves one client at a time until stopped. It reads until the end of the headers, end of
  // stream, a read error or the size cap, ignores what was asked, and always sends the same page
  // before closing the connection.
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      // Counted as soon as a connection is accepted, before anything is read. A refused navigation
      // therefore shows as zero only if the engine never opened a connection at all.
      ++connections_;
      std::string request;
      char buffer[4096];
      // The cap is checked before each read, so a request can pass 65536 bytes by up to one
      // buffer's worth before the loop stops.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string body = "<!doctype html><title>loopback</title><p>loopback page</p>";
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      // [[maybe_unused]] keeps the unchecked result of write from drawing a warning.
      [[maybe_unused]] const auto written = ::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the serving thread, so it is atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// ---- what the host sees ----------------------------------------------------

struct Observed {
  // Guards every container below. Hooks, command bodies and host listeners append here while the
  // test thread reads, so each access takes this lock.
  std::mutex mutex;
  std::map<std::string, int> runs;                        // command bodies run, by name
  std::vector<std::pair<std::string, json>> reports;      // (label, args) of "report"
  std::vector<std::string> hello_labels;
  std::vector<std::string> navigations;                   // every address the hook was asked about
  std::vector<WindowEvent::Kind> close_requests;
  std::vector<std::string> permission_kinds;
  std::vector<std::pair<std::string, json>> host_events;  // (name, payload) seen by a host listener
  // Set once in SetUpTestSuite before launch and read without the lock by the 'later' worker,
  // which compares its own thread against it.
  std::thread::id main_thread;

  // operator[] inserts a zero entry for a name never seen, so an unrun command reads as 0 rather
  // than failing.
  int runs_of(const std::string& name) {
    std::lock_guard lock(mutex);
    return runs[name];
  }
  std::size_t report_count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
};

// A global, so that the free handler and the capture-less lambdas given to the builder can all
// reach it.
Observed observed;

// Counts every call by name before dispatching, including 'forget' and unknown names. It returns
// true when it took the command. For an unhandled name such as 'nope' it returns false, and the
// test then expects the page to see "Command nope not found". A command refused by the grants
// never arrives here.
bool handle_command(App&, Invocation call) {
  {
    std::lock_guard lock(observed.mutex);
    ++observed.runs[call.name()];
  }
  const std::string& name = call.name();
  // The recorded labels let suite setup wait until both app pages have run main.js, which invokes
  // 'hello' on load.
  if (name == "hello") {
    std::lock_guard lock(observed.mutex);
    observed.hello_labels.push_back(call.label());
    call.resolve({{"label", call.label()}});
  } else if (name == "echo" || name == "main_only") {
    // Resolves with the arguments unchanged, so the escaping tests can compare the round trip with
    // what they sent.
    call.resolve(call.args());
  } else if (name == "fail") {
    // Rejects with the "text" argument, or with an empty string when that field is absent.
    call.reject(call.args().value("text", ""));
  } else if (name == "later") {
    // Answered from a worker of the shell runtime after this handler returned.
    asio::post(async::shell_runtime().executor(), [call] {
      call.resolve({{"off_main", std::this_thread::get_id() != observed.main_thread}, {"args", call.args()}});
    });
  } else if (name == "report") {
    std::lock_guard lock(observed.mutex);
    // Page listeners call this command to hand back what they received. The label says which
    // window the report came from.
    observed.reports.emplace_back(call.label(), call.args());
    call.resolve(nullptr);
  } else if (name == "forget") {
    // Taken but never answered: the shell answers when the call is dropped.
  } else {
    return false;
  }
  return true;
}

// ---- driving the main loop and the pages -----------------------------------

using test::iterate_until;

// done is set by the completion callback. ok is true only when a value came back, and error holds
// the engine's message otherwise.
struct JsOutcome {
  bool done = false;
  bool ok = false;
  json value;
  std::string error;
};

// Built once by suite setup and shared by every test, so listeners, reports and loaded pages carry
// over from one test to the next.
std::optional<App> app;
std::unique_ptr<LoopbackServer> allowed_server;    // the foreign window may load it
std::unique_ptr<LoopbackServer> forbidden_server;  // nothing may reach it

// Runs `body` as an async function in the window's page and returns its value.
JsOutcome run_js(std::string_view label, const std::string& body) {
  // Answers with an error outcome, without touching the engine, when no view has that label.
  WebKitWebView* view = native_web_view(*app, label);
  if (!view) return JsOutcome{true, false, {}, "no window"};
  // Held by a shared_ptr and passed to the callback as a heap-allocated copy. If the wait times
  // out and run_js returns, the callback can still write into a live outcome and then free it.
  auto outcome = std::make_shared<JsOutcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking the raw pointer into a unique_ptr frees the heap copy on every path through the
        // callback.
        std::unique_ptr<std::shared_ptr<JsOutcome>> holder(static_cast<std::shared_ptr<JsOutcome>*>(data));
        auto& out = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          // When the engine gives back no JSON text, the value stays a null json.
          out.value = text ? json::parse(text) : json();
          out.ok = true;
          g_free(text);
          g_object_unref(value);
        } else {
          out.error = error ? error->message : "unknown";
          if (error) g_error_free(error);
        }
        out.done = true;
      },
      new std::shared_ptr<JsOutcome>(outcome));
  // On timeout the pending callback still owns its copy of the outcome, so returning here leaves
  // nothing dangling.
  if (!iterate_until([&] { return outcome->done; })) return JsOutcome{true, false, {}, "timed out"};
  return *outcome;
}

json js_value(std::string_view label, const std::string& body) {
  const auto out = run_js(label, body);
  // A failure is recorded but the (possibly null) value is still returned, so the calling test
  // carries on to its own checks.
  EXPECT_TRUE(out.ok) << label << ": " << out.error << "\n" << body;
  return out.value;
}

// Calls invoke in the page and reports {ok: value} or {rejected, type}.
json page_invoke(std::string_view label, const std::string& command, const json& args = json::object()) {
  // Dumping the name as json gives a quoted, escaped JS string literal, and the arguments' JSON is
  // a valid JS object literal. A page that resolves yields {ok: value}, and one that throws yields
  // {rejected: e, type: typeof e}.
  return js_value(label, "try { return { ok: await window.__TARN__.invoke(" + json(command).dump() + ", " +
                             args.dump() + ") }; } catch (e) { return { rejected: e, type: typeof e }; }");
}

// The shape a string rejection takes from page_invoke, such as {rejected: "text", type: "string"}.
json rejected(const std::string& text) { return {{"rejected", text}, {"type", "string"}}; }

// Waits until the view has stopped loading and reports exactly the requested address. A load that
// ends on a different address therefore times out and returns false.
bool load_and_wait(std::string_view label, const std::string& uri) {
  WebKitWebView* view = native_web_view(*app, label);
  webkit_web_view_load_uri(view, uri.c_str());
  return iterate_until([&] {
    const char* now = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && now && uri == now;
  });
}

class WebView : public ::testing::Test {
 protected:
  // Builds the app only on the first call, because app is already set afterwards.
  static void SetUpTestSuite() {
    if (app) return;
    // Recorded before launch so that it is ready before any 'later' command can compare against
    // it.
    observed.main_thread = std::this_thread::get_id();
    allowed_server = std::make_unique<LoopbackServer>();
    forbidden_server = std::make_unique<LoopbackServer>();

    Context context;
    context.assets = std::make_shared<TestAssets>();
    // These two configs have no url, so the header's description puts them on the app page.
    for (const char* label : {"main", "other"}) {
      context.windows.push_back(WindowConfig{.label = label, .width = 480, .height = 360, .incognito = true});
    }
    context.windows.push_back(WindowConfig{.label = "foreign",
                                           .width = 320,
                                           .height = 240,
                                           .url = "data:text/html,<p>foreign</p>",
                                           .incognito = true});
    // 'nope' is granted on purpose: it passes the grants and reaches the handler, which declines
    // it. 'never_granted' is absent from this list and so is refused by the grants.
    for (const char* command : {"hello", "echo", "fail", "later", "report", "forget", "nope"}) {
      context.grants.allow(command, {"main", "other", "foreign"});
    }
    // 'main_only' is granted to "main" alone, while events are allowed for all three labels.
    context.grants.allow("main_only", "main").allow_events({"main", "other", "foreign"});

    const std::string allowed_base = allowed_server->base();
    auto built =
        Builder()
            .plugin({"test-navigation",
                     [allowed_base](const NavigationRequest& request) {
                       // Records every address it is asked about. It lets through app addresses,
                       // data: pages and the allowed server, and refuses everything else,
                       // including the forbidden server.
                       const std::string uri(request.uri);
                       {
                         std::lock_guard lock(observed.mutex);
                         observed.navigations.push_back(uri);
                       }
                       return uri.starts_with("mantle:") || uri.starts_with("data:") || uri.starts_with(allowed_base);
                     }})
            .on_command(handle_command)
            .setup([](App& a) -> Status {
              // The permission test needs user media with fake devices.
              WebKitSettings* settings = webkit_web_view_get_settings(native_web_view(a, "main"));
              // Set on "main" only, since the permission test runs its getUserMedia calls in that
              // window.
              webkit_settings_set_enable_media_stream(settings, TRUE);
              webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
              return Ok{};
            })
            .on_window_event([](App&, const WindowEvent& event) {
              // Every other event kind is left unhandled. For a close request it records the
              // request and answers true for "main" only, which the close test shows keeps that
              // window open.
              if (event.kind != WindowEvent::Kind::close_requested) return false;
              std::lock_guard lock(observed.mutex);
              observed.close_requests.push_back(event.kind);
              return event.label == "main";  // keep main open
            })
            .on_permission_request([](App&, PermissionRequest& request) {
              {
                std::lock_guard lock(observed.mutex);
                observed.permission_kinds.push_back(request.kind() == PermissionRequest::Kind::user_media
                                                        ? (request.for_video_device() ? "video" : "audio")
                                                        : "other");
              }
              // Only audio-only user-media requests are allowed. Any other request is left
              // undecided, and the permission test expects undecided to end as a refusal.
              if (request.kind() == PermissionRequest::Kind::user_media && request.for_audio_device() &&
                  !request.for_video_device()) {
                request.allow();
              }
            })
            .build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    // Host-side listener: the events test expects it to see the emitted payload exactly once.
    app->listen("test://payload", [](std::string_view name, const json& payload) {
      std::lock_guard lock(observed.mutex);
      observed.host_events.emplace_back(std::string(name), payload);
    });
    // Host-side listener for the page event name, so the page-events test can show that page emits
    // never reach the host.
    app->listen("test://page", [](std::string_view name, const json& payload) {
      std::lock_guard lock(observed.mutex);
      observed.host_events.emplace_back(std::string(name), payload);
    });
    const auto launched = app->launch();
    ASSERT_TRUE(launched.ok()) << launched.error();
    // Every test may use the app pages: wait until both have run their module.
    ASSERT_TRUE(iterate_until([] {
      std::lock_guard lock(observed.mutex);
      return observed.hello_labels.size() >= 2;
    })) << "the pages' module scripts never invoked the host";
  }

  // Destroying the servers stops and joins their threads. The app itself is left in place.
  static void TearDownTestSuite() {
    allowed_server.reset();
    forbidden_server.reset();
  }

  // A failed suite setup leaves app empty, and this stops each test before it dereferences it.
  void SetUp() override { ASSERT_TRUE(app.has_value()); }
};

// ---- tests -----------------------------------------------------------------

TEST_F(WebView, PagesLoadTheirModuleAndInvokeTheHost) {
  {
    std::lock_guard lock(observed.mutex);
    for (const char* label : {"main", "other"}) {
      EXPECT_NE(std::find(observed.hello_labels.begin(), observed.hello_labels.end(), label),
                observed.hello_labels.end())
          << label;
    }
  }
  // The tag comes from a module imported by main.js, served with a MIME type that carries a
  // parameter.
  EXPECT_EQ(js_value("main", "return window.__moduleTag;"), "module-ok");
  // The expected labels are in alphabetical order, not in the order the windows were configured.
  EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"foreign", "main", "other"}));
}

TEST_F(WebView, InvokeResolvesWithTheValueOrRejectsWithTheText) {
  // Covers quotes, a closing script tag, U+2028 and U+2029 (which break naive embedding in script
  // text), non-ASCII text and a nested array, all of which must survive both directions.
  const json tricky = {{"quote", "\"'`"}, {"tag", "</script><script>x()</script>"}, {"separators", "a\u2028b\u2029c"},
                       {"text", "h\u00e9llo \u0928\u092e\u0938\u094d\u0924\u0947 \U0001F600"}, {"nested", {1, 2.5, nullptr, true}}};
  EXPECT_EQ(page_invoke("main", "echo", tricky), (json{{"ok", tricky}}));
  EXPECT_EQ(page_invoke("main", "fail", {{"text", "the vault is locked"}}), rejected("the vault is locked"));
  EXPECT_EQ(page_invoke("main", "nope"), rejected("Command nope not found"));
  EXPECT_EQ(page_invoke("main", "never_granted"), rejected("Command never_granted not allowed by ACL"));
  // The handler keeps 'forget' without answering, and the page still receives a rejection once the
  // call is dropped.
  EXPECT_EQ(page_invoke("main", "forget"), rejected("Command forget was not answered"));
  // Arguments default to an empty object.
  EXPECT_EQ(js_value("main", "return await window.__TARN__.invoke('echo');"), json::object());
}

TEST_F(WebView, SyncAndWorkerThreadAnswersBothArrive) {
  // Promise.all keeps call order whatever the arrival order. So the two worker-answered results
  // stay first and third, around the synchronous echo.
  const json answers = js_value("main",
                                "return await Promise.all([window.__TARN__.invoke('later', { n: 1 }),"
                                " window.__TARN__.invoke('echo', { n: 2 }),"
                                " window.__TARN__.invoke('later', { n: 3 })]);");
  EXPECT_EQ(answers, json::parse(R"([{"off_main":true,"args":{"n":1}},{"n":2},{"off_main":true,"args":{"n":3}}])"));
}

TEST_F(WebView, CommandNotGrantedToTheLabelIsRefused) {
  EXPECT_EQ(page_invoke("other", "main_only", {{"x", 1}}), rejected("Command main_only not allowed by ACL"));
  // A count of zero shows that the refusal happened before the command body, not inside it.
  EXPECT_EQ(observed.runs_of("main_only"), 0);
  EXPECT_EQ(page_invoke("main", "main_only", {{"x", 1}}), (json{{"ok", {{"x", 1}}}}));
  EXPECT_EQ(observed.runs_of("main_only"), 1);
}

// Posts straight to the message handler, as a page without the bridge would:
// without a key, with wrong ones, and with the real key (which such a page
// could not know; the test hands it over to prove the address check alone).
std::string direct_posts() {
  // Splices the real bridge key into the script as a JS string literal. Each post's reply is
  // awaited and parsed as JSON, and the result also reports whether the page has the bridge
  // object.
  return R"JS(
  const port = window.webkit.messageHandlers.tarn;
  const answers = [];
  for (const message of [{ cmd: 'echo', args: { a: 1 } },
                         { cmd: 'echo', args: { a: 1 }, key: 'not-the-key' },
                         { cmd: 'echo', args: { a: 1 }, key: '' },
                         { cmd: 'echo', args: { a: 1 }, key: ')JS" +
         detail::bridge_key() + R"JS(' }]) {
    answers.push(JSON.parse(await port.postMessage(message)));
  }
  return { bridge: typeof window.__TARN__, answers };
)JS";
}

TEST_F(WebView, PagesWithoutTheBridgeKeyAreRefused) {
  // The refusal reads like a command the grants disallow, so a keyless post learns nothing more
  // than that.
  const json refusal = {{"err", "Command echo not allowed by ACL"}};
  const int echoes = observed.runs_of("echo");

  // An app page that bypasses the bridge does not know the key.
  const json from_app = js_value("main", direct_posts());
  EXPECT_EQ(from_app["bridge"], "object");
  EXPECT_EQ(from_app["answers"], json::array({refusal, refusal, refusal, {{"ok", {{"a", 1}}}}}));
  // Of the four app-page posts, only the last, the keyed one, may run the command, so the count
  // goes up by exactly one.
  const int echoes_after_app = echoes + 1;

  // A data: page and a loopback http page get no bridge and are refused too.
  ASSERT_TRUE(load_and_wait("foreign", "data:text/html,<p>foreign</p>"));
  const json from_data = js_value("foreign", direct_posts());
  EXPECT_EQ(from_data["bridge"], "undefined");
  EXPECT_EQ(from_data["answers"], json::array({refusal, refusal, refusal, refusal}));

  ASSERT_TRUE(load_and_wait("foreign", allowed_server->base()));
  // At least one connection, because the engine may open more than one.
  EXPECT_GE(allowed_server->connections(), 1);
  const json from_http = js_value("foreign", direct_posts());
  EXPECT_EQ(from_http["bridge"], "undefined");
  EXPECT_EQ(from_http["answers"], json::array({refusal, refusal, refusal, refusal}));

  // The count equals the app page's single run. The keyed posts from the data: and http pages were
  // therefore refused before the command body, even though they carried the key.
  EXPECT_EQ(observed.runs_of("echo"), echoes_after_app) << "a refused call ran the command body";
}

// Loads `uri` into the window and answers whether the load failed.
std::optional<bool> load_fails(std::string_view label, const std::string& uri) {
  WebKitWebView* view = native_web_view(*app, label);
  // Lives on the stack, so both handlers are disconnected before returning to keep the engine from
  // writing to it afterwards.
  struct Watch {
    bool failed = false;
    bool finished = false;
  } watch;
  const gulong failed = g_signal_connect(view, "load-failed",
                                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer w) -> gboolean {
                                           static_cast<Watch*>(w)->failed = true;
                                           return TRUE;  // no error page: it would be a load of its own
                                         }),
                                         &watch);
  // A failed load also ends with WEBKIT_LOAD_FINISHED, so waiting for "finished" covers both
  // outcomes, while the failure flag tells them apart.
  const gulong changed = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                                            if (e == WEBKIT_LOAD_FINISHED) static_cast<Watch*>(w)->finished = true;
                                          }),
                                          &watch);
  webkit_web_view_load_uri(view, uri.c_str());
  const bool ended = iterate_until([&] { return watch.finished && !webkit_web_view_is_loading(view); });
  g_signal_handler_disconnect(view, failed);
  g_signal_handler_disconnect(view, changed);
  if (!ended) return std::nullopt;
  return watch.failed;
}

TEST_F(WebView, AppSchemeServesOnlyHostLocalhost) {
  // The test's navigation hook lets every mantle: address through, so what
  // refuses these is the scheme handler itself.
  EXPECT_EQ(load_fails("foreign", "mantle://elsewhere/index.html"), true);
  // A port on the host is refused just like another host name.
  EXPECT_EQ(load_fails("foreign", "mantle://localhost:8080/index.html"), true);
  EXPECT_EQ(load_fails("foreign", "mantle://localhost/missing.html"), true);
  // The exact app address loads, and the next line shows that the page then gets the bridge.
  EXPECT_EQ(load_fails("foreign", "mantle://localhost/index.html"), false);
  EXPECT_EQ(js_value("foreign", "return typeof window.__TARN__;"), "object");
  // Restores the data: page so that later tests find "foreign" outside the app.
  ASSERT_TRUE(load_and_wait("foreign", "data:text/html,<p>foreign</p>"));
}

// Each listener reports what it received through the "report" command.
std::string listen_and_report(const std::string& event) {
  // The listener reports through the 'report' command, so the host learns each delivery with the
  // receiving window's label. The trailing return gives js_value a value.
  return "await window.__TARN__.listen(" + json(event).dump() +
         ", (e) => window.__TARN__.invoke('report', { event: e.event, payload: e.payload })); return true;";
}

// Copies the matching reports under the lock, giving (label, payload) pairs for one event name.
std::vector<std::pair<std::string, json>> reports_of(const std::string& event) {
  std::lock_guard lock(observed.mutex);
  std::vector<std::pair<std::string, json>> found;
  for (const auto& [label, args] : observed.reports) {
    if (args.value("event", "") == event) found.emplace_back(label, args["payload"]);
  }
  return found;
}

// Waits for at least, not exactly, count reports, because reports persist across tests.
bool wait_reports(const std::string& event, std::size_t count) {
  return iterate_until([&] { return reports_of(event).size() >= count; });
}

TEST_F(WebView, HostEventsReachPageListenersIntact) {
  for (const char* label : {"main", "other"}) js_value(label, listen_and_report("test://payload"));
  const json payload = {{"quote", "\"); alert(1); (\""}, {"script", "</script><script>alert(1)</script>"},
                        {"separators", "line\u2028para\u2029end"}, {"text", "\u00fcber \u65e5\u672c \U0001F680"},
                        {"backslash", "\\u0041\\"}, {"number", 12345678901234}};
  // Emitted from a worker thread, as the host's background tasks do.
  std::thread([payload] { app->emit("test://payload", payload); }).join();
  ASSERT_TRUE(wait_reports("test://payload", 2));
  auto got = reports_of("test://payload");
  // Windows may report in either order. Sorting by label first makes the comparison fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, json>>{{"main", payload}, {"other", payload}}));
  std::lock_guard lock(observed.mutex);
  // Only the host listener for this name has recorded anything yet, and it saw the payload exactly
  // once.
  EXPECT_EQ(observed.host_events, (std::vector<std::pair<std::string, json>>{{"test://payload", payload}}));
}

TEST_F(WebView, TargetedEventReachesOnlyItsLabel) {
  for (const char* label : {"main", "other"}) {
    js_value(label, listen_and_report("test://targeted"));
    js_value(label, listen_and_report("test://fence"));
  }
  // Only "other" should get this. The fence emitted next to both windows tells when it is safe to
  // check that "main" got nothing.
  app->emit_to("other", "test://targeted", {{"for", "other"}});
  // Events to one view arrive in order: once both have the fence, main would
  // have seen the targeted event already if it had been sent there.
  app->emit("test://fence", json::object());
  ASSERT_TRUE(wait_reports("test://fence", 2));
  EXPECT_EQ(reports_of("test://targeted"), (std::vector<std::pair<std::string, json>>{{"other", {{"for", "other"}}}}));
}

TEST_F(WebView, PageEventsReachPagesOnlyAndStayOutOfHostNamespaces) {
  for (const char* label : {"main", "other"}) {
    js_value(label, listen_and_report("test://page"));
    js_value(label, listen_and_report("test://page-fence"));
  }
  // emit resolves with no value, which arrives here as null.
  EXPECT_EQ(js_value("main", "return await window.__TARN__.emit('test://page', { n: 1 });"), nullptr);
  ASSERT_TRUE(wait_reports("test://page", 2));
  // Sent to "other" only, so "other" ends with both payloads and "main" with n 1 alone.
  EXPECT_EQ(js_value("main", "return await window.__TARN__.emitTo('other', 'test://page', { n: 2 });"), nullptr);
  EXPECT_EQ(js_value("main", "return await window.__TARN__.emit('test://page-fence', {});"), nullptr);
  ASSERT_TRUE(wait_reports("test://page-fence", 2));
  auto got = reports_of("test://page");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, json>>{{"main", {{"n", 1}}}, {"other", {{"n", 1}}}, {"other", {{"n", 2}}}}));
  {
    std::lock_guard lock(observed.mutex);
    // The host registered a listener for this name in setup, yet no page emit reached it.
    for (const auto& [name, payload] : observed.host_events) EXPECT_NE(name, "test://page");
  }
  // Every one of these host namespaces must be refused when a page sends on it, with a message
  // that names the event.
  for (const char* reserved : {"core://status", "account://signed-out", "oauth://completed", "secrets://changed",
                               "plugins://rearm", "update://state", "tray://mirror", "menu://action", "speech://pulse"}) {
    const std::string name = json(reserved).dump();
    // To every window, and to one other window.
    for (const std::string& send : {"emit(" + name + ", {})", "emitTo('other', " + name + ", {})"}) {
      EXPECT_EQ(js_value("main", "try { await window.__TARN__." + send + "; return 'sent'; } catch (e) { return e; }"),
                "event " + std::string(reserved) + " is reserved for the host")
          << send;
    }
  }
  // A name containing a space is rejected when the page tries to listen to it.
  EXPECT_EQ(js_value("main", "try { await window.__TARN__.listen('bad name', () => {}); } catch (e) { return e; }"),
            "invalid event name");
}

// A page outside mantle://localhost never gets a host event, not even when its
// window is marked as listening and the page defines the dispatcher that the
// bridge would have given an app page.
TEST_F(WebView, PagesOutsideTheAppNeverReceiveHostEvents) {
  const std::string page = "data:text/html,outside";
  ASSERT_TRUE(load_and_wait("foreign", page));
  // Polled until the page's own script reports the new address, so the dispatcher defined next
  // lands in this document.
  ASSERT_TRUE(iterate_until([&] { return run_js("foreign", "return location.href;").value == page; }));
  // The page claims to listen: it defines the dispatcher that the bridge
  // gives app pages.
  js_value("foreign", "window.__got = []; window.__TARN__ = { __dispatch: (name) => window.__got.push(name) }; "
                      "return true;");
  js_value("main", listen_and_report("test://claimed"));
  // Marks the foreign window as listening directly in the shell's core state, so only the
  // page-address check can stop delivery.
  detail::Window* foreign = app->core().find("foreign");
  ASSERT_NE(foreign, nullptr);
  foreign->listened.insert("test://claimed");

  // One targeted and one broadcast event. Either would reach the fake dispatcher if the address
  // check were skipped.
  app->emit_to("foreign", "test://claimed", {{"n", 1}});
  app->emit("test://claimed", {{"n", 2}});
  // Deliveries run in the order they were posted: once main has the second
  // event, the first has been sent wherever it was going.
  ASSERT_TRUE(wait_reports("test://claimed", 1));
  // Scripts reach a view in order: a delivery would have run before this.
  EXPECT_EQ(js_value("foreign", "return window.__got;"), json::array());
}

TEST_F(WebView, UnlistenStopsDelivery) {
  // listen resolves with an unlisten function. Awaiting it before the emit means any later
  // delivery would bump __seen.
  js_value("main",
           "window.__seen = 0;"
           "const off = await window.__TARN__.listen('test://once', () => { window.__seen += 1; });"
           "await off(); return true;");
  js_value("main", listen_and_report("test://once-fence"));
  app->emit("test://once", json::object());
  // The fence to the same window tells when the earlier event has had its chance to arrive.
  app->emit("test://once-fence", json::object());
  ASSERT_TRUE(wait_reports("test://once-fence", 1));
  EXPECT_EQ(js_value("main", "return window.__seen;"), 0);
}

TEST_F(WebView, ContentSecurityPolicyBlocksInlineCodeButNotModulesOrWorklets) {
  // A style element and an inline script injected by the page are refused.
  const json blocked = js_value("main", R"JS(
    const violation = () => new Promise((resolve, reject) => {
      window.addEventListener('test-violation', resolve, { once: true });
      setTimeout(() => reject('no securitypolicyviolation within 5 s'), 5000);
    });
    const root = document.getElementById('root');
    let seen = violation();
    const style = document.createElement('style');
    style.textContent = '#root { color: rgb(1, 2, 3); }';
    document.head.append(style);
    await seen;
    seen = violation();
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.append(script);
    await seen;
    return { color: getComputedStyle(root).color, inlineRan: window.__inlineRan === true,
             violations: window.__violations };
  )JS");
  EXPECT_NE(blocked["color"], "rgb(1, 2, 3)");
  EXPECT_EQ(blocked["inlineRan"], false);
  // The style element is reported first and the script second, matching the order of injection.
  EXPECT_EQ(blocked["violations"], json::parse(R"(["style-src-elem", "script-src-elem"])")) << blocked.dump();

  // Renders 128 frames of one channel at 44100 Hz through the worklet, which fills every sample
  // with 0.25. Frame 64 is read from inside the block. An AudioWorklet needs a secure context,
  // which the app page provides.
  const json worklet = js_value("main", R"JS(
    const context = new OfflineAudioContext(1, 128, 44100);
    await context.audioWorklet.addModule('/worklet.js');
    const node = new AudioWorkletNode(context, 'tarn-constant');
    node.connect(context.destination);
    const rendered = await context.startRendering();
    return { secure: window.isSecureContext, sample: rendered.getChannelData(0)[64] };
  )JS");
  EXPECT_EQ(worklet, json::parse(R"({"secure": true, "sample": 0.25})"));
}

TEST_F(WebView, NavigationAwayAndNewWindowsAreRefused) {
  // Navigation to the forbidden server is first seen by the hook, which refuses it.
  const std::string target = forbidden_server->base();
  js_value("main", "location.href = " + json(target).dump() + "; return true;");
  // Waits until the hook was asked, so the refused navigation has already been decided.
  ASSERT_TRUE(iterate_until([&] {
    std::lock_guard lock(observed.mutex);
    return std::find(observed.navigations.begin(), observed.navigations.end(), target) != observed.navigations.end();
  }));
  // Top-level window count taken before window.open, to show afterwards that no native window
  // appeared.
  const int toplevels = static_cast<int>(g_list_length(gtk_window_list_toplevels()));
  const json opened = js_value("main", "return [window.open(" + json(target).dump() +
                                           ") === null, window.open('mantle://localhost/index.html') === null];");
  // Both opens return null, even the one aimed at the app's own page.
  EXPECT_EQ(opened, json::parse("[true, true]"));
  // One more round trip: the page is still the app page and answers.
  EXPECT_EQ(page_invoke("main", "echo", {{"still", "here"}}), (json{{"ok", {{"still", "here"}}}}));
  EXPECT_TRUE(is_app_uri(webkit_web_view_get_uri(native_web_view(*app, "main"))));
  // No connection at all means the refusal came before any request reached the server.
  EXPECT_EQ(forbidden_server->connections(), 0);
  EXPECT_EQ(static_cast<int>(g_list_length(gtk_window_list_toplevels())), toplevels);
  EXPECT_EQ(app->window_labels().size(), 3u);
}

TEST_F(WebView, PermissionHookDecidesAndUndecidedIsDenied) {
  // Audio alone is granted by the hook. Video, and audio with video, are left undecided and so are
  // refused.
  const json media = js_value("main", R"JS(
    const attempt = async (constraints) => {
      try {
        const stream = await navigator.mediaDevices.getUserMedia(constraints);
        stream.getTracks().forEach((t) => t.stop());
        return 'granted';
      } catch (e) { return e.name; }
    };
    return [await attempt({ audio: true }), await attempt({ video: true }),
            await attempt({ audio: true, video: true })];
  )JS");
  EXPECT_EQ(media, json::parse(R"(["granted", "NotAllowedError", "NotAllowedError"])"));
  // The engine may settle the combined request from the earlier refusal, so
  // only the two single requests are sure to reach the hook.
  std::lock_guard lock(observed.mutex);
  const auto& kinds = observed.permission_kinds;
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "audio"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "video"), kinds.end());
}

// Compositing through GL costs the web process its own frame buffers (with a
// software renderer, tens of megabytes); the interface draws nothing that
// needs it, so every view of the shell paints without it.
TEST_F(WebView, EveryViewPaintsWithoutGpuCompositing) {
  // Checks all three views, the foreign window included.
  for (const char* label : {"main", "other", "foreign"}) {
    WebKitWebView* view = native_web_view(*app, label);
    ASSERT_NE(view, nullptr) << label;
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        << label;
  }
}

TEST_F(WebView, CloseRequestGoesToTheWindowEventHandler) {
  // Asks the view's top-level window to close as a user would, which raises a close request
  // instead of destroying the window.
  GtkWidget* main_window = gtk_widget_get_toplevel(GTK_WIDGET(native_web_view(*app, "main")));
  gtk_window_close(GTK_WINDOW(main_window));
  ASSERT_TRUE(iterate_until([] {
    std::lock_guard lock(observed.mutex);
    return !observed.close_requests.empty();
  }));
  // The handler answered true for "main", so the window stays and its page keeps answering.
  EXPECT_TRUE(app->has_window("main"));
  EXPECT_EQ(page_invoke("main", "echo", {{"open", true}}), (json{{"ok", {{"open", true}}}}));
}

TEST_F(WebView, SetupHookFailureStopsTheLaunch) {
  struct Marker {
    int n = 0;
  };
  // An empty Context has no asset source, so build refuses it outright.
  const auto without_assets = Builder().build(Context{});
  ASSERT_FALSE(without_assets.ok());
  EXPECT_EQ(without_assets.error(), "the application has no asset source");

  Context context;
  context.assets = std::make_shared<TestAssets>();
  // Two values of the same type are managed. The setup hook shows that the first one is the one
  // kept.
  auto built = Builder()
                   .manage(Marker{1})
                   .manage(Marker{2})
                   .setup([](App& a) -> Status {
                     EXPECT_EQ(a.state<Marker>().n, 1);  // the first manage wins
                     return fail("menu item could not be created");
                   })
                   .build(std::move(context));
  // Building still succeeds, because the setup hook runs at launch and not at build.
  ASSERT_TRUE(built.ok()) << built.error();
  const Status launched = built->launch();
  ASSERT_FALSE(launched.ok());
  // The hook's text is prefixed by the shell's own failure message.
  EXPECT_EQ(launched.error(), "Failed to setup app: menu item could not be created");
  // A second launch fails too, whatever happened the first time.
  EXPECT_FALSE(built->launch().ok()) << "launch runs once";
}

}  // namespace
}  // namespace tarn::shell
