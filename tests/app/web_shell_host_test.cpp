// The interface shell under the real start-up: the probe host with the
// program's own stand-ins and the embedded build, on a private session bus,
// with private data and cache folders that two launches share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::PrivateBus;
using testing::TempDir;

// The page's report of one launch, or an error text naming what was seen.
json launch_and_report(const TempDir& home, std::map<std::string, std::string> env) {
  env["TARN_PROBE_PAGE"] = "1";
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
  Child probe({TARN_HOST_PROBE}, env);
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  json report;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = probe.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->rfind("page ", 0) == 0) {
      report = json::parse(line->substr(5));
      break;
    }
    seen.push_back(*line);
  }
  probe.signal(SIGTERM);
  const auto status = probe.wait_exit(20s);
  if (report.is_null()) return json{{"error", "no page report"}, {"lines", seen}, {"stderr", probe.error_text()}};
  report["exit"] = status ? json(*status) : json(nullptr);
  return report;
}

TEST(WebShellHost, TheLaunchReachesSignInAndAStoredZoomSurvivesARelaunch) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const TempDir home;

  const json first = launch_and_report(home, {{"TARN_PROBE_ZOOM", "1.3"}});
  ASSERT_FALSE(first.contains("error")) << first.dump(2);
  EXPECT_EQ(first["href"], "mantle://localhost/index.html");
  // The real bootstrap answered (no account), so the launch ends on sign-in.
  EXPECT_EQ(first["phase"], "sign-in") << first.dump(2);
  EXPECT_EQ(first["startupFailed"], false) << first.dump(2);
  EXPECT_EQ(first["version"], "v" TARN_VERSION);
  // The automatic update check fails (no updater yet) and stays hidden.
  EXPECT_EQ(first["notice"], false);
  EXPECT_EQ(first["lazy"], 2) << "the credits chunk loads on demand";
  EXPECT_EQ(first["quit"], (json{{"rejected", "Command quit_app not allowed by ACL"}}));
  EXPECT_EQ(first["zoom"], "1");
  EXPECT_EQ(first["violations"], json::array());
  EXPECT_EQ(first["exit"], 0);

  const json second = launch_and_report(home, {});
  ASSERT_FALSE(second.contains("error")) << second.dump(2);
  EXPECT_EQ(second["zoom"], "1.3") << "the zoom stored in the first run";
  EXPECT_EQ(second["phase"], "sign-in");
  EXPECT_EQ(second["violations"], json::array());
  EXPECT_EQ(second["exit"], 0);
}

}  // namespace
}  // namespace tarn::app
