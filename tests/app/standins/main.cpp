// A development aid, built only with the tests and never installed: the
// tarnagent program with the sealed stand-in core beside it and a loopback
// account server inside this process that keeps one e-mail account, so the
// whole program can be looked at signed in on a machine with no account
// server, Google client or signed runtime. `./scripts/run --stand-ins` starts
// it in a folder of its own on a private session bus.
//
// argv[1] is the data folder the program will use (XDG_DATA_HOME/Tarnagent,
// set by the caller); the stand-in core's answers are written there from the
// interface test kit's fixtures. The account is printed on standard output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/account_client.hpp"
#include "app/standin/run_standin.hpp"
#include "support/fake_account_server.hpp"

namespace {

using nlohmann::json;

constexpr const char* kEmail = "standin@example.com";
constexpr const char* kPassword = "stand-in-password";

// Each core path the screens read, answered by the fixture the browser tests use for it.
json routes() {
  const std::vector<std::tuple<std::string, std::string, std::string>> picks = {
      {"/state", "state.get", "no-model"},
      {"/profile", "profile.get", "none"},
      {"/research/state", "research.state", "list"},
      {"/research/inputs", "research.inputs", "none"},
      {"/providers/capability", "providers.capability", "one-warning"},
      {"/portfolio/overview", "portfolio.overview", "holdings"},
      {"/news/gather", "news.gather", "wire"},
      {"/news/state", "news.state", "feeds"},
      {"/market_move/state", "marketMove.state", "reported"},
      {"/market_move/report", "marketMove.report", "full"},
  };
  json out = json::object();
  for (const auto& [path, name, which] : picks) {
    std::ifstream in(std::filesystem::path(TARN_WEB_FIXTURES) / name / (which + ".json"));
    const json f = json::parse(in, nullptr, false);
    if (!f.is_object() || !f.contains("data")) continue;
    out[path] = {{"status", f.value("status", 200)}, {"body", f["data"]}};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tarnagent-standins <data folder>\n", stderr);
    return 2;
  }
  const std::filesystem::path data = argv[1];
  std::filesystem::create_directories(data);
  const auto scenario_path = data / "standin-scenario.json";
  std::ofstream(scenario_path, std::ios::trunc) << json{{"routes", routes()}}.dump();
  std::filesystem::permissions(scenario_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  tarn::test::FakeAccountServer server;
  server.accept_one_account(kEmail, kPassword);
  tarn::auth::set_account_api_base_override(server.base());
  std::printf("Stand-in account server at %s\nSign in with e-mail: %s\n            password: %s\n", server.base().c_str(), kEmail,
              kPassword);
  std::fflush(stdout);

  tarn::standin::run_with_standin_runtime();
}
