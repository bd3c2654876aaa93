// The real start-up (run(), the embedded interface, the dispatcher) with the
// neighbouring modules replaced by fakes that report on standard output, one
// line each:
//   step <name>                 a start-up step of a later module ran
//   runner <phase>              the acceptance runner started (it then idles)
//   handoff <json>              a later launch handed over {"args", "cwd"}
//   window <label> <json>       a window as the shell was given it
//   host-threads <n>            threads of the host runtime
//   ready                       the setup hook finished
//   navigation <uri>            with TARN_PROBE_PAGE=1: the navigation guard was asked
//   page <json>                 with TARN_PROBE_PAGE=1: what the page saw
//                               (TARN_PROBE_ZOOM=<n> also stores that zoom)
// With TARN_PROBE_PAGE=1 the modules are the program's own stand-ins, as in
// tarnagent, and only the page probe and the reports are added.
// Seams: TARN_PROBE_CONTEXT=fail|throw makes the context builder fail or
// throw; TARN_PROBE_TRAY=fail makes the tray step fail.
// With TARN_PROBE_AUDIT=1 the logs step is the program's own, the context
// builder records the audited action "probe_audit before-setup" and the end
// of the setup hook "probe_audit after-setup", then reports
//   audited <logs folder>       the folder recorded for audit.log
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "core/runtime_trust.hpp"
#include "logs/process_log.hpp"
#include "secrets/audit.hpp"
#include "shell/detail/core.hpp"
#include "shell/native.hpp"
#include "support/fake_services.hpp"
#include "web_assets.hpp"

namespace {

using namespace tarn;
using nlohmann::json;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

class ReportingRunner final : public acceptance::AcceptanceRunner {
 public:
  asio::awaitable<void> run_acceptance(shell::App, acceptance::AcceptancePhase phase) override {
    say("runner " + std::string(acceptance::phase_name(phase)));
    co_return;
  }
};

int host_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tarn-host", 0) == 0) ++n;
  }
  return n;
}

// Watches the page from its first moment; once it has loaded, waits for the
// sign-in phase with the version the host reported, lets the automatic update
// check settle, calls a refused and a granted command, and leaves its findings
// in window.__probeReport. With TARN_PROBE_ZOOM set it first stores that zoom
// in the interface's saved state, as the page itself would, for the next run.
constexpr const char* kPageProbe = R"JS((() => {
  'use strict';
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  }, true);
  const until = (probe, ms) => new Promise((resolve) => {
    const start = Date.now();
    const tick = () => {
      const value = probe();
      if (value || Date.now() - start > ms) resolve(value || null); else setTimeout(tick, 50);
    };
    tick();
  });
  const call = async (name, args) => {
    try { return { ok: await window.__TARN__.invoke(name, args) }; } catch (error) { return { rejected: String(error) }; }
  };
  window.addEventListener('load', async () => {
    const report = { href: location.href };
    report.phase = await until(() => document.querySelector('[data-phase]')?.dataset.phase, 30000);
    report.zoom = document.documentElement.style.getPropertyValue('--zoom');
    report.version = await until(() => {
      const text = document.querySelector('[data-testid="version"]')?.textContent;
      return text && text !== 'v…' ? text : null;
    }, 30000);
    // The automatic update check and the notice's status read are answered
    // within this wait; a shown notice would be there by now.
    await new Promise((r) => setTimeout(r, 1500));
    report.notice = document.querySelector('[data-testid="update-notice"]') !== null;
    report.startupFailed = document.body.textContent.includes('Host startup failed');
    // The sign-in holder is itself a lazy chunk; its credits are another.
    document.querySelector('button.holder__link')?.click();
    report.lazy = (await until(() => document.querySelector('section.credits'), 10000))?.querySelectorAll('li').length ?? 0;
    report.quit = await call('quit_app');
    report.status = await call('core_status');
    if (PROBE_ZOOM !== null) {
      localStorage.setItem('tarnagent.ui', JSON.stringify({ state: { zoom: PROBE_ZOOM }, version: 0 }));
      // Local storage reaches the disk shortly after a write.
      await new Promise((r) => setTimeout(r, 2000));
    }
    report.violations = violations;
    window.__probeReport = report;
  }, { once: true });
})();
)JS";

void install_page_probe(shell::App& app) {
  WebKitWebView* view = shell::native_web_view(app, "main");
  if (!view) return;
  const char* allow[] = {"mantle://localhost/*", nullptr};
  const char* zoom = std::getenv("TARN_PROBE_ZOOM");
  const bool number = zoom && *zoom && std::string_view(zoom).find_first_not_of("0123456789.") == std::string_view::npos;
  const std::string source = "const PROBE_ZOOM = " + std::string(number ? zoom : "null") + ";\n" + kPageProbe;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  // Asks for the report until there is one.
  g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* v = static_cast<WebKitWebView*>(data);
        webkit_web_view_evaluate_javascript(
            v, "JSON.stringify(window.__probeReport ?? null)", -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
              if (!value) return;
              gchar* text = jsc_value_to_string(value);
              if (text && std::string_view(text) != "null") {
                static bool reported = false;
                if (!reported) say(std::string("page ") + text);
                reported = true;
              }
              g_free(text);
              g_object_unref(value);
            },
            nullptr);
        return G_SOURCE_CONTINUE;
      },
      view);
}

}  // namespace

int main() {
  test::FakeServices fakes;
  if (env_is("TARN_PROBE_TRAY", "fail")) fakes.tray_answer = fail(std::string("the tray menu could not be created"));
  fakes.account->on_handoff = [](const test::FakeAccount::Handoff& handoff) {
    say("handoff " + json{{"args", handoff.args}, {"cwd", handoff.cwd}}.dump());
  };
  app::Services services = fakes.services();
  services.steps.open_logs = [](shell::App&) { say("step logs"); };
  if (env_is("TARN_PROBE_AUDIT", "1")) {
    services.steps.open_logs = [real = app::host_services(core::build_runtime_trust()).steps.open_logs](shell::App& app) {
      say("step logs");
      real(app);
    };
  }
  services.steps.prepare_credential_store = [](shell::App&) { say("step credential store"); };
  services.steps.build_tray = [answer = fakes.tray_answer](shell::App&) {
    say("step tray");
    return answer;
  };
  services.steps.install_microphone_rule = [](shell::App&) -> Status {
    say("step microphone");
    return Ok{};
  };
  services.acceptance = std::make_shared<ReportingRunner>();
  if (env_is("TARN_PROBE_PAGE", "1")) {
    services = app::host_services(core::build_runtime_trust());
    services.allow_navigation = [guard = services.allow_navigation](const shell::NavigationRequest& request) {
      say("navigation " + std::string(request.uri));
      return guard(request);
    };
  }

  app::RunOptions options{
      .services = std::move(services),
      .context = []() -> Result<app::Context> {
        if (env_is("TARN_PROBE_CONTEXT", "fail")) return fail(std::string("the probe's context fails"));
        if (env_is("TARN_PROBE_CONTEXT", "throw")) throw std::runtime_error("the probe's context throws");
        if (env_is("TARN_PROBE_AUDIT", "1")) secrets::record_audit_event("probe_audit", "before-setup");
        return app::build_context(app::generated::web_assets());
      },
      .after_setup = [](shell::App& app) -> Status {
        for (const auto& window : app.core().context.windows) {
          say("window " + window.label + " " +
              json{{"incognito", window.incognito},
                   {"data", window.data_directory ? json(window.data_directory->string()) : json(nullptr)}}
                  .dump());
        }
        say("host-threads " + std::to_string(host_threads()));
        if (env_is("TARN_PROBE_PAGE", "1")) install_page_probe(app);
        if (env_is("TARN_PROBE_AUDIT", "1")) {
          secrets::record_audit_event("probe_audit", "after-setup");
          const auto* logs_dir = logs::recorded_logs_dir();
          say("audited " + (logs_dir ? logs_dir->string() : std::string("none")));
        }
        say("ready");
        return Ok{};
      },
  };
  app::run(std::move(options));
}
