// The portfolio window program: first_run_window.cpp's program, which first
// stores the two Zerodha Kite names in the vault (as a user who typed them
// earlier would have), so that the page sees them through the real
// secret_status while no Kite session exists.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include <nlohmann/json.hpp>

// Every header of first_run_window.cpp comes first, so that the renaming of
// its main() below touches that file's own text only.
#include "app/standin/run_standin.hpp"
#include "auth/account_client.hpp"
#include "auth/broker_cleanup.hpp"
#include "page_probe.hpp"
#include "secrets/vault.hpp"
#include "support/fake_account_server.hpp"

#define main first_run_window_main
#include "first_run_window.cpp"
#undef main

namespace {

// Runs before the page loads, after the start-up chose the vault's backend.
tarn::Status store_kite_names(tarn::shell::App&) {
  for (const std::string_view name : {tarn::auth::kKiteApiKey, tarn::auth::kKiteApiSecret}) {
    const std::string key = std::string("portfolio/") + std::string(name);
    if (tarn::Status stored = tarn::secrets::vault_set(key, "kite-test-" + std::string(name)); !stored) {
      say("kite-names " + nlohmann::json{{"stored", false}, {"error", stored.error()}}.dump());
      return stored;
    }
  }
  say("kite-names " + nlohmann::json{{"stored", true}}.dump());
  return tarn::Ok{};
}

}  // namespace

int main() {
  prepare_run = store_kite_names;
  first_run_window_main();
}
