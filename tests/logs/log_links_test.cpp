// Links and foreign folders planted in the data folder: the logs never write
// through them, start-up goes on, and the folders the logs make are private.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace tarn::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using tarn::testing::lines_of;
using tarn::testing::mode_of;
using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;

constexpr std::string_view kTargetText = "a file the logs must not touch\n";

// Opens the logs of `data` as start-up does, then logs one record and one event.
void start_and_log(const fs::path& data) {
  testing::forget_logs_dirs();
  open_logs(data);
  log::warn("core", "after setup");
  append_event_log("core", "ready");
}

struct LinkRow {
  const char* name;
  const char* planted;  // in the logs folder
  bool dangling;        // the link leads nowhere yet
};

void PrintTo(const LinkRow& row, std::ostream* out) { *out << row.name; }

const LinkRow kLinkRows[] = {
    {"EventLogToAFile", "app-events.log", false},
    {"EventLogToNowhere", "app-events.log", true},
    {"ProcessLogToAFile", "app.log", false},
    {"ProcessLogToNowhere", "app.log", true},
};

class PlantedLink : public ::testing::TestWithParam<LinkRow> {
 protected:
  ~PlantedLink() override {
    log::set_sink(nullptr);
    testing::forget_logs_dirs();
  }
};

TEST_P(PlantedLink, IsNeverWrittenThroughAndTheOtherLogStillWorks) {
  const LinkRow& row = GetParam();
  TempDir tmp;
  const fs::path data = tmp / "data" / "Tarnagent";
  const fs::path logs = data / "logs";
  fs::create_directories(logs);
  const fs::path target = tmp / "target.txt";
  if (!row.dangling) write_text(target, std::string(kTargetText));
  fs::create_symlink(target, logs / row.planted);

  start_and_log(data);

  if (row.dangling) {
    EXPECT_FALSE(fs::exists(target)) << row.name << ": a file was made where the link leads";
  } else {
    EXPECT_EQ(read_text(target), kTargetText) << row.name;
  }
  EXPECT_TRUE(fs::is_symlink(logs / row.planted)) << row.name;
  const bool event_log_planted = std::string_view(row.planted) == "app-events.log";
  if (event_log_planted) {
    EXPECT_THAT(lines_of(logs / "app.log"), ::testing::ElementsAre(EndsWith(" WARN [core] after setup"))) << row.name;
  } else {
    EXPECT_THAT(lines_of(logs / "app-events.log"), ::testing::Contains(EndsWith(" core ready"))) << row.name;
  }
  // The memory half of the event log keeps every event.
  EXPECT_THAT(event_log().recent(2), ::testing::ElementsAre(::testing::HasSubstr(" core app.launch "),
                                                            EndsWith(" core ready")))
      << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedLink, ::testing::ValuesIn(kLinkRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogFolders, LogsFolderThatIsALinkIsNotUsed) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directory_symlink(elsewhere, data / "logs");

  start_and_log(data);

  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the logs were written into the folder the link leads to";
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  testing::forget_logs_dirs();
}

TEST(LogFolders, FreshDataAndLogsFoldersAreThisUsersAlone) {
  TempDir tmp;
  const fs::path data = tmp / "share" / "Tarnagent";
  start_and_log(data);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(lines_of(data / "logs" / "app.log").size(), 1u);
  testing::forget_logs_dirs();
}

TEST(LogFolders, DataFolderOfAnotherUserIsNotWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);

  start_and_log(data);

  EXPECT_TRUE(fs::is_empty(data)) << "the logs were made in a folder of another user";
  testing::forget_logs_dirs();
}

}  // namespace
}  // namespace tarn::logs
