// The tarnagent program as tarnagent_standin builds it (the real start-up and
// host services, the sealed stand-in runtime beside it), signed in through a
// fake account server inside this process, with a test script in the main
// page that walks the first-run screens. Nothing is read from the
// environment beyond what every run reads (HOME, XDG folders, the bus).
// Standard output, one line each:
//   snapshot <name> <file>    a WebKit snapshot the script asked for
//   vault <json>              the llm values in the vault, when asked
//   session <json>            whether the vault holds a session token, when asked
//   heard <json>              whether the stand-in core got n requests on a path, when asked
//   report <json>             what the script saw, at its end
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "auth/account_client.hpp"
#include "auth/session_record.hpp"
#include "core/runtime_trust.hpp"
#include "secrets/vault.hpp"
#include "shell/native.hpp"
#include "standin_trust.hpp"
#include "support/fake_account_server.hpp"
#include "web_assets.hpp"

namespace {

using namespace tarn;
using nlohmann::json;

constexpr const char* kShotsDir = TARN_FIRST_RUN_SHOTS;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The script asks the host for a snapshot or the vault's values by setting
// window.__frAsk = {id, kind, name}; the host answers by setting
// window.__frDone = id. It ends by leaving its findings in window.__frReport.
constexpr const char* kScript =
#include "first_run_script.inc"
    ;

// A run built with TARN_WINDOW_THEN continues from the shell with its own
// walk: that script sets window.__frThen, which the first-run walk awaits.
#ifdef TARN_WINDOW_THEN
constexpr const char* kThenScript =
#include TARN_WINDOW_THEN
    ;
#else
constexpr const char* kThenScript = nullptr;
#endif

struct Probe {
  WebKitWebView* view = nullptr;
  int answered = 0;
  bool reported = false;
};

void evaluate(WebKitWebView* view, const std::string& js, std::function<void(std::string)> then) {
  auto* callback = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> then(static_cast<std::function<void(std::string)>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        (*then)(text ? text : "null");
        g_free(text);
        g_object_unref(value);
      },
      callback);
}

void answer(Probe* probe, int id) {
  probe->answered = id;
  evaluate(probe->view, "window.__frDone = " + std::to_string(id) + "; null", [](std::string) {});
}

void snapshot(Probe* probe, int id, const std::string& name) {
  struct Ask {
    Probe* probe;
    int id;
    std::string name;
  };
  webkit_web_view_get_snapshot(
      probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const auto file = std::filesystem::path(kShotsDir) / (ask->name + ".png");
        std::error_code ec;
        std::filesystem::create_directories(kShotsDir, ec);
        if (surface && cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS) {
          say("snapshot " + ask->name + " " + file.string());
        } else {
          say("snapshot " + ask->name + " failed");
        }
        if (surface) cairo_surface_destroy(surface);
        answer(ask->probe, ask->id);
      },
      new Ask{probe, id, name});
}

void read_vault(Probe* probe, int id) {
  json values = json::object();
  for (const char* name : {"LLM_PROVIDER", "LLM_MODEL", "LLM_BASE_URL", "LLM_API_KEY"}) {
    auto value = secrets::vault_get(std::string("llm/") + name);
    values[name] = value && *value ? json(**value) : json(nullptr);
  }
  say("vault " + values.dump());
  answer(probe, id);
}

// Whether the vault still holds a session token: after a sign-out it must not.
void read_session(Probe* probe, int id) {
  auto token = auth::read_session_token();
  json seen = json::object();
  if (!token) {
    seen["error"] = token.error().text;
  } else {
    seen["token"] = token->has_value() && !(*token)->empty();
  }
  say("session " + seen.dump());
  // The page may ask again until the host's own work is done.
  evaluate(probe->view, "window.__frSession = " + seen.dump() + "; null", [probe, id](std::string) { answer(probe, id); });
}

// How many requests on `path` the stand-in core has logged so far (its log
// lies in the data folder the sandbox gives the program).
int standin_requests(const std::string& path) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home) return 0;
  std::ifstream in(std::filesystem::path(data_home) / "Tarnagent" / "standin-log.jsonl");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "request" && event.value("path", "") == path) ++count;
  }
  return count;
}

// Answers once the stand-in has received `count` requests on `path` (asked
// as "<count> <path>"), or after 30 s either way: a walk that stops a turn
// asks first, so the stop meets a request the core already holds.
void await_heard(Probe* probe, int id, const std::string& asked) {
  struct Wait {
    Probe* probe;
    int id;
    int count;
    std::string path;
    int ticks = 0;
  };
  const auto space = asked.find(' ');
  auto* wait = new Wait{probe, id, std::atoi(asked.substr(0, space).c_str()),
                        space == std::string::npos ? asked : asked.substr(space + 1)};
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        const bool heard = standin_requests(wait->path) >= wait->count;
        if (!heard && ++wait->ticks < 300) return G_SOURCE_CONTINUE;
        say("heard " + json{{"path", wait->path}, {"count", wait->count}, {"heard", heard}}.dump());
        answer(wait->probe, wait->id);
        delete wait;
        return G_SOURCE_REMOVE;
      },
      wait);
}

gboolean poll(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  evaluate(probe->view, "JSON.stringify({ ask: window.__frAsk ?? null, report: window.__frReport ?? null })",
           [probe](std::string text) {
             const json seen = json::parse(text, nullptr, false);
             if (!seen.is_object()) return;
             const json& ask = seen["ask"];
             if (ask.is_object() && ask["id"].get<int>() > probe->answered) {
               const int id = ask["id"].get<int>();
               probe->answered = id;  // asked once; the answer comes back later
               if (ask["kind"] == "snap") snapshot(probe, id, ask["name"].get<std::string>());
               if (ask["kind"] == "vault") read_vault(probe, id);
               if (ask["kind"] == "session") read_session(probe, id);
               if (ask["kind"] == "heard") await_heard(probe, id, ask["name"].get<std::string>());
             }
             if (!seen["report"].is_null() && !probe->reported) {
               probe->reported = true;
               say("report " + seen["report"].dump());
             }
           });
  return G_SOURCE_CONTINUE;
}

// A program that builds on this one may prepare the run before the page
// loads (after the start-up, which chose the vault's backend).
Status (*prepare_run)(shell::App&) = nullptr;

Status install_script(shell::App& app) {
  if (prepare_run) {
    if (Status prepared = prepare_run(app); !prepared) return prepared;
  }
  WebKitWebView* view = shell::native_web_view(app, "main");
  if (!view) return fail(std::string("no main window"));
  const char* allow[] = {"mantle://localhost/*", nullptr};
  for (const char* source : {kThenScript, kScript}) {
    if (!source) continue;
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
  }
  g_timeout_add(200, poll, new Probe{view});
  return Ok{};
}

}  // namespace

int main() {
  // The account server for the whole run: the first password is refused,
  // the next e-mail sign-in gets a session, which the session check confirms.
  test::FakeAccountServer server;
  server.script("/v1/auth/password",
                {test::AccountAnswer::json(401, {{"message", "Email or password is incorrect."}}),
                 test::AccountAnswer::json(200, {{"token", "session-token-new"}, {"email", "newuser@example.com"}})});
  auth::set_account_api_base_override(server.base());

  core::RuntimeTrust trust = core::build_runtime_trust();
  trust.expected_seal_sha256 = std::string(standin::kSealSha256);
  trust.owner_uid = standin::kOwnerUid;
  app::RunOptions options{
      .services = app::host_services(std::move(trust)),
      .context = [] { return app::build_context(app::generated::web_assets()); },
      .after_setup = install_script,
  };
  app::run(std::move(options));
}
