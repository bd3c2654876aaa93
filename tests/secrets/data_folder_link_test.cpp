// A data folder that is a link, as users make one to keep their data on
// another disk: a link to a folder of this user's own that nobody else may
// write to is the data folder, with every log and the credentials file in
// it; a link to any other folder is refused, said once on standard error
// and in the credentials file's answers, and nothing is written through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "credfile_fixture.hpp"
#include "support/account_databases.hpp"
#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "secrets/audit.hpp"
#include "secrets/audit_log.hpp"
#include "secrets/transaction.hpp"
#include "secrets/payload.hpp"
#include "secrets/inventory.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarn::testing::lines_of;

const tarn::testing::PrivateDataHome private_data_home;

// An event line's local time, "YYYY-mm-dd HH:MM:SS ", before its category.
constexpr std::size_t kStampWidth = 20;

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
  const std::string sentence = data_dir.string() + std::string(kNotPrivateFolder) + ": ";
  for (const RefusedRow& row : rows) {
    if (row.needs_root && ::geteuid() != 0) continue;
    logs::testing::forget_logs_dirs();
    testing::reset_credential_backend_choice();
    link_data_folder(row.mode);
    row.spoil(target);

    EXPECT_THAT(start_and_use(), StartsWith("tarnagent: " + sentence)) << row.name;

    ASSERT_TRUE(logs::folder_refusal().has_value()) << row.name;
    EXPECT_THAT(logs::folder_refusal()->sentence, StartsWith(sentence)) << row.name;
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

// The folders on the way to the link's target decide whether another account
// could later swap what the data folder's path leads to: each folder a name
// is looked up in must be this user's or root's, and open to group or others
// for writing only when sticky. `target` is dir/mnt/disk/Tarnagent, mode 0700.
struct PathRow {
  const char* name;
  std::function<void(const fs::path& dir)> spoil;
  bool refused;
  bool needs_root = false;
  // A group-writable folder's group is this user's alone; else it has other members.
  bool own_group = false;
};

// Account databases in which this process's group is this user's private
// group, or one that another account is in as well.
tarn::testing::Accounts group_is_own(bool own) {
  return own ? tarn::testing::private_group_accounts() : tarn::testing::shared_group_accounts();
}

TEST_F(DataFolderLink, ALinkIsFollowedOnlyAlongFoldersNoOtherAccountMayChange) {
  const auto mode = [](const fs::path& folder, unsigned bits) { fs::permissions(folder, fs::perms(bits)); };
  // The data folder a link to `hop`, itself a link to the target.
  const auto through_hop = [this](const fs::path& hop) {
    fs::remove(data_dir);
    fs::create_directories(hop.parent_path());
    fs::create_directory_symlink(target, hop);
    fs::create_directory_symlink(hop, data_dir);
  };
  const PathRow rows[] = {
      {"every folder ours or root's", [](const fs::path&) {}, false},
      {"parent open to all, not sticky", [&](const fs::path& d) { mode(d / "mnt" / "disk", 0777); }, true},
      {"parent group-writable, a group with other members", [&](const fs::path& d) { mode(d / "mnt" / "disk", 0775); },
       true},
      {"parent group-writable, this user's own group", [&](const fs::path& d) { mode(d / "mnt" / "disk", 0775); },
       false, false, true},
      {"parent open to all, sticky", [&](const fs::path& d) { mode(d / "mnt" / "disk", 01777); }, false},
      {"a folder further up open to all", [&](const fs::path& d) { mode(d / "mnt", 0777); }, true},
      {"a folder further up open to all, sticky", [&](const fs::path& d) { mode(d / "mnt", 01777); }, false},
      {"reached through a link in a folder open to all",
       [&](const fs::path& d) {
         through_hop(d / "open" / "hop");
         mode(d / "open", 0777);
       },
       true},
      {"reached through a link in a folder of ours", [&](const fs::path& d) { through_hop(d / "mine" / "hop"); },
       false},
      // As root (CI) no permission stops the test itself, so the owner is changed.
      {"parent another user's",
       [](const fs::path& d) { ASSERT_EQ(::chown((d / "mnt" / "disk").c_str(), 65534, 65534), 0); }, true, true},
      {"parent another user's, sticky and open to all",
       [&](const fs::path& d) {
         mode(d / "mnt" / "disk", 01777);
         ASSERT_EQ(::chown((d / "mnt" / "disk").c_str(), 65534, 65534), 0);
       },
       true, true},
      {"reached through a link of ours in a sticky folder open to all",
       [&](const fs::path& d) {
         through_hop(d / "open" / "hop");
         mode(d / "open", 01777);
       },
       false},
      // Its owner may remove a link from a sticky folder and put another there.
      {"reached through another user's link in a sticky folder open to all",
       [&](const fs::path& d) {
         through_hop(d / "open" / "hop");
         mode(d / "open", 01777);
         ASSERT_EQ(::lchown((d / "open" / "hop").c_str(), 65534, 65534), 0);
       },
       true, true},
      // Nobody else may remove anything from a folder of ours: a link there
      // stays what it is, whoever made it.
      {"reached through another user's link in a folder of ours",
       [&](const fs::path& d) {
         through_hop(d / "mine" / "hop");
         ASSERT_EQ(::lchown((d / "mine" / "hop").c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  target = dir / "mnt" / "disk" / "Tarnagent";
  const std::string sentence = data_dir.string() + std::string(kNotPrivateFolder) + ": ";
  for (const PathRow& row : rows) {
    if (row.needs_root && ::geteuid() != 0) continue;
    logs::testing::forget_logs_dirs();
    testing::reset_credential_backend_choice();
    fs::remove_all(dir / "mnt");
    fs::remove_all(dir / "open");
    fs::remove_all(dir / "mine");
    link_data_folder(0700);
    row.spoil(dir.path());
    std::optional<tarn::testing::FixtureAccounts> accounts(std::in_place, group_is_own(row.own_group));

    const std::string said = start_and_use();
    accounts.reset();
    if (row.refused) {
      EXPECT_THAT(said, StartsWith("tarnagent: " + sentence)) << row.name;
      ASSERT_TRUE(logs::folder_refusal().has_value()) << row.name;
      EXPECT_THAT(logs::folder_refusal()->sentence, StartsWith(sentence)) << row.name;
      EXPECT_EQ(logs::recorded_logs_dir(), nullptr) << row.name;
      EXPECT_TRUE(fs::is_empty(target)) << row.name << ": something was written through the link";
    } else {
      EXPECT_EQ(said, "") << row.name << ": start-up complained";
      EXPECT_EQ(logs::folder_refusal(), std::nullopt) << row.name;
      EXPECT_THAT(lines_of(target / "logs" / "app.log"), Contains(EndsWith(" WARN [core] after setup"))) << row.name;
      EXPECT_THAT(lines_of(target / "logs" / "audit.log"), Contains(EndsWith(" config_saved llm"))) << row.name;
    }
    logs::event_log().set_path(std::nullopt);
  }
}

// Whether the data folder is a link or not, and however its path is
// written, the whole way to it decides: a real folder in (or under a link
// into) a folder others may write is refused like a link there, and so is
// every way through /proc, whose links lead elsewhere for each process that
// reads them. A link written with ".." is followed like any other. Each row
// lays out dir/... and names the data folder and the folder its files land
// in (`real`, empty after a refusal).
struct WayRow {
  const char* name;
  std::function<fs::path(const fs::path& dir)> lay_out;  // answers the data folder
  bool refused;
  bool own_group = false;  // as in PathRow
};

TEST_F(DataFolderLink, EveryDataFolderIsJudgedAlongItsWholePath) {
  const auto mode = [](const fs::path& folder, unsigned bits) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(bits));
  };
  // A link at `at` whose text is `text`, its folder made first.
  const auto link = [](const fs::path& at, const fs::path& text) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(text, at);
  };
  const fs::path proc_root = "/proc/self/root";
  const WayRow rows[] = {
      {"a real folder in a folder open to all, not sticky",
       [&](const fs::path& d) {
         mode(d / "open", 0777);
         return d / "open" / "Tarnagent";
       },
       true},
      {"a real folder in a folder open to all, sticky",
       [&](const fs::path& d) {
         mode(d / "open", 01777);
         return d / "open" / "Tarnagent";
       },
       false},
      {"a real folder in a folder writable by a group with other members",
       [&](const fs::path& d) {
         mode(d / "open", 0775);
         return d / "open" / "Tarnagent";
       },
       true},
      {"a real folder in a folder writable by this user's own group",
       [&](const fs::path& d) {
         mode(d / "open", 0775);
         return d / "open" / "Tarnagent";
       },
       false, true},
      {"a real folder under a linked parent that leads into a folder open to all",
       [&](const fs::path& d) {
         mode(d / "open", 0777);
         mode(d / "open" / "share", 0700);
         link(d / "home" / "share", d / "open" / "share");
         return d / "home" / "share" / "Tarnagent";
       },
       true},
      {"a real folder under a linked parent that leads into a folder of ours",
       [&](const fs::path& d) {
         mode(d / "mine" / "share", 0700);
         link(d / "home" / "share", d / "mine" / "share");
         return d / "home" / "share" / "Tarnagent";
       },
       false},
      {"a link written with '..' to a folder of ours",
       [&](const fs::path& d) {
         mode(d / "real" / "Tarnagent", 0700);
         link(d / "home" / "share" / "Tarnagent", "../../real/Tarnagent");
         return d / "home" / "share" / "Tarnagent";
       },
       false},
      {"a link written with '..' into a folder open to all",
       [&](const fs::path& d) {
         mode(d / "open", 0777);
         mode(d / "open" / "Tarnagent", 0700);
         link(d / "home" / "share" / "Tarnagent", "../../open/Tarnagent");
         return d / "home" / "share" / "Tarnagent";
       },
       true},
      {"a link into /proc that leads to a folder of ours",
       [&](const fs::path& d) {
         mode(d / "real" / "Tarnagent", 0700);
         link(d / "home" / "share" / "Tarnagent", proc_root / (d / "real" / "Tarnagent").relative_path());
         return d / "home" / "share" / "Tarnagent";
       },
       true},
      {"a real folder named through /proc",
       [&](const fs::path& d) {
         mode(d / "real", 0700);
         return proc_root / (d / "real" / "Tarnagent").relative_path();
       },
       true},
  };
  for (const WayRow& row : rows) {
    logs::testing::forget_logs_dirs();
    testing::reset_credential_backend_choice();
    for (const char* top : {"open", "mine", "home", "real"}) fs::remove_all(dir / top);
    data_dir = row.lay_out(dir.path());
    // Where the files land when the data folder is taken.
    const fs::path real = fs::weakly_canonical(data_dir);
    const std::string sentence = data_dir.string() + std::string(kNotPrivateFolder) + ": ";

    std::optional<tarn::testing::FixtureAccounts> accounts(std::in_place, group_is_own(row.own_group));
    const std::string said = start_and_use();
    const Status set = vault_set("llm/LLM_API_KEY", "sk-1");
    accounts.reset();
    if (row.refused) {
      EXPECT_THAT(said, StartsWith("tarnagent: " + sentence)) << row.name;
      const auto refusal = logs::folder_refusal();
      EXPECT_THAT(refusal ? refusal->sentence : "(none)", StartsWith(sentence)) << row.name;
      EXPECT_EQ(logs::recorded_logs_dir(), nullptr) << row.name;
      EXPECT_THAT(set.ok() ? "(stored)" : set.error(), HasSubstr(sentence)) << row.name;
      EXPECT_TRUE(!fs::exists(real) || fs::is_empty(real)) << row.name << ": something was written there";
    } else {
      EXPECT_EQ(said, "") << row.name << ": start-up complained";
      EXPECT_EQ(logs::folder_refusal(), std::nullopt) << row.name;
      EXPECT_THAT(lines_of(real / "logs" / "app.log"), Contains(EndsWith(" WARN [core] after setup"))) << row.name;
      EXPECT_TRUE(set.ok()) << row.name << ": " << (set.ok() ? "" : set.error());
      EXPECT_TRUE(fs::exists(real / "credentials.json")) << row.name;
    }
    logs::event_log().set_path(std::nullopt);
  }
}

// The data folder links to a folder in a parent that every account may
// write to. After start-up another account moves that folder aside and puts
// its own in its place, with log files anyone may write: a thread that opens
// the process log by path afterwards, and the event and audit logs, put no
// line in that account's files.
TEST_F(DataFolderLink, AFolderSwappedAfterStartUpReceivesNoLine) {
  const fs::path shared = dir / "shared";
  target = shared / "Tarnagent";
  link_data_folder(0700);
  fs::permissions(shared, fs::perms(0777));

  ::testing::internal::CaptureStderr();
  logs::open_logs(data_dir);
  const std::string said = ::testing::internal::GetCapturedStderr();
  log::warn("core", "before the swap");

  fs::rename(target, shared / "moved-aside");
  const std::vector<fs::path> planted = {target / "logs" / "app.log", target / "logs" / "app-events.log",
                                         target / "logs" / "audit.log"};
  for (const fs::path& file : planted) {
    tarn::testing::write_text(file, "");
    fs::permissions(file, fs::perms(0666));
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
    }
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }

  std::thread([] { log::warn("core", "after the swap, on a new thread"); }).join();
  log::warn("core", "after the swap");
  logs::append_event_log("core", "ready");
  record_audit_event("config_saved", "llm");

  for (const fs::path& file : planted) {
    EXPECT_THAT(lines_of(file), ::testing::IsEmpty()) << file << " received a line";
  }
  EXPECT_EQ(said, "tarnagent: " + data_dir.string() + std::string(kNotPrivateFolder) + ": " + shared.string() +
                     " is writable by others\n");
}

// The data folder lies in a folder every account may write to: start-up
// refuses it. While the program runs the user takes the others' write away
// (chmod o-w), and then either chooses Retry (which judges the folders
// again), or simply goes on, so that the next vault operation does. From
// then on the refusal is gone, the vault works, and the process, event and
// audit logs open in the data folder and take lines, with no relaunch; the
// event log first gets the lines this run kept in memory while refused. Four
// retries at once take the folders once.
struct MendRow {
  const char* name;
  std::function<void()> act;  // what the user does after the mend
};

TEST_F(DataFolderLink, ARefusalMendedWhileRunningOpensTheLogsWithNoRelaunch) {
  const fs::path shared = dir / "shared";
  const MendRow rows[] = {
      {"Retry judges the folders again", [] { EXPECT_TRUE(logs::judge_refused_folders_again()); }},
      {"the next vault operation judges them again",
       [] { EXPECT_TRUE(vault_set("llm/LLM_MODEL", "gpt-x").ok()) << "the vault still refused"; }},
      {"four retries at once",
       [] {
         std::vector<std::thread> retries;
         for (int i = 0; i < 4; ++i) retries.emplace_back([] { EXPECT_TRUE(logs::judge_refused_folders_again()); });
         for (std::thread& t : retries) t.join();
       }},
  };
  for (const MendRow& row : rows) {
    logs::testing::forget_logs_dirs();
    testing::reset_credential_backend_choice();
    fs::remove_all(shared);
    data_dir = shared / "Tarnagent";
    fs::create_directories(data_dir);
    fs::permissions(shared, fs::perms(0777));

    const std::string said = start_and_use();
    const std::string sentence = data_dir.string() + std::string(kNotPrivateFolder) + ": " + shared.string() +
                                 " is writable by others";
    EXPECT_EQ(said, "tarnagent: " + sentence + "\n") << row.name;
    const auto refused = logs::folder_refusal();
    ASSERT_TRUE(refused.has_value()) << row.name;
    EXPECT_EQ(refused->sentence, sentence) << row.name;
    EXPECT_EQ(refused->guidance, "Make " + shared.string() + " writable by you alone (for example chmod go-w " +
                                     shared.string() + "), then choose Retry.")
        << row.name;
    // Unmended, a retry and the vault still refuse, and nothing is written.
    EXPECT_FALSE(logs::judge_refused_folders_again()) << row.name;
    const Status before = vault_set("llm/LLM_API_KEY", "sk-1");
    EXPECT_THAT(before.ok() ? "(stored)" : before.error(), HasSubstr(sentence)) << row.name;
    EXPECT_FALSE(fs::exists(data_dir / "logs")) << row.name;
    EXPECT_EQ(logs::recorded_logs_dir(), nullptr) << row.name;

    fs::permissions(shared, fs::perms(0755));  // chmod o-w, g-w
    row.act();

    EXPECT_EQ(logs::folder_refusal(), std::nullopt) << row.name;
    ASSERT_NE(logs::recorded_logs_dir(), nullptr) << row.name;
    EXPECT_EQ(*logs::recorded_logs_dir(), data_dir / "logs") << row.name;
    ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "sk-2").ok()) << row.name;
    const auto got = vault_get("llm/LLM_API_KEY");
    EXPECT_EQ(got.ok() ? got.value().value_or("(none)") : got.error(), "sk-2") << row.name;
    log::warn("core", "after the mend");
    logs::append_event_log("core", "after the mend");
    record_audit_event("signin", "email");

    const auto app_log = lines_of(data_dir / "logs" / "app.log");
    EXPECT_THAT(app_log, Contains(EndsWith(" WARN [core] after the mend"))) << row.name;
    EXPECT_EQ(std::count_if(app_log.begin(), app_log.end(),
                            [](const std::string& l) { return l.ends_with("its logs are open"); }),
              1)
        << row.name << ": the folders were taken more than once";
    EXPECT_THAT(lines_of(data_dir / "logs" / "audit.log"), Contains(EndsWith(" signin email"))) << row.name;
    // The event log holds this run from its launch line on, in order, each
    // line once: the kept lines first, then those after the mend.
    std::vector<std::string> events;
    for (const std::string& line : lines_of(data_dir / "logs" / "app-events.log")) {
      events.push_back(line.size() > kStampWidth ? line.substr(kStampWidth) : "(no time) " + line);
    }
    EXPECT_THAT(events, ::testing::ElementsAre("core app.launch " + logs::launch_detail(), "core ready",
                                               "key config_saved llm", "core after the mend", "auth signin email"))
        << row.name;
    EXPECT_EQ(mode_of(data_dir / "logs" / "audit.log"), 0600u) << row.name;
    logs::event_log().set_path(std::nullopt);
  }
}

// The data folder private but its logs folder a link: the refusal stands
// for the vault too, so nothing is saved with its audit line going nowhere.
// Once the link is replaced by a private folder, the next save works and its
// audit line lands.
TEST_F(DataFolderLink, ARefusedLogsFolderAloneRefusesTheVaultUntilMended) {
  fs::remove_all(data_dir);
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms(0700));
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  fs::create_directory_symlink(elsewhere, data_dir / "logs");

  EXPECT_THAT(start_and_use(), StartsWith("tarnagent: " + (data_dir / "logs").string()));
  const auto refused = logs::folder_refusal();
  ASSERT_TRUE(refused.has_value());
  const Status before = vault_set("llm/LLM_API_KEY", "sk-1");
  EXPECT_THAT(before.ok() ? "(stored)" : before.error(), HasSubstr(refused->sentence));
  EXPECT_FALSE(fs::exists(file)) << "a save went through while the logs folder was refused";
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written through the link";

  fs::remove(data_dir / "logs");
  fs::create_directory(data_dir / "logs");
  fs::permissions(data_dir / "logs", fs::perms(0700));
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "sk-2").ok()) << "the mended folder still refused the vault";
  record_audit_event("credential_saved", "llm");
  EXPECT_EQ(logs::folder_refusal(), std::nullopt);
  EXPECT_THAT(lines_of(data_dir / "logs" / "audit.log"), Contains(EndsWith(" credential_saved llm")));
  logs::event_log().set_path(std::nullopt);
}

// A broker port that says no retirement is pending, and whether it was asked.
class NoRetirement final : public BrokerRetirementPort {
 public:
  std::optional<fs::path> logs_parent_dir() override { return std::nullopt; }
  Result<bool> zerodha_retirement_pending(const std::optional<fs::path>&) override {
    asked = true;
    return false;
  }
  bool asked = false;
};

// While a refusal of the data or logs folder stands, every vault road
// answers the refusal's own sentence, before any lock or recovery work:
// none of them takes the store's lock files (the logs folder refused alone
// leaves the data folder usable, so a lock taken there would be the first
// sign), and none answers what a later step makes of the refusal (the
// recovery's "…could not be recovered" text, or the lock file's).
TEST_F(DataFolderLink, AStandingRefusalIsAnsweredAsItselfOnEveryVaultRoad) {
  enum class Refused { logs_folder, data_folder };
  struct Road {
    const char* name;
    std::function<std::string()> answer;  // the shown failure, or "(went ahead)"
  };
  NoRetirement brokers;
  const auto status = [](const Status& s) { return s ? std::string("(went ahead)") : s.error(); };
  const auto value = [](const auto& r) { return r ? std::string("(went ahead)") : format_vault_error(r.error()); };
  const std::string names[] = {"LLM_API_KEY"};
  const Road roads[] = {
      {"vault_get", [] { const auto r = vault_get("llm/LLM_API_KEY"); return r ? "(went ahead)" : r.error(); }},
      {"vault_set", [&] { return status(vault_set("llm/LLM_API_KEY", "sk-1")); }},
      {"vault_delete", [&] { return status(vault_delete("llm/LLM_API_KEY")); }},
      {"guarded_vault_get", [&] { return value(guarded_vault_get("llm/LLM_API_KEY")); }},
      {"vault_transaction_set", [&] { return status(vault_transaction_set("llm/LLM_API_KEY", "sk-1")); }},
      {"vault_transaction_delete", [&] { return status(vault_transaction_delete("llm/LLM_API_KEY")); }},
      {"read_secret_status", [&] { return value(read_secret_status(CredentialScope::llm, names)); }},
      {"build_credential_payload", [&] { return value(build_credential_payload(brokers)); }},
      {"list_stored_credentials",
       [] {
         const auto r = list_stored_credentials("Tarn Agent Broker Connections");
         return r ? "(went ahead)" : r.error();
       }},
  };
  const fs::path home = data_dir;
  for (const Refused refused : {Refused::logs_folder, Refused::data_folder}) {
    for (const bool secret_service : {false, true}) {
      const std::string setting = std::string(refused == Refused::logs_folder ? "logs folder" : "data folder") +
                                  " refused, " + (secret_service ? "Secret Service" : "credentials file");
      logs::testing::forget_logs_dirs();
      testing::reset_credential_backend_choice();
      fs::remove_all(dir / "shared");
      fs::remove_all(home);
      data_dir = home;
      if (refused == Refused::logs_folder) {
        fs::create_directories(data_dir);
        fs::permissions(data_dir, fs::perms(0700));
        fs::create_directories(dir / "elsewhere");
        fs::permissions(dir / "elsewhere", fs::perms(0700));
        fs::create_directory_symlink(dir / "elsewhere", data_dir / "logs");
      } else {
        data_dir = dir / "shared" / "Tarnagent";
        fs::create_directories(data_dir);
        fs::permissions(dir / "shared", fs::perms(0777));
      }
      ::testing::internal::CaptureStderr();
      logs::open_logs(data_dir);
      (void)::testing::internal::GetCapturedStderr();
      choose(secret_service);
      // Start-up's own look at the credentials file made its lock file.
      fs::remove(data_dir / "credentials.json.lock");
      const auto refusal = logs::folder_refusal();
      ASSERT_TRUE(refusal.has_value()) << setting;
      for (const Road& road : roads) {
        EXPECT_EQ(road.answer(), refusal->sentence) << setting << ", " << road.name;
      }
      EXPECT_FALSE(brokers.asked) << setting << ": the payload asked the brokers";
      for (const char* name : {"credentials.json", "credentials.json.lock", "credential-store.lock"}) {
        EXPECT_FALSE(fs::exists(data_dir / name)) << setting << ": " << name << " was made";
      }
      logs::event_log().set_path(std::nullopt);
    }
  }
  data_dir = home;
}

}  // namespace
}  // namespace tarn::secrets
