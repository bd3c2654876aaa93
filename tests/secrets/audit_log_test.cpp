// The audit writer: the exact file line, the event-log twin with its class
// and scrubbed detail, the INFO record that only other sinks see, the file's
// mode, and whole lines from many threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "secrets/audit_log.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn::testing::lines_of;
using tarn::testing::mode_of;
using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;
using Clock = std::chrono::system_clock;

// A fixed instant 1700000000 seconds after the epoch, which matches the ts= value in the expected
// file lines.
const Clock::time_point kNovember2023 = Clock::time_point(1700000000s);

// An AuditClock that always answers the given instant, so the ts of every file line is
// predictable.
AuditClock fixed(Clock::time_point at) {
  return [at] { return at; };
}

// The newest event-log line without its local time ("YYYY-mm-dd HH:MM:SS ").
std::string last_event() {
  // recent(1) gives at most one line, and an empty log gives an empty string. substr(20) skips the
  // 19-character local time and the space after it.
  const auto lines = logs::event_log().recent(1);
  return lines.empty() ? std::string() : lines.back().substr(20);
}

// A logs folder of the test's own, with the writer installed on a fake clock.
// Event-log lines stay in memory.
class AuditLog : public ::testing::Test {
 protected:
  // Forgetting the logs folders and giving the event log no path keep each test from writing to,
  // or reading, a folder set up by another test.
  AuditLog() {
    logs::testing::forget_logs_dirs();
    logs::event_log().set_path(std::nullopt);
    use_clock(kNovember2023);
  }
  // Undoes every process-wide setting the tests change: the audit sink, the log sink, the level
  // (back to info) and the recorded folders.
  ~AuditLog() override {
    set_audit_sink(nullptr);
    log::set_sink(nullptr);
    log::set_max_level(log::Level::info);
    logs::testing::forget_logs_dirs();
  }

  // Each call installs a new writer, and the audit sink is process-wide, so later
  // record_audit_event calls use this clock.
  void use_clock(Clock::time_point at) { set_audit_sink(std::make_shared<AuditLogWriter>(fixed(at))); }
  void record_folder() {
    fs::create_directories(logs_);
    logs::record_logs_dir(logs_);
  }

  TempDir tmp_;
  fs::path logs_ = tmp_ / "logs";
  fs::path file_ = logs_ / "audit.log";
};

// The file line is "ts=<whole seconds> action detail" with the raw detail and a newline. The space
// stays even when the detail is empty, part of a second is dropped, and a time before the epoch is
// written as 0. The event-log twin drops ts and starts with a class ("auth" for signin, "key" for
// the other rows). It also omits an empty detail and scrubs an email address and a long hex token.
TEST_F(AuditLog, WritesTheExactLineAndItsEventLogTwin) {
  struct Row {
    const char* name;
    Clock::time_point clock;
    std::string action;
    std::string detail;
    std::string file_line;
    std::string event;
  };
  const std::string email_and_token = "owner a.b@example.com key 0123456789abcdef0123456789abcdef01234567";
  const Row rows[] = {
      {"scope detail", kNovember2023, "config_saved", "llm", "ts=1700000000 config_saved llm\n",
       "key config_saved llm"},
      {"empty detail", kNovember2023, "rehydrated", "", "ts=1700000000 rehydrated \n", "key rehydrated"},
      {"clock before the epoch", Clock::time_point(-5s), "key_paused", "llm/LLM_MODEL",
       "ts=0 key_paused llm/LLM_MODEL\n", "key key_paused llm/LLM_MODEL"},
      {"part of a second", kNovember2023 + 999ms, "key_resumed", "voice/VOICE_GEMINI_API_KEY",
       "ts=1700000000 key_resumed voice/VOICE_GEMINI_API_KEY\n", "key key_resumed voice/VOICE_GEMINI_API_KEY"},
      {"auth class", kNovember2023, "signin", "google", "ts=1700000000 signin google\n", "auth signin google"},
      {"raw in the file, scrubbed in the event log", kNovember2023, "rehydrate_failed", email_and_token,
       "ts=1700000000 rehydrate_failed " + email_and_token + "\n",
       "key rehydrate_failed owner \u00ABemail\u00BB key \u00ABredacted\u00BB"},
  };
  record_folder();
  for (const Row& row : rows) {
    // The file is removed before each row, so read_text sees only that row's line.
    fs::remove(file_);
    use_clock(row.clock);
    record_audit_event(row.action, row.detail);
    EXPECT_EQ(read_text(file_), row.file_line) << row.name;
    EXPECT_EQ(last_event(), row.event) << row.name;
  }
}

// Until a logs folder is recorded the writer creates none, yet the event log still holds the
// action. Once the folder is recorded, the next line reaches the file.
TEST_F(AuditLog, BeforeTheLogsFolderIsRecordedOnlyTheEventLogsMemoryHasTheAction) {
  record_audit_event("config_saved", "gateway");
  EXPECT_EQ(last_event(), "key config_saved gateway");
  EXPECT_FALSE(fs::exists(logs_));

  record_folder();
  record_audit_event("config_saved", "voice");
  EXPECT_EQ(lines_of(file_), std::vector<std::string>{"ts=1700000000 config_saved voice"});
}

// A file the writer creates gets mode 0600. A file already there keeps its mode of 0644 and is
// appended to, not truncated.
TEST_F(AuditLog, ANewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  record_folder();
  record_audit_event("config_saved", "llm");
  EXPECT_EQ(mode_of(file_), 0600u);

  fs::remove(file_);
  write_text(file_, "ts=1 earlier line\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  record_audit_event("config_saved", "llm");
  EXPECT_EQ(mode_of(file_), 0644u);
  EXPECT_EQ(read_text(file_), "ts=1 earlier line\nts=1700000000 config_saved llm\n");
}

// What the file half does when the logs folder is not as recorded. None of
// these reaches the caller, and the event log keeps the action every time.
TEST_F(AuditLog, AFileThatCannotBeWrittenLosesOnlyItsLine) {
  // A logs folder removed after start-up is made again, for this user alone.
  logs::record_logs_dir(logs_);
  record_audit_event("plugin_key_set", "indianapi");
  EXPECT_EQ(read_text(file_), "ts=1700000000 plugin_key_set indianapi\n");
  // The folder made again is private to this user, with mode 0700.
  EXPECT_EQ(mode_of(logs_), 0700u);

  struct Row {
    const char* name;
    std::function<void()> arrange;
  };
  const fs::path elsewhere = tmp_ / "elsewhere.txt";
  // Each row blocks the file path in a different way. In every row only the event-log line is
  // kept, no regular file appears at audit.log, and the link's target keeps its text.
  const Row rows[] = {
      {"a file where the logs folder should be", [&] { write_text(logs_, "not a folder"); }},
      {"a folder where audit.log should be", [&] { fs::create_directories(file_); }},
      {"a link where audit.log should be",
       [&] {
         fs::create_directories(logs_);
         fs::create_symlink(elsewhere, file_);
       }},
  };
  for (const Row& row : rows) {
    // remove_all clears the previous row's arrangement, and the link target is rewritten each
    // time, so any write through the link would show.
    fs::remove_all(logs_);
    write_text(elsewhere, "untouched\n");
    row.arrange();
    record_audit_event("plugin_key_delete", "genka");
    EXPECT_EQ(last_event(), "key plugin_key_delete genka") << row.name;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file_))) << row.name;
    EXPECT_EQ(read_text(elsewhere), "untouched\n") << row.name;
  }
}

TEST_F(AuditLog, TheInfoRecordReachesOtherSinksButNeverTheProcessLog) {
  struct Seen {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  record_folder();
  logs::record_app_log_dir(logs_);
  log::set_sink([&](const log::Record& r) {
    {
      std::lock_guard lock(mutex);
      seen.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    logs::AppLogger::log(r);  // the process log as the program installs it
  });

  record_audit_event("config_saved", "llm");
  log::info("secrets::test", "an ordinary record");
  // Two records: the audit event's record first, then the ordinary one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, log::Level::info);
  EXPECT_EQ(seen[0].target, "tarnagent_audit");
  EXPECT_EQ(seen[0].message, "config_saved llm");
  const auto app_log = lines_of(logs_ / "app.log");
  ASSERT_EQ(app_log.size(), 1u) << "the ordinary record shows the process log is written";
  EXPECT_THAT(app_log[0], ::testing::EndsWith("INFO [secrets::test] an ordinary record"));

  // With the facade below INFO there is no record, but the file line still comes.
  seen.clear();
  log::set_max_level(log::Level::warn);
  record_audit_event("config_saved", "voice");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(lines_of(file_).back(), "ts=1700000000 config_saved voice");
}

// Eight threads write 500 lines each, 4000 in all. Each line carries its thread, its index and 200
// copies of a letter unique to that thread, so an interleaved write breaks the pattern or the
// letter check.
TEST_F(AuditLog, ManyThreadsLeaveEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  record_folder();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // A long detail makes a torn write visible.
      const std::string padding(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        record_audit_event("config_saved", std::to_string(t) + ":" + std::to_string(i) + ":" + padding);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // The digits 0-7 and letters a-h match exactly the eight threads.
  const std::regex whole(R"(ts=1700000000 config_saved ([0-7]):([0-9]+):([a-h]{200}))");
  std::set<std::pair<int, int>> seen;
  const auto lines = lines_of(file_);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn line: " << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + t))) << line.substr(0, 40);
    // Every (thread, index) pair must appear once, which together with the count check shows that
    // no line was lost or duplicated.
    EXPECT_TRUE(seen.emplace(t, std::stoi(m[2])).second) << "repeated: " << line.substr(0, 40);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarn::secrets
