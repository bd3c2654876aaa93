// The page's whole road to the research core, against the floor. One call
// carries a 1 MiB JSON document from a page to the stand-in core
// (bench/core_relay_standin, POST /research/brief) and brings the core's
// answer back to the page:
//
//   relay: the page invokes core_request through the host's bridge; the
//          window shell's channel, the program's command dispatcher and
//          core_request's own body run it (request id, cancel race, the
//          relay with its listener proof), and the answer goes back as the
//          [status, data] envelope. Only the core link's precheck is a
//          stand-in that answers the stand-in core's endpoint at once (the
//          program's passes the account gate first).
//   floor: the least a WebKitGTK program does for the same: the page posts
//          the document as a script message with a reply, the handler writes
//          it as JSON text, sends it in one plain loopback request and
//          replies with the answer's body, which the page parses.
//
// Each side runs in a process of its own, one after the other, relay first
// in even rounds and floor first in odd ones; within a process the page makes
// its calls one after another and the host notes when each arrives, so one
// gap is one whole round trip. A round's ratio is the relay's median trip
// over the floor's. Needs a display:
//
//   xvfb-run -a build/bench/page_relay_bench [--rounds N] [--calls N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/link.hpp"
#include "core/state.hpp"
#include "core_standin.hpp"
#include "records.hpp"
#include "shell/shell.hpp"
#include "support/main_loop.hpp"
#include "util/numbers.hpp"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

// Size of the records document that every call on both sides carries.
constexpr std::size_t kDocumentBytes = 1u << 20;
constexpr std::string_view kOperation = "research.briefSet";
constexpr std::string_view kPath = "/research/brief";
// Both sides' pages carry the same policy, so neither one runs under looser rules.
constexpr const char* kPolicy = "default-src 'none'; script-src 'self'";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// For an even count this takes the upper middle value: [1,2,3,4] gives 3. An empty list gives 0.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The gaps between arrivals: the first call is a warm-up for both sides.
std::optional<double> median_trip(const std::vector<Clock::time_point>& arrivals) {
  // The arrival of call i comes only after call i-1's answer has reached the page and been
  // checked, so each gap is one whole trip. The gap before the second arrival holds the first call
  // and is skipped. With 21 calls, 19 trips remain. With fewer than three arrivals, nothing is
  // left to measure.
  if (arrivals.size() < 3) return std::nullopt;
  std::vector<double> trips;
  for (std::size_t i = 2; i < arrivals.size(); ++i) trips.push_back(ms(arrivals[i] - arrivals[i - 1]));
  return median_of(trips);
}

// Both sides serve this same page. The script is a module, so its top-level await works.
std::string page_html() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
         "<script type=\"module\" src=\"/main.js\"></script></head><body></body></html>";
}

// The document as a script literal, so that both pages hold the same value
// before their first call.
std::string document_literal() { return bench::records_of(kDocumentBytes); }

// ---- the relay side ----

// The core link with a precheck that answers the stand-in's endpoint; the
// rest is never reached by core_request.
class StandInLink final : public core::CoreLink {
 public:
  explicit StandInLink(core::CoreEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // Gives every operation the same 10-second contract.
  std::chrono::seconds timing_contract_seconds(std::string_view) override { return std::chrono::seconds(10); }
  asio::awaitable<Status> ensure_core_started(shell::App) override { co_return fail(std::string("unused")); }
  asio::awaitable<Status> start_and_hydrate_core(shell::App) override { co_return fail(std::string("unused")); }
  asio::awaitable<Status> stop_core(shell::App, std::chrono::milliseconds) override {
    co_return fail(std::string("unused"));
  }
  bool start_core_supervisor(const shell::App&) override { return false; }
  void reset_supervisor_channel(const shell::App&) override {}
  void emit_core_stopped(const shell::App&) override {}
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App) override { co_return endpoint_; }
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string) override {
    co_return fail(std::string("unused"));
  }
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string, std::optional<std::string>, std::optional<std::string>, bool) override {
    co_return Failure<core::CoreCallError>{core::CoreCallError{"unused", "unused", std::nullopt}};
  }
  void cancel_all_core_requests(const shell::App&) override {}

 private:
  core::CoreEndpoint endpoint_;
};

// Serves only the page and its script, both under the shared policy. The script embeds the
// document and the call count.
class RelayAssets final : public shell::AssetSource {
 public:
  explicit RelayAssets(std::size_t calls) {
    files_["/index.html"] = shell::Asset{"text/html", page_html(), kPolicy};
    // Each call is awaited before the next, so calls never overlap. The loop stops at the first
    // answer that is not an array starting with 200. The script always ends with bench_done, which
    // carries whether every answer passed.
    files_["/main.js"] = shell::Asset{
        "text/javascript",
        "const body = " + document_literal() + ";\n"
        "const invoke = window.__TARN__.invoke;\n"
        "let ok = true;\n"
        "for (let i = 0; i < " + std::to_string(calls) + " && ok; i++) {\n"
        "  const answer = await invoke('core_request', { operation: '" + std::string(kOperation) + "', body });\n"
        "  ok = Array.isArray(answer) && answer[0] === 200;\n"
        "}\n"
        "await invoke('bench_done', { ok });\n",
        kPolicy};
  }
  // Any other path is not found.
  std::optional<shell::Asset> find(std::string_view path) const override {
    const auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, shell::Asset> files_;
};

// These are globals because the command handler receives no state of its own. Each side runs in a
// process of its own, so nothing is shared between sides or rounds.
std::vector<Clock::time_point> relay_arrivals;
std::optional<bool> relay_done;

// bench_done is answered here and never reaches the dispatcher. A core_request is stamped before
// it is handed over, so its time includes the dispatch and the relay.
bool relay_command(shell::App& app, shell::Invocation call) {
  if (call.name() == "bench_done") {
    // A missing `ok` counts as a failure.
    relay_done = call.args().value("ok", false);
    call.resolve(nullptr);
    return true;
  }
  if (call.name() == "core_request") relay_arrivals.push_back(Clock::now());
  return app::dispatch_command(app, std::move(call));
}

int run_relay(const core::CoreEndpoint& endpoint, std::size_t calls) {
  shell::Context context;
  context.assets = std::make_shared<RelayAssets>(calls);
  context.windows.push_back(shell::WindowConfig{.label = "main", .width = 480, .height = 360, .incognito = true});
  // Only these two commands are granted to the window labelled "main".
  for (const char* command : {"core_request", "bench_done"}) context.grants.allow(command, "main");
  app::Services services;
  services.core = std::make_shared<StandInLink>(endpoint);
  auto built = shell::Builder()
                   .manage(std::make_shared<app::Services>(std::move(services)))
                   .manage(app::make_app_state(std::chrono::seconds(10)))
                   .manage(core::HostRuntime{&async::host_runtime()})
                   .on_command(relay_command)
                   .build(std::move(context));
  if (!built.ok()) {
    std::fprintf(stderr, "relay: %s\n", built.error().c_str());
    return 1;
  }
  shell::App app = *built;
  if (const auto launched = app.launch(); !launched.ok()) {
    std::fprintf(stderr, "relay: %s\n", launched.error().c_str());
    return 1;
  }
  // Runs the main loop for up to 300 s. It fails on timeout, and also when the page reported a
  // failed answer.
  if (!test::iterate_until([] { return relay_done.has_value(); }, std::chrono::seconds(300)) || !*relay_done) {
    std::fprintf(stderr, "relay: the page did not finish its calls (%zu arrived)\n", relay_arrivals.size());
    return 1;
  }
  // The median trip goes out as the single line that `run_side` reads. Any other outcome exits
  // with 1.
  const auto trip = median_trip(relay_arrivals);
  if (!trip) return 1;
  std::printf("%.3f\n", *trip);
  return 0;
}

// ---- the floor ----

struct Floor {
  core::CoreEndpoint endpoint;
  std::size_t calls = 0;
  std::vector<Clock::time_point> arrivals;
  std::optional<bool> done;
  std::string script;
};
// A global because `serve_floor` and `on_floor_message` are registered with no user data. It
// points at `run_floor`'s local, which outlives the main loop that calls them.
Floor* floor_state = nullptr;

// Answers /main.js with the script and every other path with the page, each with the policy as a
// header.
void serve_floor(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const bool script = path == "/main.js";
  static const std::string html = page_html();
  const std::string& body = script ? floor_state->script : html;
  // The stream borrows the string's bytes without copying them, so they must outlive the load. The
  // page is a static and the script lives in the Floor.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// One plain loopback request with the body; the answer's body, or none.
std::optional<std::string> plain_post(const core::CoreEndpoint& endpoint, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" + format_int(endpoint.port) +
                          "\r\nConnection: close\r\nAuthorization: Bearer " + endpoint.token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + format_int(body.size()) +
                          "\r\n\r\n";
    request += body;
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // On an error, `sent` stays short of the request's size, so no answer is returned.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    const auto head_end = got.find("\r\n\r\n");
    if (sent == request.size() && got.starts_with("HTTP/1.1 200 ") && head_end != std::string::npos) {
      answer = got.substr(head_end + 4);
    }
  }
  ::close(fd);
  return answer;
}

// A string message marks the end, "done" or anything else for failure, and is answered with null.
// Every other message is a call: its arrival is stamped, it is written as JSON text, posted, and
// the answer's body goes back as a string. An error reply rejects the page's promise, and the
// page's catch turns that into a failed run.
gboolean on_floor_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  Floor& floor = *floor_state;
  if (jsc_value_is_string(message)) {  // "done" or "failed"
    char* text = jsc_value_to_string(message);
    floor.done = std::string_view(text) == "done";
    g_free(text);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }
  // The stamp comes before the value is serialised, as the relay side stamps before dispatch.
  floor.arrivals.push_back(Clock::now());
  // An indent of 0 gives compact text. A null result is sent as an empty body.
  char* json = jsc_value_to_json(message, 0);
  const auto answer = plain_post(floor.endpoint, json ? json : "");
  g_free(json);
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply, "the plain request failed");
    return TRUE;
  }
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer->c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

int run_floor(const core::CoreEndpoint& endpoint, std::size_t calls) {
  Floor floor;
  floor.endpoint = endpoint;
  floor.calls = calls;
  // Mirrors the relay page: awaited calls one after another, stopping at the first answer that
  // fails to parse or is rejected.
  floor.script =
      "const body = " + document_literal() + ";\n"
      "const post = (m) => window.webkit.messageHandlers.floor.postMessage(m);\n"
      "let ok = true;\n"
      "for (let i = 0; i < " + std::to_string(calls) + " && ok; i++) {\n"
      "  try { JSON.parse(await post(body)); } catch (e) { ok = false; }\n"
      "}\n"
      "await post(ok ? 'done' : 'failed');\n";
  // Set before the page loads, so both callbacks find it.
  floor_state = &floor;

  WebKitWebContext* context = webkit_web_context_get_default();
  // The page and script come from memory under the "floor" scheme, registered as secure and
  // CORS-enabled.
  webkit_web_context_register_uri_scheme(context, "floor", serve_floor, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered with a reply, so the page's postMessage returns a promise that `on_floor_message`
  // settles.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_floor_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  // The same 300-second wait and the same success rule as the relay side.
  if (!test::iterate_until([&] { return floor.done.has_value(); }, std::chrono::seconds(300)) || !*floor.done) {
    std::fprintf(stderr, "floor: the page did not finish its calls (%zu arrived)\n", floor.arrivals.size());
    return 1;
  }
  const auto trip = median_trip(floor.arrivals);
  if (!trip) return 1;
  std::printf("%.3f\n", *trip);
  return 0;
}

// ---- the driver ----

std::optional<core::CoreEndpoint> endpoint_from(char** argv) {
  // The arguments come in the order `run_side` writes them: port, token, pid, start time. Any
  // number that does not parse yields nothing.
  core::CoreEndpoint endpoint;
  const auto port = parse_int<std::uint16_t>(argv[0]);
  const auto pid = parse_int<std::uint32_t>(argv[2]);
  const auto start = parse_int<std::uint64_t>(argv[3]);
  if (!port || !pid || !start) return std::nullopt;
  endpoint.port = *port;
  endpoint.token = argv[1];
  endpoint.pid = *pid;
  endpoint.start_time = *start;
  return endpoint;
}

// One side's median trip, from a child process of this program.
std::optional<double> run_side(const char* self, std::string_view side, const core::CoreEndpoint& endpoint,
                               std::size_t calls) {
  // Builds the seven-argument command line that main's child branch expects: the program, the side
  // flag, port, token, pid, start time and the call count.
  const std::string command = std::string(self) + " --" + std::string(side) + " " + format_int(endpoint.port) + " " +
                              endpoint.token + " " + format_int(endpoint.pid) + " " +
                              format_int(endpoint.start_time) + " " + format_int(calls);
  // Only the first line of output is read. pclose waits for the child, and a nonzero exit gives no
  // figure.
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return std::nullopt;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, child) != nullptr;
  const int status = ::pclose(child);
  if (!read || status != 0) return std::nullopt;
  return std::strtod(line, nullptr);
}

// Takes the upper middle for an even count. The list is never empty because rounds is at least 1.
std::string spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return "min " + format_fixed(values.front(), 2) + " median " + format_fixed(values[values.size() / 2], 2) +
         " max " + format_fixed(values.back(), 2);
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: runs one side and prints its median trip.
  if (argc == 7 && (std::string_view(argv[1]) == "--relay" || std::string_view(argv[1]) == "--floor")) {
    const auto endpoint = endpoint_from(argv + 2);
    const auto calls = parse_int<std::size_t>(argv[6]);
    if (!endpoint || !calls) return 2;
    // Only a child starts GTK; the driver never opens a display.
    gtk_init(&argc, &argv);
    return std::string_view(argv[1]) == "--relay" ? run_relay(*endpoint, *calls) : run_floor(*endpoint, *calls);
  }
  std::size_t rounds = 7;
  std::size_t calls = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value comes from the next argument. A missing, zero or unparsable value falls through to
    // the usage message.
    const std::size_t value = i + 1 < argc ? parse_int<std::size_t>(argv[i + 1]).value_or(0) : 0;
    if ((arg == "--rounds" || arg == "--calls") && value >= 1) {
      (arg == "--rounds" ? rounds : calls) = value;
      ++i;
    } else {
      std::fprintf(stderr, "usage: page_relay_bench [--rounds N] [--calls N]\n");
      return 2;
    }
  }
  bench::StandIn standin;
  const auto endpoint = standin.start();
  if (!endpoint) {
    std::fprintf(stderr, "page_relay_bench: the stand-in core did not start\n");
    return 1;
  }
  std::printf("%zu rounds of %zu calls with a %zu-byte argument; ratio = relay median trip / floor median trip\n",
              rounds, calls, kDocumentBytes);
  std::vector<double> relay_ms, floor_ms, ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::optional<double> relay, floor;
    // Even rounds run the relay first and odd rounds the floor first. The sides never overlap,
    // because `run_side` waits for each child.
    for (const bool relay_turn : {round % 2 == 0, round % 2 != 0}) {
      (relay_turn ? relay : floor) = run_side(argv[0], relay_turn ? "relay" : "floor", *endpoint, calls);
    }
    if (!relay || !floor) {
      // Names the side whose figure is missing, checking the relay's first.
      std::fprintf(stderr, "page_relay_bench: round %zu failed (%s)\n", round + 1, relay ? "floor" : "relay");
      return 1;
    }
    relay_ms.push_back(*relay);
    floor_ms.push_back(*floor);
    // Above 1 means the relay's trip is longer: relay 3.0 ms over floor 2.0 ms gives 1.5.
    ratios.push_back(*relay / *floor);
    std::printf("round %zu: relay %.2f ms, floor %.2f ms, ratio %.2f\n", round + 1, *relay, *floor, ratios.back());
    std::fflush(stdout);
  }
  std::printf("relay trip ms: %s\nfloor trip ms: %s\nratio: %s\n", spread(relay_ms).c_str(), spread(floor_ms).c_str(),
              spread(ratios).c_str());
  // Uses the upper middle for an even number of rounds. The exit status is 0 whether the goal is
  // met or missed.
  const double median = median_of(ratios);
  std::printf("goal page path <= 1.5x floor: %.2fx %s\n", median, median <= 1.5 ? "met" : "missed");
  return 0;
}
