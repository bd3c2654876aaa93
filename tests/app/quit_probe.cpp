// The real start-up with the real quit paths, a reporting core link and the
// real process log, for the quit tests. Lines on standard output:
//   ready                 the setup hook finished (windows "main" and "other" exist)
//   stop <ms>             the core link was asked to stop the core within <ms>
//   stopped               that stop answered
//   main-open <0|1>       ~300 ms after closing "main": it still exists
//   other <visible> <quitting>  after closing "other": its visibility and the flag
// TARN_QUIT_TRAY=1 builds the real tray (its menu's "quit" is one more way
// out). TARN_QUIT_STOP=fail makes each stop answer an error; TARN_QUIT_DELAY_MS
// delays each answer. TARN_QUIT_ACTION, done once after ready:
//   close-main, close-other (then exit(3)), exit-3, menu-quit, sequence-1
//   (the acceptance runner's end with status 1), quit-app (the command
//   through the dispatcher), account-pending (an account request that the
//   loopback account server never answers, then the quit sequence; says
//   "account-pending" once the server holds the request); anything else:
//   nothing (the test signals).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/menu.hpp"
#include "app/policies.hpp"
#include "app/quit.hpp"
#include "app/run.hpp"
#include "app/tray.hpp"
#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "fixture_assets.hpp"
#include "logs/setup.hpp"
#include "paths/paths.hpp"
#include "shell/native.hpp"
#include "shell/origin.hpp"
#include "support/fake_account_server.hpp"
#include "support/fake_services.hpp"

namespace {

using namespace tarn;
using namespace std::chrono_literals;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::move(fallback);
}

class ReportingCore final : public core::CoreLink {
 public:
  std::chrono::seconds timing_contract_seconds(std::string_view) override { return std::chrono::seconds(10); }
  asio::awaitable<Status> ensure_core_started(shell::App) override { co_return Ok{}; }
  asio::awaitable<Status> start_and_hydrate_core(shell::App) override { co_return Ok{}; }
  bool start_core_supervisor(const shell::App&) override { return false; }
  void reset_supervisor_channel(const shell::App&) override {}
  void emit_core_stopped(const shell::App&) override {}
  asio::awaitable<Status> stop_core(shell::App, std::chrono::milliseconds budget) override {
    say("stop " + std::to_string(budget.count()));
    const auto delay = std::chrono::milliseconds(std::stoi(env_or("TARN_QUIT_DELAY_MS", "0")));
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    say("stopped");
    if (env_or("TARN_QUIT_STOP", "") == "fail") {
      co_return fail("core did not stop within " + std::to_string(budget.count()) + " ms (state: running)");
    }
    co_return Ok{};
  }
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App) override {
    co_return fail(std::string("The core is not running yet."));
  }
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string) override { co_return Ok{}; }
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string, std::optional<std::string>, std::optional<std::string>, bool) override {
    co_return core::CoreReply{200, "{}"};
  }
  void cancel_all_core_requests(const shell::App&) override {}
};

// Reports the command's answer, if it arrives before the process ends.
class ReportingReply final : public shell::ReplySink {
 public:
  void deliver(std::string envelope) override { say("answer " + envelope); }
};

void close_window(const shell::App& app, const char* label) {
  WebKitWebView* view = shell::native_web_view(app, label);
  if (view) gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
}

bool visible(const shell::App& app, const char* label) {
  WebKitWebView* view = shell::native_web_view(app, label);
  return view && gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Runs `fn` on the main thread after `ms`.
void after(guint ms, std::function<void()> fn) {
  g_timeout_add(ms, [](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
    (*f)();
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(std::move(fn)));
}

void act(shell::App app) {
  const std::string action = env_or("TARN_QUIT_ACTION", "");
  if (action == "close-main") {
    close_window(app, "main");
    after(300, [app] { say(std::string("main-open ") + (app.has_window("main") ? "1" : "0")); });
  } else if (action == "close-other") {
    close_window(app, "other");
    after(300, [app] {
      say(std::string("other ") + (visible(app, "other") ? "1" : "0") + " " + (app::quitting() ? "1" : "0"));
      app.exit(3);
    });
  } else if (action == "exit-3") {
    app.exit(3);
  } else if (action == "menu-quit") {
    app::handle_menu_event(app, shell::MenuEvent{"app.quit"});
  } else if (action == "sequence-1") {
    app::spawn_quit(app, 1);
  } else if (action == "account-pending") {
    static test::FakeAccountServer server;  // outlives the run: the process ends in _exit
    server.script("/v1/auth/password", test::AccountAnswer::hang());
    auth::set_account_api_base_override(server.base());
    auto request = [](nlohmann::json body) -> asio::awaitable<void> {
      auto post = auth::post_account_json("/v1/auth/password", std::move(body));
      (void)co_await std::move(post);
    };
    async::spawn_detached(async::shell_runtime().executor(),
                          request({{"email", "a@b.c"}, {"intent", "signin"}, {"password", "pw"}}), "quit_probe");
    const auto held = std::make_shared<std::function<void()>>();
    *held = [app, held] {
      if (server.requests_to("/v1/auth/password").empty()) return after(50, *held);
      say("account-pending");
      app::spawn_quit(app, 0);
    };
    after(50, *held);
  } else if (action == "quit-app") {
    app::dispatch_command(app, shell::Invocation("quit_app", nlohmann::json::object(), "tray",
                                                 std::make_shared<ReportingReply>()));
  }
}

}  // namespace

int main() {
  test::FakeServices fakes;
  app::Services services = fakes.services();
  services.core = std::make_shared<ReportingCore>();
  services.steps.open_logs = [](shell::App&) { logs::open_logs(paths::resolve_data_dir()); };
  services.steps.install_microphone_rule = app::install_microphone_rule;
  services.handlers.window_event = app::handle_window_event;
  services.handlers.menu_event = app::handle_menu_event;
  services.handlers.run_event = app::handle_run_event;
  if (env_or("TARN_QUIT_TRAY", "") == "1") services.steps.build_tray = app::build_tray;

  app::RunOptions options{
      .services = std::move(services),
      .context = []() -> Result<app::Context> { return app::build_context(app::generated::fixture_assets()); },
      .after_setup = [](shell::App& app) -> Status {
        shell::WindowConfig other;
        other.label = "other";
        other.width = 320;
        other.height = 240;
        other.incognito = true;
        if (auto made = app.create_window(other); !made) return made;
        say("ready");
        after(200, [app] { act(app); });
        return Ok{};
      },
  };
  app::run(std::move(options));
}
