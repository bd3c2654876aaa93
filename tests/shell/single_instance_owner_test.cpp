// The single-instance hand-off on a bus that other accounts may join: a
// launch hands its command line (which may carry a sign-in link) only to a
// running instance of its own user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_support.hpp"

namespace tarn::testing {
namespace {

const std::string kProbe = TARN_SHELL_PROBE;
const std::string kImpostor = TARN_BUS_IMPOSTOR;
constexpr const char* kBusName = "com.tarnagent.OwnerCheck";

// A session bus that admits every account, listening in a folder they can reach.
std::filesystem::path open_bus_config(const TempDir& dir) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  return write_bus_config(dir.path(), true);
}

TEST(SingleInstanceOwner, NameOwnedByAnotherUserGetsNoHandOffAndTheLaunchRunsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another account needs root";
  TempDir dir;
  PrivateBus bus(open_bus_config(dir));
  ASSERT_TRUE(bus.ok());

  Child impostor({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kImpostor, kBusName});
  ASSERT_EQ(impostor.next_line(10s).value_or("(none)"), "owned") << impostor.error_text();

  const std::string link = "tarnagent://oauth/callback?code=one-time-code&state=1";
  Child launch({kProbe, "--single", std::string("--bus-name=") + kBusName, link});
  std::vector<std::string> lines;
  while (auto line = launch.next_line(10s)) {
    lines.push_back(*line);
    if (*line == "ready") break;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ready") << "the launch handed over instead of running as the first instance";

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait_exit(), 0);
  const std::string errors = launch.error_text();
  EXPECT_NE(errors.find("running without single instance: the running instance belongs to another user"),
            std::string::npos)
      << errors;

  impostor.signal(SIGTERM);
  EXPECT_EQ(impostor.wait_exit(), 0);
  while (auto line = impostor.next_line(1s)) {
    EXPECT_FALSE(line->starts_with("handoff")) << "the other account received: " << *line;
  }
}

}  // namespace
}  // namespace tarn::testing
