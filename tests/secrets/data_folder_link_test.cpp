// A data folder that is a link, as users make one to keep their data on
// another disk: a link to a folder of this user's own that nobody else may
// write to is the data folder, with every log and the credentials file in
// it; a link to any other folder is refused, said once on standard error
// and in the credentials file's answers, and nothing is written through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "credfile_fixture.hpp"
#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "secrets/audit.hpp"
#include "secrets/audit_log.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using tarn::testing::lines_of;

const tarn::testing::PrivateDataHome private_data_home;

// The credentials file's fixture with the data folder as a link to a folder
// on "another disk", and the logs forgotten around every test.
class DataFolderLink : public CredentialsFile {
 protected:
  void SetUp() override {
    CredentialsFile::SetUp();
    logs::testing::forget_logs_dirs();
    set_audit_sink(std::make_shared<AuditLogWriter>());
  }
  void TearDown() override {
    set_audit_sink(nullptr);
    logs::testing::forget_logs_dirs();
    logs::event_log().set_path(std::nullopt);
    CredentialsFile::TearDown();
  }

  // Makes `target` (mode `mode`) and the data folder a link to it.
  void link_data_folder(unsigned mode) {
    fs::remove_all(target);
    fs::remove(data_dir);
    fs::create_directories(target);
    fs::permissions(target, fs::perms(mode));
    fs::create_directory_symlink(target, data_dir);
  }

  // Start-up as the setup hook runs it, then a record of each log; what
  // start-up wrote to standard error.
  std::string start_and_use() {
    ::testing::internal::CaptureStderr();
    logs::open_logs(data_dir);
    const std::string said = ::testing::internal::GetCapturedStderr();
    log::warn("core", "after setup");
    logs::append_event_log("core", "ready");
    record_audit_event("config_saved", "llm");
    choose();
    return said;
  }

  fs::path target = dir / "disk" / "Tarnagent";
};

TEST_F(DataFolderLink, ALinkToOurOwnPrivateFolderHoldsTheLogsAndAWorkingCredentialsFile) {
  link_data_folder(0700);

  EXPECT_EQ(start_and_use(), "") << "start-up complained";

  EXPECT_THAT(lines_of(target / "logs" / "app.log"), Contains(EndsWith(" WARN [core] after setup")));
  EXPECT_THAT(lines_of(target / "logs" / "app-events.log"), Contains(EndsWith(" core ready")));
  EXPECT_THAT(lines_of(target / "logs" / "audit.log"), Contains(EndsWith(" config_saved llm")));
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "sk-1")) << "the credentials file refused a write";
  const auto got = vault_get("llm/LLM_API_KEY");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), "sk-1");
  EXPECT_EQ(mode_of(target / "credentials.json"), 0600u);
  EXPECT_TRUE(fs::is_symlink(data_dir)) << "the link was replaced";
  EXPECT_EQ(mode_of(target), 0700u);
}

// Each row makes the folder behind the link one that is not ours alone.
struct RefusedRow {
  const char* name;
  unsigned mode;
  std::function<void(const fs::path& target)> spoil;
  bool needs_root = false;
};

TEST_F(DataFolderLink, ALinkToAFolderOthersMayWriteOrOwnIsRefusedWithTheSentence) {
  const RefusedRow rows[] = {
      {"group-writable", 0770, [](const fs::path&) {}},
      {"writable by others", 0703, [](const fs::path&) {}},
      // As root (CI) no permission stops the test itself, so the owner is changed.
      {"another user's", 0700, [](const fs::path& t) { ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0); }, true},
  };
  const std::string sentence = data_dir.string() + std::string(kNotPrivateFolder);
  for (const RefusedRow& row : rows) {
    if (row.needs_root && ::geteuid() != 0) continue;
    logs::testing::forget_logs_dirs();
    testing::reset_credential_backend_choice();
    link_data_folder(row.mode);
    row.spoil(target);

    EXPECT_EQ(start_and_use(), "tarnagent: " + sentence + "\n") << row.name;

    ASSERT_NE(logs::folder_refusal(), nullptr) << row.name;
    EXPECT_EQ(*logs::folder_refusal(), sentence) << row.name;
    EXPECT_EQ(logs::recorded_logs_dir(), nullptr) << row.name;
    const Status set = vault_set("llm/LLM_API_KEY", "sk-1");
    ASSERT_FALSE(set.ok()) << row.name;
    EXPECT_THAT(set.error(), HasSubstr(sentence)) << row.name;
    const auto got = vault_get("llm/LLM_API_KEY");
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_THAT(got.error(), HasSubstr(sentence)) << row.name;
    EXPECT_TRUE(fs::is_empty(target)) << row.name << ": something was written through the link";
    EXPECT_EQ(mode_of(target), row.mode) << row.name;
  }
}

}  // namespace
}  // namespace tarn::secrets
