// The process log and the event log on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace tarn::logs {
namespace {

namespace fs = std::filesystem;
using tarn::testing::lines_of;
using tarn::testing::mode_of;
using tarn::testing::read_text;
using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// A logs folder of the test's own, recorded for the process log.
class ProcessLog : public ::testing::Test {
 protected:
  // Clears the recorded folders before and after each test, because each folder cell keeps only
  // the first path it is given (see EachFolderCellIsSetOnce), so a folder recorded by an earlier
  // test would otherwise still be in force.
  ProcessLog() {
    testing::forget_logs_dirs();
    fs::create_directories(logs_);
  }
  ~ProcessLog() override {
    // Puts back the default sink and the info level, so no later test inherits this test's logger
    // or the trace level set in WritesInfoAndAboveOutsideTheAuditTarget.
    log::set_sink(nullptr);
    log::set_max_level(log::Level::info);
    testing::forget_logs_dirs();
  }

  // tmp_ must stay declared first: logs_ and file_ are built from it in declaration order.
  TempDir tmp_;
  fs::path logs_ = tmp_ / "logs";
  fs::path file_ = logs_ / "app.log";
};

// The logger is installed before any folder is recorded. The "before" record is dropped rather
// than held, so the file ends with only "after".
TEST_F(ProcessLog, RecordsBeforeTheFolderIsRecordedLeaveNoTrace) {
  install_app_logger();
  log::error("core", "before");
  EXPECT_FALSE(fs::exists(file_));
  record_app_log_dir(logs_);
  log::error("core", "after");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  // The stamp must be ts= followed by ten digits with no leading zero, then the level, the
  // bracketed target and the message.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ts=[1-9][0-9]{9} ERROR \[core\] after)"))) << lines[0];
  // A file the logger creates itself gets mode 0600.
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(ProcessLog, WritesInfoAndAboveOutsideTheAuditTarget) {
  record_app_log_dir(logs_);
  install_app_logger();
  // With the facade open to trace, any filtering seen here comes from AppLogger::enabled alone.
  log::set_max_level(log::Level::trace);  // the facade admits everything; the logger does not
  struct Case {
    log::Level level;
    std::string target;
    bool written;
  };
  // Only the exact target tarnagent_audit is kept out. "tarnagent_audit2" and "tarnagent_audi" are
  // written, so the check is not a prefix match.
  const Case cases[] = {
      {log::Level::error, "a", true},          {log::Level::warn, "b", true},
      {log::Level::info, "c", true},           {log::Level::debug, "d", false},
      {log::Level::trace, "e", false},         {log::Level::error, "tarnagent_audit", false},
      {log::Level::info, "tarnagent_audit", false}, {log::Level::info, "tarnagent_audit2", true},
      {log::Level::info, "tarnagent_audi", true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // enabled must agree with what actually reaches the file for each case.
    EXPECT_EQ(AppLogger::enabled(c.level, c.target), c.written) << c.target;
    log::write(c.level, c.target, "m");
    if (c.written) expected.push_back(std::string(log::level_name(c.level)) + " [" + c.target + "] m");
  }
  std::vector<std::string> seen;
  // Drops the stamp up to the first space and compares the rest in order, so a record is neither
  // missing, extra nor out of place.
  for (const auto& line : lines_of(file_)) seen.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(seen, expected);
}

// The file already exists with a line and mode 0640. The logger must append, not truncate, and
// leave the mode alone.
TEST_F(ProcessLog, MessagesAreScrubbedAndTheFileKeepsItsMode) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  write_text(file_, "old line\n");
  fs::permissions(file_, fs::perms(0640));
  record_app_log_dir(logs_);
  install_app_logger();
  log::info("auth", "token abc from /home/u/x see https://a.example/?k=v");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  // The word after "token" becomes [redacted], the HOME prefix becomes ~, and the whole URL
  // becomes [url].
  EXPECT_THAT(lines[1], ::testing::EndsWith(" INFO [auth] token [redacted] from ~/x see [url]"));
  EXPECT_EQ(mode_of(file_), 0640u);
}

// A plain file sits where the folder should be, so opening app.log fails. "lost" is not queued for
// later; once the folder exists, the next record opens the file again.
TEST_F(ProcessLog, AFailedOpenIsRetriedAtTheNextRecord) {
  fs::remove(logs_);
  write_text(logs_, "a file where the folder should be");
  record_app_log_dir(logs_);
  install_app_logger();
  log::info("core", "lost");
  fs::remove(logs_);
  fs::create_directories(logs_);
  log::info("core", "kept");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("INFO [core] kept"));
}

TEST_F(ProcessLog, ConcurrentWritersLoseNoLine) {
  record_app_log_dir(logs_);
  install_app_logger();
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // 8 threads × 400 records gives 3200 distinct messages.
      for (int i = 0; i < kEach; ++i) log::info("worker", "thread " + std::to_string(t) + " record " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& line : lines_of(file_)) {
    const auto at = line.find(" INFO [worker] thread ");
    // A line torn by interleaving would lack this marker and fail here.
    ASSERT_NE(at, std::string::npos) << line;
    seen.insert(line.substr(at));
  }
  // Only a set of exactly 3200 proves every message reached the file whole.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ProcessLog, EachFolderCellIsSetOnce) {
  // The second call in each pair is ignored. The first path stays recorded, and "elsewhere" is
  // never created.
  record_logs_dir(tmp_ / "first");
  record_logs_dir(tmp_ / "second");
  ASSERT_NE(recorded_logs_dir(), nullptr);
  EXPECT_EQ(*recorded_logs_dir(), tmp_ / "first");

  record_app_log_dir(logs_);
  record_app_log_dir(tmp_ / "elsewhere");
  install_app_logger();
  log::info("core", "x");
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
}

// ---- The event log ---------------------------------------------------------

class EventLogFile : public ::testing::Test {
 protected:
  TempDir tmp_;
  // The logs folder is not made in advance; the tests check when the log creates it.
  fs::path file_ = tmp_ / "logs" / "app-events.log";
  fs::path rotated_ = tmp_ / "logs" / "app-events.log.1";
  // log_ starts with no path, so appends stay in memory until set_path or open_late.
  EventLog log_;
};

// Date, time and one space make 20 characters, which is why the tests cut lines with substr(20).
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

TEST_F(EventLogFile, LinesHaveTimeCategoryEventAndScrubbedDetail) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  log_.set_path(file_);
  log_.append("core", "ready");
  // An empty detail adds no trailing space: the line reads "core status".
  log_.append("core", "status", "");
  log_.append("key", "set", "open /home/u/a.txt failed");
  // In the expected result, the middle line that looks like a log record is dropped, a word is
  // masked as «sym» and the address as «email». The kept newline stays inside one entry.
  log_.append("ui", "error", "line one RELIANCE\n12:00 INFO tarnagent.tools call\nline two me@x.io");
  const auto recent = log_.recent();
  ASSERT_EQ(recent.size(), 4u);
  for (const auto& line : recent) EXPECT_TRUE(std::regex_search(line, kStamp, std::regex_constants::match_continuous)) << line;
  EXPECT_EQ(recent[0].substr(20), "core ready");
  EXPECT_EQ(recent[1].substr(20), "core status");
  EXPECT_EQ(recent[2].substr(20), "key set open ~/a.txt failed");
  EXPECT_EQ(recent[3].substr(20), "ui error line one «sym»\nline two «email»");
  std::string file_text;
  for (const auto& line : recent) file_text += line + "\n";
  // The file holds exactly the in-memory lines, each ending in a newline.
  EXPECT_EQ(read_text(file_), file_text);
  EXPECT_EQ(mode_of(file_), 0600u);
}

// set_path does not flush earlier lines: "early" is in memory only, and no folder is created
// before a path exists.
TEST_F(EventLogFile, EventsBeforeThePathStayInMemory) {
  log_.append("core", "early");
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
  log_.set_path(file_);
  log_.append("core", "late");
  EXPECT_EQ(log_.recent().size(), 2u);
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" core late"));
}

TEST_F(EventLogFile, MemoryKeepsTheNewest500) {
  // 501 appends into a 500-line memory push out e0.
  for (int i = 0; i < 501; ++i) log_.append("ui", "e" + std::to_string(i));
  const auto all = log_.recent(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_THAT(all.front(), ::testing::EndsWith(" ui e1"));
  EXPECT_THAT(all.back(), ::testing::EndsWith(" ui e500"));
  // recent(200) returns the newest 200, that is e301 through e500. recent(1000) is capped at the
  // 500 held.
  const auto newest = log_.recent(200);
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_THAT(newest.front(), ::testing::EndsWith(" ui e301"));
}

// Lines appended while the folder was refused are kept for a late opening,
// the newest kMaxLines of them: older ones reach no file. A line appended
// after the opening follows them.
TEST_F(EventLogFile, ALateOpeningWritesTheNewestKeptLinesOnceInOrder) {
  constexpr int kDropped = 7;
  // kMaxLines + 7 appends leave e0 through e6 out of the kept lines.
  constexpr int kAppended = static_cast<int>(EventLog::kMaxLines) + kDropped;
  for (int i = 0; i < kAppended; ++i) log_.append("ui", "e" + std::to_string(i));
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
  log_.open_late(file_);
  log_.append("core", "after");
  std::vector<std::string> expected;
  for (int i = kDropped; i < kAppended; ++i) expected.push_back("ui e" + std::to_string(i));
  expected.push_back("core after");
  std::vector<std::string> written;
  for (const auto& line : lines_of(file_)) written.push_back(line.substr(20));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(mode_of(file_), 0600u);
}

// Refused at start-up, the setup hook sets no path and writes the launch
// line: however many events follow before the folder is mended, the late
// opening writes the launch line first, then the newest of the rest.
TEST_F(EventLogFile, ALateOpeningKeepsTheRunsLaunchLineFirst) {
  // With 20 extra events, the file gets the launch line plus the newest kMaxLines − 1 events. The
  // oldest written event is e21, which is kAppended − (kMaxLines − 1).
  constexpr int kAppended = static_cast<int>(EventLog::kMaxLines) + 20;
  // This copies the start-up path where the setup hook, refused its folder, sets no path.
  log_.set_path(std::nullopt);
  log_.append("core", "app.launch", "tarnagent test");
  for (int i = 0; i < kAppended; ++i) log_.append("ui", "e" + std::to_string(i));
  log_.open_late(file_);
  std::vector<std::string> written;
  for (const auto& line : lines_of(file_)) written.push_back(line.substr(20));
  ASSERT_EQ(written.size(), EventLog::kMaxLines);
  EXPECT_EQ(written.front(), "core app.launch tarnagent test");
  EXPECT_EQ(written[1], "ui e" + std::to_string(kAppended - static_cast<int>(EventLog::kMaxLines) + 1));
  EXPECT_EQ(written.back(), "ui e" + std::to_string(kAppended - 1));
}

// At exactly 512000 bytes the file is appended to and the rotated file is untouched. At 512001
// bytes the file replaces app-events.log.1, dropping "older", and a fresh 0600 file takes the new
// line.
TEST_F(EventLogFile, MovesTheFileAsideOnlyAbove512000Bytes) {
  log_.set_path(file_);
  write_text(file_, std::string(512'000, 'a'));
  write_text(rotated_, "older");
  log_.append("core", "one");
  EXPECT_EQ(fs::file_size(file_), 512'000u + 29u);  // appended: "YYYY-MM-DD HH:MM:SS core one\n"
  EXPECT_EQ(read_text(rotated_), "older");

  write_text(file_, std::string(512'001, 'b'));
  log_.append("core", "two");
  EXPECT_EQ(read_text(rotated_), std::string(512'001, 'b'));
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" core two"));
  EXPECT_EQ(mode_of(file_), 0600u);
}

// 6 × 150 = 900 lines must all reach the file distinct, while memory still holds only the newest
// 500.
TEST_F(EventLogFile, ConcurrentAppendsLoseNoLine) {
  log_.set_path(file_);
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) log_.append("ui", "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& line : lines_of(file_)) seen.insert(line.substr(20));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(log_.recent().size(), 500u);
}

}  // namespace
}  // namespace tarn::logs
