// A development aid, built only with the tests and never installed: the
// tarnagent program with the sealed stand-in core beside it, a loopback
// account server inside this process that keeps one e-mail account and a
// loopback update service that always offers a newer release
// (standins/update_service.hpp), so the whole program can be looked at
// signed in, update notice included, on a machine with no account server,
// update service, Google client or signed runtime. `./scripts/run
// --stand-ins` starts it in a folder of its own on a private session bus.
//
// argv[1] is the data folder the program will use (XDG_DATA_HOME/Tarnagent,
// set by the caller); the stand-in core's scenario is written there, and the
// core keeps what the user changes there too (standins-state.json; delete it
// to start afresh), and so is the update service's CA certificate. The
// account and the update service are printed on standard output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/account_client.hpp"
#include "app/standin/run_standin.hpp"
#include "app/standins/update_service.hpp"
#include "support/fake_account_server.hpp"
#include "util/file.hpp"

namespace {

using nlohmann::json;

constexpr const char* kEmail = "standin@example.com";
constexpr const char* kPassword = "stand-in-password";

// The stand-in core's scenario: its stand-ins mode, answering every
// operation from the interface test kit's fixtures and keeping the user's
// writes in this data folder. Request bodies stay out of its log, since the
// runtime configuration carries the model key.
json scenario() {
  return {{"standins", {{"fixtures", TARN_WEB_FIXTURES}, {"manifest", TARN_CONTROL_API}}}, {"log_bodies", false}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tarnagent-standins <data folder>\n", stderr);
    return 2;
  }
  const std::filesystem::path data = argv[1];
  // As the program makes its own: the folders on the way are this user's alone.
  if (auto made = tarn::make_own_folders(data); !made) {
    std::fprintf(stderr, "tarnagent-standins: %s cannot be made: %s\n", data.c_str(), made.error().message().c_str());
    return 1;
  }
  const auto scenario_path = data / "standin-scenario.json";
  std::ofstream(scenario_path, std::ios::trunc) << scenario().dump();
  std::filesystem::permissions(scenario_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  tarn::test::FakeAccountServer server;
  server.accept_one_account(kEmail, kPassword);
  tarn::auth::set_account_api_base_override(server.base());
  std::printf("Stand-in account server at %s\nSign in with e-mail: %s\n            password: %s\n", server.base().c_str(), kEmail,
              kPassword);

  // The page checks at start and shows the offer; Ctrl+U or Settings checks again.
  const tarn::standin::UpdateService updates(data);
  std::printf("Stand-in update service at %s offers the next minor release (the update notice shows it)\n",
              updates.base().c_str());
  std::fflush(stdout);

  tarn::standin::run_with_standin_runtime([&updates](tarn::app::Services& services) { updates.use(services); });
}
