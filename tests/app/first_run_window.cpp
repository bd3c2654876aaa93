// The tarnagent program as tarnagent_standin builds it (the real start-up and
// host services, the sealed stand-in runtime beside it), signed in through a
// fake account server inside this process, with a test script in the main
// page that walks the first-run screens. Nothing is read from the
// environment beyond what every run reads (HOME, XDG folders, the bus).
// Standard output, one line each:
//   snapshot <name> <file>    a WebKit snapshot the script asked for
//   vault <json>              the llm values in the vault, when asked
//   report <json>             what the script saw, at its end
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "auth/account_client.hpp"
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
constexpr const char* kScript = R"JS((() => {
  'use strict';
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI), true);
  const until = (probe, ms) => new Promise((resolve) => {
    const start = Date.now();
    const tick = () => {
      const value = probe();
      if (value || Date.now() - start > ms) resolve(value || null); else setTimeout(tick, 50);
    };
    tick();
  });
  let asked = 0;
  const ask = (kind, name) => new Promise((resolve) => {
    const id = ++asked;
    window.__frAsk = { id, kind, name };
    const tick = () => (window.__frDone === id ? resolve() : setTimeout(tick, 50));
    tick();
  });
  const phase = () => document.querySelector('[data-phase]')?.dataset.phase ?? (document.querySelector('.shell') ? 'shell' : null);
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const field = (label) => [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(label))?.querySelector('input, select');
  const type = (el, value) => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  };
  window.addEventListener('load', async () => {
    const report = {};
    try {
      report.first = await until(() => phase() === 'sign-in' && document.querySelector('[data-testid="credentials-file"]') ? 'sign-in' : null, 30000);
      if (!report.first) throw new Error('no sign-in screen with the credentials-file note');
      report.credentialsNote = document.querySelector('[data-testid="credentials-file"]')?.textContent ?? null;
      await ask('snap', 'sign-in');
      type(field('Email'), 'newuser@example.com');
      type(field('Password'), 'correct horse battery');
      await until(() => button('Sign in') && !button('Sign in').disabled, 5000);
      button('Sign in').click();
      report.afterSignIn = await until(() => (phase() === 'setup' && button('Launch Tarn Agent') ? 'setup' : null), 60000);
      if (!report.afterSignIn) throw new Error('no setup after the sign-in');
      report.coreState = document.querySelector('[data-core-state]')?.dataset.coreState ?? null;
      await ask('snap', 'setup');
      button('More…').click();
      await until(() => field('Other providers'), 5000);
      type(field('Other providers'), 'local');
      await until(() => field('Loopback URL'), 5000);
      type(field('API key'), 'local-any');
      await until(() => !button('Launch Tarn Agent').disabled, 5000);
      button('Launch Tarn Agent').click();
      report.afterSetup = await until(() => (phase() === 'onboarding' ? 'onboarding' : null), 30000);
      await ask('snap', 'onboarding');
      await ask('vault', 'llm');
      button('Skip').click();
      report.last = await until(() => (phase() === 'shell' ? 'shell' : null), 30000);
      report.shellCoreState = document.querySelector('.shell [data-core-state]')?.dataset.coreState ?? null;
    } catch (error) {
      report.error = String(error);
      report.shown = [...document.querySelectorAll('[role="alert"], [role="status"]')].map((e) => e.textContent);
      report.boot = await window.__TARN__.invoke('bootstrap').then((b) => JSON.stringify(b.platform), (e) => String(e));
    }
    report.error ??= document.querySelector('[role="alert"]')?.textContent ?? null;
    report.violations = violations;
    window.__frReport = report;
  }, { once: true });
})();
)JS";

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
             }
             if (!seen["report"].is_null() && !probe->reported) {
               probe->reported = true;
               say("report " + seen["report"].dump());
             }
           });
  return G_SOURCE_CONTINUE;
}

Status install_script(shell::App& app) {
  WebKitWebView* view = shell::native_web_view(app, "main");
  if (!view) return fail(std::string("no main window"));
  const char* allow[] = {"mantle://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  g_timeout_add(200, poll, new Probe{view});
  return Ok{};
}

}  // namespace

int main() {
  // The account server for the whole run: an e-mail sign-in gets a session,
  // which the session check then confirms.
  test::FakeAccountServer server;
  server.script("/v1/auth/password",
                test::AccountAnswer::json(200, {{"token", "session-token-new"}, {"email", "newuser@example.com"}}));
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
