// The tarnagent program as tarnagent_standin builds it (the real start-up and
// host services, the sealed stand-in runtime beside it), signed in through a
// fake account server inside this process, with a test script in the main
// page that walks the first-run screens. Nothing is read from the
// environment beyond what every run reads (HOME, XDG folders, the bus).
// What the page asks and the lines on standard output: page_probe.hpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/standin/run_standin.hpp"
#include "auth/account_client.hpp"
#include "page_probe.hpp"
#include "support/fake_account_server.hpp"

namespace {

using namespace tarn;
using nlohmann::json;
using test::page_probe::say;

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

// A program that builds on this one may prepare the run before the page
// loads (after the start-up, which chose the vault's backend).
Status (*prepare_run)(shell::App&) = nullptr;

Status install_script(shell::App& app) {
  if (prepare_run) {
    if (Status prepared = prepare_run(app); !prepared) return prepared;
  }
  return test::page_probe::install(app, {kThenScript, kScript}, TARN_FIRST_RUN_SHOTS);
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
  standin::after_setup = install_script;
  standin::run_with_standin_runtime();
}
