// The program's start-up (run(), the program's own Services) for the Apple
// sign-in as processes. A launch with TARN_APPLE_PROBE_SERVER set points the
// account client at that server, starts an Apple sign-in with a test client
// identifier and reports on standard output, one line each:
//   authorize <address>         what the browser would have been given
//   started | refused <text>    the start's answer
//   event <name> <json>         a sign-in event sent to the pages
// A later launch of the same program hands its command line to the first
// and ends. The credentials go to a credentials file in the data folder, so
// no Secret Service on the test's bus is asked; the tray is left out.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/account_commands.hpp"
#include "app/run.hpp"
#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "auth/apple_sign_in.hpp"
#include "core/runtime_trust.hpp"
#include "fixture_assets.hpp"
#include "paths/paths.hpp"
#include "secrets/backend_choice.hpp"

namespace {

using namespace tarn;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

asio::awaitable<void> start_sign_in(auth::SignInScope scope) {
  auto start = auth::start_apple_sign_in(std::move(scope), "probe.apple.client", [](std::string_view address) {
    say("authorize " + std::string(address));
    return Status(Ok{});
  });
  auto answer = co_await std::move(start);
  say(answer ? std::string("started") : "refused " + answer.error());
}

}  // namespace

int main() {
  app::Services services = app::host_services(core::build_runtime_trust());
  services.steps.prepare_credential_store = [](shell::App&) {
    secrets::BackendChoiceOptions options;
    options.probe_secret_service = [] { return Status(fail(std::string("no Secret Service for this probe"))); };
    secrets::choose_credential_backend(paths::resolve_data_dir(), options);
  };
  services.steps.build_tray = [](shell::App&) -> Status { return Ok{}; };

  app::RunOptions options{
      .services = std::move(services),
      .context = []() -> Result<app::Context> { return app::build_context(app::generated::fixture_assets()); },
      .after_setup = [](shell::App& app) -> Status {
        for (const char* name : {"oauth://completed", "oauth://failed"}) {
          app.listen(name, [](std::string_view event, const nlohmann::json& payload) {
            say("event " + std::string(event) + " " + payload.dump());
          });
        }
        if (const char* server = std::getenv("TARN_APPLE_PROBE_SERVER")) {
          auth::set_account_api_base_override(server);
          auto start = start_sign_in(app::sign_in_scope(app));
          async::spawn_detached(async::shell_runtime().executor(), std::move(start), "apple_probe");
        }
        return Ok{};
      },
  };
  app::run(std::move(options));
}
