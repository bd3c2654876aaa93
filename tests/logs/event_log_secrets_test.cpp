// What the logs keep on disk: no secret of any spelling in the event log
// file, and our own warning about the credentials file read whole in both
// logs, though it names the Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "support/secret_rows.hpp"
#include "support/temp_env.hpp"

namespace tarn::logs {
namespace {

namespace fs = std::filesystem;
using tarn::testing::read_text;
using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;

TEST(EventLogSecurity, NoSecretOfAnySpellingReachesTheFile) {
  TempDir tmp;
  const fs::path file = tmp / "logs" / "app-events.log";
  for (const auto& row : tarn::testing::secret_rows()) {
    EventLog events;
    fs::remove(file);
    events.set_path(file);
    events.append("ui", "error", row.text);
    const std::string written = read_text(file);
    ASSERT_FALSE(written.empty()) << row.name;
    EXPECT_EQ(written.find(row.secret), std::string::npos) << row.name << ": " << written;
    EXPECT_EQ(events.recent().back() + "\n", written) << row.name;
  }
}

// The warning comes from the vault's real start-up choice, with the data
// folder in the home folder, so both logs show it with "~" for the home.
TEST(EventLogSecurity, TheCredentialsFileWarningReadsWholeInBothLogs) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", tmp.path().string());
  const fs::path logs_dir = tmp / "logs";
  fs::create_directories(logs_dir);
  testing::forget_logs_dirs();
  record_app_log_dir(logs_dir);

  const std::string warning =
      tarn::testing::credentials_file_warning(tmp / "data", tmp / "scratch", [](const log::Record& record) {
        if (AppLogger::enabled(record.level, record.target)) AppLogger::log(record);
      });
  testing::forget_logs_dirs();
  const std::string data_dir = (tmp / "data").string();
  ASSERT_THAT(warning, ::testing::HasSubstr(" Secret Service")) << "the sentence this test guards";
  ASSERT_THAT(warning, ::testing::HasSubstr(data_dir));
  std::string expected = warning;
  expected.replace(expected.find(tmp.path().string()), tmp.path().string().size(), "~");

  const std::string app_log = read_text(logs_dir / "app.log");
  EXPECT_THAT(app_log, ::testing::EndsWith("] " + expected + "\n")) << app_log;

  EventLog events;
  events.set_path(logs_dir / "app-events.log");
  events.append("core", "vault", warning);
  EXPECT_THAT(read_text(logs_dir / "app-events.log"), ::testing::EndsWith(" core vault " + expected + "\n"));
}

}  // namespace
}  // namespace tarn::logs
