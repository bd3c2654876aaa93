// The program's start-up installs the audit writer: the probe host runs the
// real start-up with the program's own logs step; an action audited after
// the setup hook reaches <logs>/audit.log, and one audited before the hook
// (from the context builder) reaches neither file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shell/desktop_support.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using testing::Child;
using testing::lines_of;
using testing::mode_of;
using testing::PrivateBus;

constexpr const char* kProbe = TARN_HOST_PROBE;

TEST(AuditStartup, AnActionAfterTheSetupHookReachesTheAuditFile) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Child probe({kProbe}, {{"TARN_PROBE_AUDIT", "1"}});
  std::vector<std::string> lines;
  std::optional<std::filesystem::path> logs_dir;
  while (auto line = probe.next_line(60s)) {
    lines.push_back(*line);
    if (line->rfind("audited ", 0) == 0) logs_dir = line->substr(8);
    if (*line == "ready") break;
  }
  ASSERT_TRUE(logs_dir) << ::testing::PrintToString(lines);
  ASSERT_NE(*logs_dir, "none") << "the logs step recorded no folder";

  const auto audit = lines_of(*logs_dir / "audit.log");
  ASSERT_EQ(audit.size(), 1u) << ::testing::PrintToString(audit);
  EXPECT_TRUE(std::regex_match(audit[0], std::regex("ts=[1-9][0-9]{9} probe_audit after-setup"))) << audit[0];
  EXPECT_EQ(mode_of(*logs_dir / "audit.log"), 0600u);

  // The event log's file starts with the launch line; the action before the
  // hook stayed in memory.
  const auto events = lines_of(*logs_dir / "app-events.log");
  EXPECT_THAT(events, ::testing::Contains(::testing::EndsWith(" key probe_audit after-setup")));
  EXPECT_THAT(events, ::testing::Not(::testing::Contains(::testing::HasSubstr("before-setup"))));

  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(20s), 0);
}

}  // namespace
}  // namespace tarn::app
