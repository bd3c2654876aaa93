/*
 * Tests write_file_atomically, same_path and SavedReportPaths on real paths. A successful write
 * must leave a 0600 file at the target and replace an existing one. A failed write must leave no
 * temporary behind and the target as it was. same_path compares paths by their components, and
 * SavedReportPaths uses it so that different spellings of one path count once.
 */
#include <sys/stat.h>
#include <algorithm>

#include <gtest/gtest.h>

#include "diagnostics/saved_reports.hpp"
#include "support/temp_env.hpp"

namespace tarn::diagnostics {
namespace {

using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// Names are sorted because directory_iterator gives no fixed order.
std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, WritesPrivatelyAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "report.txt";
  ASSERT_TRUE(write_file_atomically(target, "first\n").ok());
  write_text(dir / "other", "x");
  ASSERT_TRUE(write_file_atomically(target, "second\n").ok()) << "replaces an existing file";
  EXPECT_EQ(read_text(target), "second\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Only the permission bits are compared; the file stays 0600 even after replacing an earlier
  // one.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the two named files remain, so neither write left a temporary in the folder.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"other", "report.txt"}));
}

TEST(WriteFileAtomically, FailuresRemoveTheTemporaryAndKeepTheTarget) {
  TempDir dir;
  // A folder in the file's place: the rename fails after the write.
  std::filesystem::create_directories(dir / "taken.txt" / "inside");
  // The target is a folder that is not empty, so the write can succeed but the rename onto it
  // cannot.
  const Status onto_folder = write_file_atomically(dir / "taken.txt", "text");
  EXPECT_FALSE(onto_folder.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.txt" / "inside")) << "target untouched";
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.txt"}) << "no temporary left";

  // A file where the folder should be: the temporary cannot be created.
  write_text(dir / "plain", "x");
  const Status no_folder = write_file_atomically(dir / "plain" / "r.txt", "text");
  EXPECT_FALSE(no_folder.ok());
  // The failure carries a message, and the file standing where the folder should be keeps its
  // content.
  EXPECT_FALSE(no_folder.error().empty());
  EXPECT_EQ(read_text(dir / "plain"), "x");
}

TEST(SamePath, Components) {
  struct Row {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Row> rows = {
      {"/t/a/b.txt", "/t/a/b.txt", true},   {"/t/a/b.txt", "/t/a//b.txt", true},
      {"/t/a/b.txt", "/t/./a/b.txt", true}, {"/t/a/", "/t/a", true},
      {"a/b.txt", "./a/b.txt", false},      {"./a/b.txt", "./a/./b.txt", true},
      {"/t/a/b.txt", "/t/x/../a/b.txt", false}, {"/t/a/b.txt", "t/a/b.txt", false},
      {"/t/a/b.txt", "/t/a/B.txt", false},
  };
  for (const Row& row : rows) EXPECT_EQ(same_path(row.a, row.b), row.same) << row.a << " vs " << row.b;
}

TEST(SavedReportPaths, NoDuplicates) {
  SavedReportPaths paths;
  paths.remember("/t/a/b.txt");
  paths.remember("/t//a/b.txt");
  paths.remember("/t/a/c.txt");
  // The first two spellings are one path, so only two entries are kept.
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths.contains("/t/a/./b.txt"));
  EXPECT_FALSE(paths.contains("/t/a/d.txt"));
}

}  // namespace
}  // namespace tarn::diagnostics
