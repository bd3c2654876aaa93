// Start-up as processes: the tarnagent program and the probe host (the same
// run() with reporting fakes, see host_probe.cpp), each on a private session
// bus under the display of the test run.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"
#include "shell/desktop_support.hpp"

namespace tarn::app {
namespace {

const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::PrivateBus;
using testing::TempDir;

constexpr const char* kProbe = TARN_HOST_PROBE;
constexpr const char* kProgram = TARN_PROGRAM;
constexpr const char* kNamespace = "0123456789abcdef0123456789ABCDEF";

// Lines of standard output up to and including `last`; stops early at the
// end of output or after `limit`.
std::vector<std::string> lines_until(Child& child, std::string_view last, std::chrono::milliseconds limit = 30s) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = child.next_line(left);
    if (!line) break;
    lines.push_back(*line);
    if (*line == last || line->rfind(std::string(last) + " ", 0) == 0) break;
  }
  return lines;
}

// Every line that follows within `quiet` of the previous one.
std::vector<std::string> more_lines(Child& child, std::chrono::milliseconds quiet = 700ms) {
  std::vector<std::string> lines;
  while (auto line = child.next_line(quiet)) lines.push_back(*line);
  return lines;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// An isolated acceptance data folder as the harness prepares it.
std::filesystem::path acceptance_dir(const TempDir& parent) {
  const auto dir = parent.path() / (std::string("tarnagent-acceptance-") + kNamespace);
  std::filesystem::create_directory(dir);
  std::ofstream(dir / ".acceptance-namespace") << kNamespace;
  return std::filesystem::canonical(dir);
}

std::map<std::string, std::string> acceptance_env(const std::filesystem::path& dir) {
  return {{"TARNAGENT_ACCEPTANCE", "1"}, {"TARNAGENT_ACCEPTANCE_NAMESPACE", kNamespace},
          {"TARNAGENT_DATA_DIR", dir.string()}};
}

TEST(Startup, ARefusedAcceptanceRunStopsBeforeAnythingExists) {
  // Neither a display nor a session bus would work: the refusal comes first.
  Child program({kProgram, "--acceptance=full"},
                {{"TARNAGENT_ACCEPTANCE", "1"}, {"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  ASSERT_EQ(program.wait_exit(20s), 2);
  EXPECT_EQ(program.error_text(), "Acceptance isolation refused: Acceptance requires a vault namespace.\n");
  EXPECT_EQ(program.next_line(1s), std::nullopt);

  // The same through the probe: no start-up step ran.
  Child probe({kProbe, "--acceptance=full"}, {{"TARNAGENT_ACCEPTANCE", "0"}});
  ASSERT_EQ(probe.wait_exit(20s), 2);
  const std::string error = probe.error_text();
  EXPECT_EQ(error.rfind("Acceptance isolation refused: ", 0), 0u) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_EQ(probe.next_line(1s), std::nullopt);
}

TEST(Startup, ASecondLaunchHandsItsCommandLineToTheFirst) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Child first({kProbe});
  const auto lines = lines_until(first, "ready");
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "ready") << ::testing::PrintToString(lines);
  EXPECT_EQ(starting_with(lines, "window "), std::vector<std::string>{R"(window main {"data":null,"incognito":false})"});
  EXPECT_EQ(starting_with(lines, "host-threads "), std::vector<std::string>{"host-threads 2"});
  EXPECT_EQ(starting_with(lines, "step "),
            (std::vector<std::string>{"step logs", "step credential store", "step tray", "step microphone"}));

  // The real program, launched again from elsewhere with a deep link.
  TempDir elsewhere;
  Child second({kProgram, "tarnagent://oauth/callback?state=s1"}, {}, elsewhere.path());
  EXPECT_EQ(second.wait_exit(20s), 0);
  const auto handoff = lines_until(first, "handoff", 20s);
  ASSERT_FALSE(handoff.empty());
  const std::string& line = handoff.back();
  ASSERT_EQ(line.rfind("handoff ", 0), 0u) << line;
  EXPECT_EQ(json::parse(line.substr(8)),
            (json{{"args", {kProgram, "tarnagent://oauth/callback?state=s1"}}, {"cwd", elsewhere.path().string()}}));

  // A normal run never starts the acceptance runner; it ends when asked to.
  EXPECT_TRUE(starting_with(more_lines(first), "runner").empty());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(20s), 0);
}

TEST(Startup, AnAcceptanceRunStartsBesideANormalInstanceAndIsolatesItsWebViews) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Child normal({kProbe});
  ASSERT_EQ(lines_until(normal, "ready").back(), "ready");

  TempDir parent;
  const auto dir = acceptance_dir(parent);
  Child accepted({kProbe, "--acceptance=full"}, acceptance_env(dir));
  auto lines = lines_until(accepted, "ready", 60s);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "ready") << ::testing::PrintToString(lines) << accepted.error_text();
  const json window = {{"incognito", true}, {"data", (dir / "webview" / "main").string()}};
  EXPECT_EQ(starting_with(lines, "window "), std::vector<std::string>{"window main " + window.dump()});
  if (starting_with(lines, "runner ").empty()) {  // the runner may report before or after "ready"
    for (const auto& l : lines_until(accepted, "runner", 20s)) lines.push_back(l);
  }
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.rfind("step ", 0) == 0 || l.rfind("runner ", 0) == 0) order.push_back(l);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"step logs", "step credential store", "step tray", "step microphone",
                                             "runner full"}));

  // Both stay up, and the normal instance received nothing.
  EXPECT_EQ(accepted.wait_exit(500ms), std::nullopt);
  EXPECT_EQ(normal.wait_exit(0ms), std::nullopt);
  EXPECT_TRUE(more_lines(normal, 300ms).empty());
  accepted.signal(SIGTERM);
  normal.signal(SIGTERM);
  EXPECT_EQ(accepted.wait_exit(20s), 0);
  EXPECT_EQ(normal.wait_exit(20s), 0);
}

TEST(Startup, AFailingContextEndsTheProcessWith101BeforeAnyWindow) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  for (const char* mode : {"fail", "throw"}) {
    Child probe({kProbe}, {{"TARN_PROBE_CONTEXT", mode}});
    ASSERT_EQ(probe.wait_exit(20s), 101) << mode;
    // A failing builder's own reason follows the fatal line; a throwing one has none.
    const std::string reason = std::string(mode) == "fail" ? ": the probe's context fails" : "";
    EXPECT_EQ(probe.error_text(), "the generated Mantle `Context` panicked during creation" + reason + "\n") << mode;
    EXPECT_EQ(probe.next_line(1s), std::nullopt) << mode;
  }
}

TEST(Startup, ATrayMenuErrorStopsTheProcess) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Child probe({kProbe}, {{"TARN_PROBE_TRAY", "fail"}});
  ASSERT_EQ(probe.wait_exit(30s), 1);
  EXPECT_NE(probe.error_text().find("Failed to setup app: the tray menu could not be created\n"), std::string::npos);
  EXPECT_EQ(more_lines(probe), (std::vector<std::string>{"step logs", "step credential store", "step tray"}));
}

// The embedded interface under the program's own start-up and stand-ins:
// served from the app's own origin without a policy violation, guarded from
// its first load; its calls pass the window's grants and reach the dispatcher.
TEST(Startup, TheInterfaceLoadsAndItsCommandsReachTheDispatcher) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Child probe({kProbe}, {{"TARN_PROBE_PAGE", "1"}});
  const auto lines = lines_until(probe, "page", 90s);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().rfind("page ", 0), 0u) << ::testing::PrintToString(lines);
  const auto navigations = starting_with(lines, "navigation ");
  ASSERT_FALSE(navigations.empty());
  EXPECT_EQ(navigations.front(), "navigation mantle://localhost/index.html");
  const json report = json::parse(lines.back().substr(5));
  EXPECT_EQ(report["href"], "mantle://localhost/index.html");
  EXPECT_EQ(report["violations"], json::array());
  EXPECT_EQ(report["quit"], (json{{"rejected", "Command quit_app not allowed by ACL"}}));
  // Signed out, nothing started the core: the status of a core never started.
  EXPECT_EQ(report["status"],
            (json{{"ok",
                   {{"connected", false},
                    {"status", {{"state", "stopped"}, {"attempts", 0}, {"launch_error", nullptr}, {"stderr_tail", ""}}}}}}));
  // The launch's bootstrap call was answered: no account, so the sign-in phase.
  EXPECT_EQ(report["phase"], "sign-in");
  EXPECT_EQ(report["version"], "v" TARN_VERSION);
  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(20s), 0);
}

// Waits, a generous while, for `done`; false when it never held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The folders and files below `top` whose mode is not `folder_mode` (folders)
// or `file_mode` (files), as "path mode" lines.
std::vector<std::string> modes_other_than(const std::filesystem::path& top, unsigned folder_mode, unsigned file_mode) {
  std::vector<std::string> out;
  const auto look = [&](const std::filesystem::path& p) {
    const unsigned want = std::filesystem::is_directory(std::filesystem::symlink_status(p)) ? folder_mode : file_mode;
    const unsigned mode = testing::mode_of(p);
    if (mode != want) out.push_back(p.string() + " " + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                                    std::to_string(mode & 7));
  };
  look(top);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) look(entry.path());
  return out;
}

// A first start on a fresh home, as a user with the usual file-creation mask
// 002 (every user with a private group) or a strict 077 meets it, on a
// session bus with no Secret Service: the folders the program makes on the
// way to its data folder are this user's alone, the data folder is taken,
// both logs are written, and a credential is stored in the credentials file.
TEST(Startup, AFreshHomeUnderEitherMaskGetsItsLogsAndAStoredCredential) {
  namespace fs = std::filesystem;
  for (const mode_t mask : {mode_t{002}, mode_t{077}}) {
    const std::string label = mask == 002 ? "mask 002" : "mask 077";
    TempDir bus_dir;
    PrivateBus bus(testing::write_bus_config(bus_dir.path()));
    ASSERT_TRUE(bus.ok()) << label;
    TempDir home;
    const std::map<std::string, std::string> fresh = {{"HOME", home.path().string()},
                                                     {"XDG_DATA_HOME", ""},
                                                     {"XDG_CACHE_HOME", ""},
                                                     {"XDG_CONFIG_HOME", ""}};
    const fs::path share = home / ".local" / "share";
    const auto data_dir = [&]() -> std::optional<fs::path> {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(share, ec)) {
        if (entry.path().filename().string().rfind("Tarnagent-Dev-", 0) == 0) return entry.path();
      }
      return std::nullopt;
    };

    const mode_t old_mask = ::umask(mask);
    Child program({kProgram}, fresh);
    ::umask(old_mask);
    const bool logged = eventually([&] {
      const auto data = data_dir();
      return data && fs::exists(*data / "logs" / "app.log") && fs::exists(*data / "logs" / "app-events.log");
    });
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << label;
    const std::string said = program.error_text();
    ASSERT_TRUE(logged) << label << ": no logs were written; the program said: " << said << "; made:\n"
                        << ::testing::PrintToString(modes_other_than(home.path(), 0, 0));
    EXPECT_EQ(said.find("is not a folder of this user alone"), std::string::npos) << label << ": " << said;
    const fs::path data = *data_dir();
    EXPECT_EQ(testing::mode_of(home / ".local"), 0700u) << label;
    EXPECT_EQ(testing::mode_of(share), 0700u) << label;
    EXPECT_EQ(testing::mode_of(data), 0700u) << label;
    EXPECT_EQ(modes_other_than(data / "logs", 0700, 0600), std::vector<std::string>{}) << label;
    std::ifstream app_log(data / "logs" / "app.log");
    const std::string app_text((std::istreambuf_iterator<char>(app_log)), std::istreambuf_iterator<char>());
    EXPECT_NE(app_text.find("no Secret Service: credentials are kept in"), std::string::npos) << label << ": " << app_text;

    // An acceptance run in a folder the harness made beside it under the
    // same mask stores a signed-in session in the credentials file.
    const fs::path accepted = share / (std::string("tarnagent-acceptance-") + kNamespace);
    const mode_t harness_mask = ::umask(mask);
    fs::create_directory(accepted);
    std::ofstream(accepted / ".acceptance-namespace") << kNamespace;
    Child run({kProgram, "--acceptance=full"}, [&] {
      auto env = acceptance_env(accepted);
      env.insert(fresh.begin(), fresh.end());
      return env;
    }());
    ::umask(harness_mask);
    std::vector<std::string> lines;
    while (auto line = run.next_line(90s)) {
      lines.push_back(*line);
      if (line->find("full/seed-session") != std::string::npos) break;
    }
    run.signal(SIGTERM);
    run.wait_exit(30s);
    const auto seeded = starting_with(lines, "PASS full/seed-session");
    EXPECT_EQ(seeded.size(), 1u) << label << ": " << ::testing::PrintToString(lines) << run.error_text();
    EXPECT_EQ(testing::mode_of(accepted), 0700u) << label;
    EXPECT_TRUE(fs::exists(accepted / "credentials.json")) << label;
    EXPECT_EQ(testing::mode_of(accepted / "credentials.json"), 0600u) << label;
    EXPECT_EQ(modes_other_than(accepted / "logs", 0700, 0600), std::vector<std::string>{}) << label;
  }
}

// The program itself: it starts, owns the application's bus name, and ends
// when asked to.
TEST(Startup, TheProgramRunsUntilAskedToEnd) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Child program({kProgram});
  GDBusConnection* connection = testing::separate_connection(bus.address());
  ASSERT_NE(connection, nullptr);
  auto owned = [&] {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "com.tarnagent.desktop"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has == TRUE;
  };
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = owned();
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << "the program never owned its bus name";
  EXPECT_EQ(program.wait_exit(1s), std::nullopt);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0);
  g_object_unref(connection);
}

}  // namespace
}  // namespace tarn::app
