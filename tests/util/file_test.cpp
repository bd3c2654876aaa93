#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tarn {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-file-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    testing::set_atomic_write_fault(nullptr);
    fs::remove_all(dir_);
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, WritesWithMode0600EvenUnderAWideUmask) {
  const mode_t old = ::umask(0);
  const fs::path target = dir_ / "credentials.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"v\":1}").ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*read_file(target), "{\"v\":1}");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, InjectedFailureLeavesOldContentAndNoTemporaryFile) {
  using Step = testing::AtomicWriteStep;
  const fs::path target = dir_ / "state.json";
  const fs::path fresh = dir_ / "fresh.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  const std::pair<Step, const char*> steps[] = {{Step::open, "open"},
                                                {Step::write, "write"},
                                                {Step::sync, "sync"},
                                                {Step::rename, "rename"},
                                                // after the rename: undone
                                                {Step::sync_folder, "sync_folder"}};
  for (const auto& [step, name] : steps) {
    testing::set_atomic_write_fault([step](Step s) { return s == step; });
    const Status r = write_file_atomic(target, "new secret content");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << name;
    EXPECT_EQ(*read_file(target), "old") << name;
    // A file that was not there before is not there after.
    EXPECT_FALSE(write_file_atomic(fresh, "new").ok()) << name;
    EXPECT_FALSE(fs::exists(fresh)) << name;
    EXPECT_EQ(entries(), 1u) << name << ": a temporary file was left behind";
  }
  testing::set_atomic_write_fault(nullptr);
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_EQ(entries(), 1u) << "the previous file was left behind";
}

TEST_F(AtomicWrite, FailsCleanlyWhereTheFolderIsAFile) {
  // CI runs as root, so "cannot write here" is produced by a file in the way.
  const fs::path blocker = dir_ / "not-a-folder";
  ASSERT_TRUE(write_file_atomic(blocker, "x").ok());
  const Status r = write_file_atomic(blocker / "inner.json", "data");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

TEST_F(AtomicWrite, ReadFileRefusesOversizedFiles) {
  const fs::path target = dir_ / "big";
  ASSERT_TRUE(write_file_atomic(target, std::string(100, 'x')).ok());
  EXPECT_FALSE(read_file(target, 99).ok());
  EXPECT_TRUE(read_file(target, 100).ok());
  EXPECT_FALSE(read_file(dir_ / "missing").ok());
}

}  // namespace
}  // namespace tarn
