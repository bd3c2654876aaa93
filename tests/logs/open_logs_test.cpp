// The setup hook's logging step, against a data directory of the test's own.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace tarn::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using tarn::testing::lines_of;
using tarn::testing::mode_of;
using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;

TEST(OpenLogs, LaunchLineComesFirstAndNothingEarlierIsWritten) {
  testing::forget_logs_dirs();
  TempDir tmp;
  const fs::path data = tmp / "data" / "Tarnagent";
  const fs::path logs = data / "logs";
  write_text(logs / "app-events.log", "2020-01-01 00:00:00 core app.launch tarnagent 0.0.1 · linux x86_64\n"
                                      "2020-01-01 00:00:01 core ready\n");
  fs::permissions(logs, fs::perms(0755));

  // The process's event log may hold the lines of earlier cases.
  const std::size_t earlier = event_log().recent().size();
  log::set_max_level(log::Level::info);
  log::info("core", "before setup");
  append_event_log("core", "before setup");

  open_logs(data);
  log::info("core", "after setup");
  log::info(kAuditTarget, "audit only");
  append_event_log("core", "ready");

  EXPECT_EQ(mode_of(logs), 0700u);
  ASSERT_NE(recorded_logs_dir(), nullptr);
  EXPECT_EQ(*recorded_logs_dir(), logs);
  EXPECT_EQ(log::max_level(), log::Level::info);

  const auto events = lines_of(logs / "app-events.log");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[2], EndsWith(" core app.launch tarnagent 0.2.18 \u00B7 linux x86_64"));
  EXPECT_THAT(events[3], EndsWith(" core ready"));
  const auto recent = event_log().recent();
  ASSERT_GE(recent.size(), earlier);
  EXPECT_THAT(std::vector<std::string>(recent.begin() + static_cast<std::ptrdiff_t>(earlier), recent.end()),
              ::testing::ElementsAre(EndsWith(" core before setup"),
                                     EndsWith(" core app.launch tarnagent 0.2.18 \u00B7 linux x86_64"),
                                     EndsWith(" core ready")));

  const auto app = lines_of(logs / "app.log");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_THAT(app[0], EndsWith(" INFO [core] after setup"));
  EXPECT_EQ(mode_of(logs / "app.log"), 0600u);
}

TEST(OpenLogs, NewFilesAreCreatedPrivate) {
  testing::forget_logs_dirs();
  TempDir tmp;
  const fs::path logs = tmp / "fresh" / "logs";
  open_logs(tmp / "fresh");
  log::warn("core", "x");
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "app-events.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "app.log"), 0600u);
}

TEST(OpenLogs, GlibOutputIsRoutedAndScrubbedOnceTheLogsAreOpen) {
  testing::forget_logs_dirs();
  TempDir tmp;
  const fs::path logs = tmp / "d" / "logs";
  g_log("TarnTest", G_LOG_LEVEL_WARNING, "before: token %s", "early-secret");
  open_logs(tmp / "d");
  g_log("TarnTest", G_LOG_LEVEL_WARNING, "after: token %s", "late-secret");
  g_log("TarnTest", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("TarnTest", G_LOG_LEVEL_DEBUG, "a debug line");
  g_log_structured("TarnTest", G_LOG_LEVEL_CRITICAL, "MESSAGE", "critical with me@x.io");

  const std::string app = read_text(logs / "app.log");
  EXPECT_THAT(app, ::testing::Not(HasSubstr("early-secret")));
  EXPECT_THAT(app, ::testing::Not(HasSubstr("late-secret")));
  EXPECT_THAT(app, ::testing::Not(HasSubstr("debug")));
  EXPECT_THAT(lines_of(logs / "app.log"),
              ::testing::ElementsAre(EndsWith(" WARN [TarnTest] after: token [redacted]"), EndsWith(" INFO [TarnTest] a message"),
                                     EndsWith(" ERROR [TarnTest] critical with [email]")));
}

}  // namespace
}  // namespace tarn::logs
