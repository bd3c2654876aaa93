#include "util/file.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logs/setup.hpp"
#include "support/account_databases.hpp"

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

std::string step_names(const std::vector<testing::AtomicWriteStep>& steps) {
  using Step = testing::AtomicWriteStep;
  std::string out;
  for (const Step s : steps) {
    if (!out.empty()) out += " > ";
    switch (s) {
      case Step::open: out += "open"; break;
      case Step::write: out += "write"; break;
      case Step::sync: out += "sync"; break;
      case Step::rename: out += "rename"; break;
      case Step::sync_folder: out += "sync_folder"; break;
    }
  }
  return out;
}

// The data must be on disk before the rename, and the rename before the
// folder sync reports the write as done: a power cut between steps then
// leaves either the previous file or the whole new one, never an empty file.
TEST_F(AtomicWrite, StepsRunInTheirDurableOrder) {
  using Step = testing::AtomicWriteStep;
  const std::vector<Step> all = {Step::open, Step::write, Step::sync, Step::rename, Step::sync_folder};
  struct Row {
    const char* name;
    std::optional<std::string> previous;  // none: no file in place before
    std::optional<Step> fault;
    std::vector<Step> steps;    // what the hook sees, in order
    const char* error;          // nullptr: the write succeeds
    std::optional<std::string> after;  // the target's content afterwards; none: absent
  };
  const Row rows[] = {
      {"over a file", "old", std::nullopt, all, nullptr, "new"},
      {"fresh", std::nullopt, std::nullopt, all, nullptr, "new"},
      {"file sync fails", "old", Step::sync, {Step::open, Step::write, Step::sync},
       "could not sync the temporary file", "old"},
      {"file sync fails, fresh", std::nullopt, Step::sync, {Step::open, Step::write, Step::sync},
       "could not sync the temporary file", std::nullopt},
      {"rename fails", "old", Step::rename, {Step::open, Step::write, Step::sync, Step::rename},
       "could not move the file into place", "old"},
      {"folder sync fails", "old", Step::sync_folder, all, "could not sync the folder", "old"},
  };
  for (const Row& row : rows) {
    const fs::path target = dir_ / "report.json";
    fs::remove(target);
    testing::set_atomic_write_fault(nullptr);
    if (row.previous) {
      ASSERT_TRUE(write_file_atomic(target, *row.previous).ok()) << row.name;
    }
    std::vector<Step> seen;
    testing::set_atomic_write_fault([&seen, fault = row.fault](Step s) {
      seen.push_back(s);
      return fault == s;
    });
    const Status r = write_file_atomic(target, "new");
    testing::set_atomic_write_fault(nullptr);
    EXPECT_EQ(step_names(seen), step_names(row.steps)) << row.name;
    if (row.error) {
      ASSERT_FALSE(r.ok()) << row.name;
      EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << row.name << ": " << r.error();
    } else {
      EXPECT_TRUE(r.ok()) << row.name << ": " << (r.ok() ? "" : r.error());
    }
    if (row.after) {
      EXPECT_EQ(read_file(target).value_or("(unreadable)"), *row.after) << row.name;
    } else {
      EXPECT_FALSE(fs::exists(target)) << row.name;
    }
    EXPECT_EQ(entries(), row.after ? 1u : 0u) << row.name << ": a temporary file was left behind";
  }
}

// The write for files the host makes again: never waits for the disk, but a
// reader still sees the old file or the whole new one, and a failed step
// leaves the old one and nothing beside it.
TEST_F(AtomicWrite, ReplaceSkipsBothSyncsAndFailsCleanly) {
  using Step = testing::AtomicWriteStep;
  const fs::path target = dir_ / "picture.png";
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Row {
    const char* name;
    std::optional<Step> failing;  // none: every step succeeds
    const char* after;            // the target's content after the write
  };
  const Row rows[] = {
      {"all steps succeed", std::nullopt, "new secret content"},
      {"open fails", Step::open, "old"},
      {"write fails", Step::write, "old"},
      {"rename fails", Step::rename, "old"},
  };
  for (const Row& row : rows) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(write_file_atomic(target, "old").ok()) << row.name;
    std::vector<Step> seen;
    testing::set_atomic_write_fault([&](Step s) {
      seen.push_back(s);
      return row.failing && s == *row.failing;
    });
    const mode_t old_mask = ::umask(0);
    const Status r = write_file_replace(target, "new secret content");
    ::umask(old_mask);
    testing::set_atomic_write_fault(nullptr);
    EXPECT_EQ(r.ok(), !row.failing) << row.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("secret"), std::string::npos) << row.name;
    }
    EXPECT_EQ(*read_file(target), row.after) << row.name;
    EXPECT_EQ(entries(), 1u) << row.name << ": a temporary file was left behind";
    for (const Step s : seen) {
      EXPECT_TRUE(s != Step::sync && s != Step::sync_folder) << row.name << ": " << step_names(seen);
    }
    if (!row.failing) {
      EXPECT_EQ(step_names(seen), "open > write > rename") << row.name;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0) << row.name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << row.name;
    }
  }

  // A link in the target's place is replaced, never followed.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  ASSERT_TRUE(write_file_atomic(elsewhere, "theirs").ok());
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(write_file_replace(target, "ours").ok());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(*read_file(target), "ours");
  EXPECT_EQ(*read_file(elsewhere), "theirs");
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

// Each row prepares `dir/folder` (folder = dir/x/y/private) and states what
// make_private_folder makes of it, under the masks 002 and 077.
struct PrivateFolderRow {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& folder)> prepare;
  std::optional<PrivateFolderError::Kind> refused;  // none: the folder is made or kept, mode 0700
  bool needs_root = false;
  FolderLink link = FolderLink::refused;
  // What the refusal says after "<folder> is not a folder of this user
  // alone: ", with "<dir>" for the test's folder; empty: not checked.
  std::string sentence = {};
  // The account databases the group lookups read (none: the system's).
  std::optional<testing::Accounts> group = {};
  // Folders that must have mode `kept_mode` afterwards (the row made them so).
  std::vector<std::pair<std::string, unsigned>> kept = {};
};

// `folder` made a link to `dir`/real, a folder of mode `mode`.
auto link_to_folder(unsigned mode) {
  return [mode](const fs::path& dir, const fs::path& folder) {
    fs::create_directories(dir / "real");
    fs::permissions(dir / "real", fs::perms(mode));
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(dir / "real", folder);
  };
}

// `dir`/x/y made, with `dir`/x of mode `mode`.
auto parent_of_mode(unsigned mode) {
  return [mode](const fs::path& dir, const fs::path&) {
    fs::create_directories(dir / "x" / "y");
    fs::permissions(dir / "x", fs::perms(mode));
  };
}

unsigned mode_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

TEST_F(AtomicWrite, PrivateFolderIsMadeOrRefused) {
  using Kind = PrivateFolderError::Kind;
  constexpr FolderLink kFollowed = FolderLink::followed_if_ours;
  const testing::Accounts own_group = testing::private_group_accounts();
  const testing::Accounts shared_group = testing::shared_group_accounts();
  // This process's group, which this user (primary group 4000) is not in.
  const testing::Accounts foreign_group{testing::account_line("ada", testing::my_uid(), 4000),
                                        testing::group_line("staff", testing::my_gid())};
  const PrivateFolderRow rows[] = {
      {"Missing", [](const fs::path&, const fs::path&) {}, std::nullopt},
      // What is made on the way is this user's alone, whatever the mask.
      {"MissingWithMissingParents",
       [](const fs::path& dir, const fs::path&) { fs::remove_all(dir / "x"); },
       std::nullopt, false, FolderLink::refused, "", std::nullopt, {{"x", 0700}, {"x/y", 0700}}},
      {"OpenToOthersIsNarrowed",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0777));
       },
       std::nullopt},
      {"LinkToAFolderOfOurs", link_to_folder(0755), Kind::not_ours, false, FolderLink::refused,
       "it is a link; move it aside and try again"},
      {"FileInItsPlace",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       Kind::not_ours, false, FolderLink::refused, "it is not a folder; move it aside and try again"},
      {"FileWhereAParentShouldBe", [](const fs::path& dir, const fs::path&) { std::ofstream(dir / "x") << "x"; },
       Kind::cannot_make},
      // Whatever `link` says, another account that may rename a folder on
      // the way could swap this one for its own later. Moving the folder
      // aside would not help: the sentence does not advise it.
      {"InAParentOpenToAll", parent_of_mode(0777), Kind::not_ours, false, FolderLink::refused,
       "<dir>/x is writable by others"},
      {"InAParentOthersMayWrite", parent_of_mode(0757), Kind::not_ours, false, FolderLink::refused,
       "<dir>/x is writable by others", own_group},
      {"InAParentOthersMayWriteButSticky", parent_of_mode(01777), std::nullopt},
      // A group of this user alone (the private group of the usual mask
      // 002) lets nobody else in; one with other members, or one this user
      // is not in, does.
      {"InAParentOfThisUsersOwnGroup", parent_of_mode(0775), std::nullopt, false, FolderLink::refused, "", own_group,
       {{"x", 0775}}},
      {"InAParentOfThisUsersOwnGroupFollowed", parent_of_mode(0770), std::nullopt, false, kFollowed, "", own_group},
      {"InAParentOfAGroupWithOtherMembers", parent_of_mode(0775), Kind::not_ours, false, FolderLink::refused,
       "<dir>/x is writable by the group staff, which has other members", shared_group},
      {"InAParentOfAGroupThisUserIsNotIn", parent_of_mode(0775), Kind::not_ours, false, FolderLink::refused,
       "<dir>/x is writable by the group staff, which this user does not belong to", foreign_group},
      {"InAParentOfAnotherUser",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "x" / "y");
         ASSERT_EQ(::chown((dir / "x").c_str(), 65534, 65534), 0);
       },
       Kind::not_ours, true, FolderLink::refused, "<dir>/x belongs to another user"},
      // Another account's link in a sticky folder all may write to: it is
      // theirs to point elsewhere later.
      {"ThroughAnotherUsersLinkInASharedFolder",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "real" / "y");
         fs::create_directories(dir / "shared");
         fs::permissions(dir / "shared", fs::perms(01777));
         fs::create_directory_symlink(dir / "real", dir / "shared" / "x");
         ASSERT_EQ(::lchown((dir / "shared" / "x").c_str(), 65534, 65534), 0);
         fs::create_directory_symlink(dir / "shared" / "x", dir / "x");
       },
       Kind::not_ours, true, FolderLink::refused,
       "<dir>/shared/x is a link of another user in a folder others can write to"},
      {"ThroughALinkIntoAFolderOfASharedGroup",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "real" / "y");
         fs::permissions(dir / "real", fs::perms(0770));
         fs::create_directory_symlink(dir / "real", dir / "x");
       },
       Kind::not_ours, false, FolderLink::refused,
       "<dir>/real is writable by the group staff, which has other members", shared_group},
      {"UnderAParentReachedThroughProc",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "real");
         fs::create_directories(dir / "x");
         fs::create_directory_symlink(fs::path("/proc/self/root") / (dir / "real").relative_path(), dir / "x" / "y");
       },
       Kind::not_ours},
      {"OwnedByAnotherUser",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0700));
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       Kind::not_ours, true, FolderLink::refused,
       "it belongs to another user; move it aside and try again"},
      // Where a link at the name is followed when it leads to a folder of ours.
      {"FollowedLinkToOurPrivateFolder", link_to_folder(0700), std::nullopt, false, kFollowed},
      {"FollowedLinkToOurReadableFolderIsNarrowed", link_to_folder(0755), std::nullopt, false, kFollowed},
      {"FollowedLinkToAGroupWritableFolder", link_to_folder(0770), Kind::not_ours, false, kFollowed,
       "it is a link to a folder others can write to; move it aside and try again"},
      {"FollowedLinkToAFolderOthersMayWrite", link_to_folder(0703), Kind::not_ours, false, kFollowed},
      {"FollowedLinkToAFolderOfAnotherUser",
       [](const fs::path& dir, const fs::path& folder) {
         link_to_folder(0700)(dir, folder);
         ASSERT_EQ(::chown((dir / "real").c_str(), 65534, 65534), 0);
       },
       Kind::not_ours, true, kFollowed},
      {"FollowedLinkToAFile",
       [](const fs::path& dir, const fs::path& folder) {
         std::ofstream(dir / "real") << "x";
         fs::create_directories(folder.parent_path());
         fs::create_symlink(dir / "real", folder);
       },
       Kind::not_ours, false, kFollowed},
      {"FollowedLinkToNowhere",
       [](const fs::path& dir, const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(dir / "real", folder);
       },
       Kind::cannot_make, false, kFollowed},
      {"FollowedIsNoExcuseForAFileInItsPlace",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       Kind::not_ours, false, kFollowed},
  };
  for (const mode_t mask : {mode_t{002}, mode_t{077}}) {
    const std::string under = " (mask 0" + std::to_string(mask == 002 ? 2 : 77) + ")";
    for (const auto& row : rows) {
      if (row.needs_root && ::geteuid() != 0) continue;
      const std::string name = row.name + under;
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      fs::permissions(dir_, fs::perms(0700));
      const fs::path folder = dir_ / "x" / "y" / "private";
      row.prepare(dir_, folder);
      const bool is_link = fs::is_symlink(folder);
      const unsigned target_mode = is_link ? mode_bits(dir_ / "real") : 0;
      std::optional<testing::FixtureAccounts> accounts;
      if (row.group) accounts.emplace(*row.group);
      const mode_t old_mask = ::umask(mask);
      const auto made = make_private_folder(folder, row.link);
      ::umask(old_mask);
      accounts.reset();
      if (row.refused) {
        ASSERT_FALSE(made.ok()) << name;
        EXPECT_EQ(made.error().kind, *row.refused) << name;
        if (!row.sentence.empty()) {
          EXPECT_EQ(private_folder_sentence(folder, made.error()),
                    folder.string() + " is not a folder of this user alone: " + replaced(row.sentence, "<dir>", dir_.string()))
              << name;
        }
        if (is_link) {
          EXPECT_EQ(mode_bits(dir_ / "real"), target_mode) << name << ": the link's target was changed";
        }
      } else {
        ASSERT_TRUE(made.ok()) << name << ": " << private_folder_sentence(folder, made.error());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
        EXPECT_EQ(fs::is_symlink(folder), is_link) << name;
      }
      for (const auto& [path, mode] : row.kept) {
        EXPECT_EQ(mode_bits(dir_ / path), mode) << name << ": " << path;
      }
    }
  }
}

// A refusal names the folder at fault and what mends it, for the screen that
// tells the user what to do before Retry.
TEST_F(AtomicWrite, APrivateFolderRefusalNamesWhereItFailsAndWhatMendsIt) {
  using Mend = PrivateFolderError::Mend;
  const fs::path folder = dir_ / "x" / "y" / "private";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    fs::path at;
    Mend mend;
  };
  const Row rows[] = {
      {"AParentOthersMayWrite", [&] { parent_of_mode(0777)(dir_, folder); }, dir_ / "x", Mend::narrow_writers},
      {"ALinkAtItsName", [&] { link_to_folder(0700)(dir_, folder); }, folder, Mend::move_aside},
      {"AFileAtItsName",
       [&] {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       folder, Mend::move_aside},
      {"UnderProc",
       [&] {
         fs::create_directories(dir_ / "real");
         fs::create_directories(dir_ / "x");
         fs::create_directory_symlink(fs::path("/proc/self/root") / (dir_ / "real").relative_path(), dir_ / "x" / "y");
       },
       {}, Mend::none},
  };
  for (const auto& row : rows) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0700));
    row.prepare();
    const auto made = make_private_folder(folder);
    ASSERT_FALSE(made.ok()) << row.name;
    ASSERT_EQ(made.error().kind, PrivateFolderError::Kind::not_ours) << row.name;
    if (row.mend != Mend::none) {
      EXPECT_EQ(made.error().at, row.at.string()) << row.name;
    }
    EXPECT_EQ(made.error().mend, row.mend) << row.name << ": " << made.error().reason;
    if (row.mend == Mend::narrow_writers) {
      EXPECT_TRUE(made.error().reason.starts_with(made.error().at)) << row.name << ": " << made.error().reason;
    }
  }
}

// What the screen tells the user to do: narrow who may write a folder of
// theirs; a folder of root's they cannot narrow, so they move it aside.
// Seen as another user (bob) here, a folder made by the test's own root run
// is root's.
TEST_F(AtomicWrite, TheRefusalsGuidanceSaysWhatThisUserCanDo) {
  const fs::path folder = dir_ / "x" / "y" / "private";
  struct Row {
    const char* name;
    std::optional<uid_t> me;
    std::string guidance;
  };
  const std::string at = (dir_ / "x").string();
  const Row rows[] = {
      {"a folder of this user's", std::nullopt,
       "Make " + at + " writable by you alone (for example chmod go-w " + at + "), then choose Retry."},
      {"a folder of root's", testing::kBobUid, "Move " + at + " aside, then choose Retry."},
  };
  for (const auto& row : rows) {
    if (row.me && ::geteuid() != 0) continue;  // only root's run makes a folder of root's
    fs::remove_all(dir_ / "x");
    parent_of_mode(0777)(dir_, folder);
    testing::set_this_user(row.me);
    const auto made = make_private_folder(folder);
    testing::set_this_user(std::nullopt);
    ASSERT_FALSE(made.ok()) << row.name;
    EXPECT_EQ(made.error().at, at) << row.name << ": " << made.error().reason;
    EXPECT_EQ(logs::folder_refusal_guidance(made.error()), row.guidance) << row.name << ": " << made.error().reason;
  }
}

// The folders on the way to a data folder the program makes are its user's
// alone under any mask; what exists is left as it is.
TEST_F(AtomicWrite, OwnFoldersAreMadeForThisUserAloneUnderAnyMask) {
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    fs::remove_all(dir_ / "a");
    fs::create_directories(dir_ / "a");
    fs::permissions(dir_ / "a", fs::perms(0755));
    const mode_t old_mask = ::umask(mask);
    const auto made = make_own_folders(dir_ / "a" / "b" / "c");
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << "mask " << mask << ": " << made.error().message();
    EXPECT_EQ(mode_bits(dir_ / "a"), 0755u) << "mask " << mask << ": an existing folder was changed";
    EXPECT_EQ(mode_bits(dir_ / "a" / "b"), 0700u) << "mask " << mask;
    EXPECT_EQ(mode_bits(dir_ / "a" / "b" / "c"), 0700u) << "mask " << mask;
  }
  std::ofstream(dir_ / "file") << "x";
  const auto under_a_file = make_own_folders(dir_ / "file" / "b");
  ASSERT_FALSE(under_a_file.ok());
  EXPECT_EQ(under_a_file.error(), std::errc::not_a_directory);
}

// The system's answer for this user's own primary group: read through the
// system's databases, it names the group as they do, and this user is in it.
TEST(GroupFacts, ThisUsersPrimaryGroupHasThisUser) {
  const GroupFacts facts = group_facts(::getegid());
  EXPECT_NE(facts.standing, GroupFacts::Standing::not_a_member) << facts.name;
  const struct group* entry = ::getgrgid(::getegid());
  EXPECT_EQ(facts.name, entry ? std::string(entry->gr_name) : std::to_string(::getegid()));
}

}  // namespace
}  // namespace tarn
