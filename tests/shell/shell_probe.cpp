// A small program on the shell for the process-level tests. It reports on
// standard output, one line each:
//   start <pid> <argv as JSON>      when main begins
//   ready                           when the setup hook runs
//   handoff <{"argv","cwd"} JSON>   when a later launch hands over
//   exit-requested <status|none>[ held]
//   exit <status>
// Options (any other argument is carried along untouched):
//   --single              single instance under --bus-name (default: the app's)
//   --bus-name=NAME
//   --hold                holds back status-less exit requests; after the
//                         second one, asks a worker thread to exit(7)
//   --restart-once=FILE   restarts once, when FILE does not exist yet
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "blank_assets.hpp"
#include "shell/shell.hpp"

using namespace tarn;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  say("start " + std::to_string(::getpid()) + " " + args.dump());

  bool single = false;
  bool hold = false;
  std::string restart_marker;
  shell::Context context = testing::blank_context();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--single") single = true;
    if (arg == "--hold") hold = true;
    if (arg.starts_with("--bus-name=")) context.identifier = std::string(arg.substr(11));
    if (arg.starts_with("--restart-once=")) restart_marker = std::string(arg.substr(15));
  }

  shell::Builder builder;
  builder.setup([restart_marker](shell::App& app) -> Status {
    say("ready");
    if (!restart_marker.empty() && !std::filesystem::exists(restart_marker)) {
      std::ofstream(restart_marker) << "restarted\n";
      app.restart();
    }
    return Ok{};
  });
  if (single) {
    builder.single_instance([](shell::App&, const shell::Handoff& handoff) {
      say("handoff " + nlohmann::json{{"argv", handoff.argv}, {"cwd", handoff.cwd}}.dump());
    });
  }
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 3;
  }

  int held = 0;
  app->run([hold, &held](shell::App& app, shell::RunEvent& event) {
    const std::string status = event.status() ? std::to_string(*event.status()) : "none";
    if (event.kind() == shell::RunEvent::Kind::exit) {
      say("exit " + status);
      return;
    }
    if (hold && !event.status()) {
      event.hold_back();
      say("exit-requested none held");
      if (++held == 2) asio::post(async::shell_runtime().executor(), [app] { app.exit(7); });
      return;
    }
    say("exit-requested " + status);
  });
}
