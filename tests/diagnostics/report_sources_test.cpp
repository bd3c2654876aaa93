/*
 * Tests read_core_log_tail and env_file_fact against real files in a temporary folder. The log
 * reader is checked for how it cuts a large file's tail at its first line feed. It is also checked
 * for how it splits, filters and scrubs lines, keeps only the last 200, and answers for a missing
 * path or a folder. The .env fact is checked for how it words each permission mode, a missing file
 * and a dangling link.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "diagnostics/report.hpp"
#include "support/temp_env.hpp"

namespace tarn::diagnostics {
namespace {

using tarn::testing::TempDir;
using tarn::testing::write_text;

TEST(CoreLogTail, ALargeFileGivesOnlyLinesAfterTheFirstFeedOfItsTail) {
  TempDir dir;
  // 600,000 bytes of 100-byte lines; the tail starts at byte 88,000, the
  // start of line 880, which still counts as the partial first line.
  std::string content;
  for (int i = 0; content.size() < 600'000; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "line %06d %087d\n", i, 0);
    content += line;
  }
  ASSERT_EQ(content.size(), 600'000u);
  write_text(dir / "tarnagent.log", content);
  const auto lines = read_core_log_tail(dir / "tarnagent.log", std::nullopt);
  // The lines after the first feed in the tail run from 881 to 5999. Only the last 200 of them,
  // 5800 to 5999, are kept.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back().substr(0, 11), "line 005999");
  EXPECT_EQ(lines.front().substr(0, 11), "line 005800");

  // A tail that starts mid-line: that line goes, the next stays.
  std::string big(500'050, 'y');
  big += "\ncut here\nkept 1\nkept 2\n";
  // The 20,000 'z' bytes push the file past the size at which only a tail is read. The read then
  // begins inside the run of 'z' and 'y' bytes, and everything up to the first feed is dropped.
  write_text(dir / "cut.log", std::string(20'000, 'z') + big);
  const auto cut = read_core_log_tail(dir / "cut.log", std::nullopt);
  EXPECT_EQ(cut, (std::vector<std::string>{"cut here", "kept 1", "kept 2"}));

  // No feed at all in the tail of a large file: nothing.
  write_text(dir / "nofeed.log", std::string(600'000, 'q'));
  EXPECT_TRUE(read_core_log_tail(dir / "nofeed.log", std::nullopt).empty());
}

TEST(CoreLogTail, PiecesLinesAndScrubbing) {
  struct Row {
    std::string name;
    std::string content;
    std::vector<std::string> expected;
  };
  // When the whole file is read, the first line is kept and needs no trailing feed, as "b" shows.
  // Only zero-length pieces are skipped; a lone "\r" or spaces stay as lines.
  const std::vector<Row> rows = {
      {"empty pieces skipped, a bare CR counts", "a\n\n\r\n  \nb", {"a", "\r", "  ", "b"}},
      {"tool and browser loggers dropped",
       "1 INFO tarnagent.tools ran x\n2 INFO tarnagent.browser went y\n3 INFO tarnagent.server ok\n",
       {"3 INFO tarnagent.server ok"}},
      {"home folder and links scrubbed", "opened /home/ada/x via https://a.example/p\n", {"opened ~/x via «url»"}},
      {"invalid UTF-8 replaced", "a\xff" "b\n", {"a\xEF\xBF\xBD" "b"}},
  };
  TempDir dir;
  for (const Row& row : rows) {
    write_text(dir / "t.log", row.content);
    // "/home/ada" is the home folder to scrub, so it prints as "~". The other calls pass
    // std::nullopt and give none.
    EXPECT_EQ(read_core_log_tail(dir / "t.log", "/home/ada"), row.expected) << row.name;
  }
  // A missing file and a folder in the file's place both give an empty list rather than an error.
  EXPECT_TRUE(read_core_log_tail(dir / "missing.log", std::nullopt).empty()) << "missing file";
  std::filesystem::create_directories(dir / "folder.log");
  EXPECT_TRUE(read_core_log_tail(dir / "folder.log", std::nullopt).empty()) << "a folder in the file's place";

  std::string many;
  for (int i = 0; i < 250; ++i) many += "n" + std::to_string(i) + "\n";
  write_text(dir / "many.log", many);
  const auto lines = read_core_log_tail(dir / "many.log", std::nullopt);
  ASSERT_EQ(lines.size(), 200u);
  // 250 lines leave 200 kept, so the first kept is n50 (250 − 200).
  EXPECT_EQ(lines.front(), "n50");
  EXPECT_EQ(lines.back(), "n249");
}

TEST(EnvFileFact, Modes) {
  TempDir dir;
  const std::vector<std::pair<unsigned, std::string>> rows = {
      {0600, "mode 600"}, {0640, "mode 640 — BROADER THAN 600"}, {0700, "mode 700"}, {0604, "mode 604 — BROADER THAN 600"},
      {0400, "mode 400"}};
  for (const auto& [mode, expected] : rows) {
    write_text(dir / ".env", "K=v\n");
    ASSERT_EQ(::chmod((dir / ".env").c_str(), mode), 0);
    // 0640 and 0604 are reported as broader, while 0700 and 0400 are not. Only group and other
    // bits count against 600; the owner's bits do not.
    EXPECT_EQ(env_file_fact(dir / ".env"), expected) << std::oct << mode;
  }
  std::filesystem::remove(dir / ".env");
  EXPECT_EQ(env_file_fact(dir / ".env"), "absent");
  std::filesystem::create_symlink(dir / "nowhere", dir / ".env");
  // A link whose target does not exist reads as "absent", the same as no file at all.
  EXPECT_EQ(env_file_fact(dir / ".env"), "absent") << "a dangling link";
}

}  // namespace
}  // namespace tarn::diagnostics
