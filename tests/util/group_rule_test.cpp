// Who else may write to a folder on the way to a private folder, as the
// account databases and the folder's access list tell it: a folder others
// may write passes only when the one group that may is this user's private
// group and its access list lets no other user write. The databases are a
// test's own files; the folders and their access lists are real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logs/setup.hpp"
#include "support/account_databases.hpp"
#include "support/temp_env.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::account_line;
using testing::ada;
using testing::bob;
using testing::group_line;
using testing::kBobGid;
using testing::kBobUid;
using testing::kListingSwitch;
using testing::my_gid;
using testing::my_uid;

// ---- access lists as the system keeps them ----

enum Tag : std::uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};
constexpr std::uint32_t kNoId = 0xffffffff;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;  // r 4, w 2, x 1
  std::uint32_t id = kNoId;
};

// The value of "system.posix_acl_access" holding `entries`, in their order.
std::string acl_value(const std::vector<AclEntry>& entries, std::uint32_t version = 2) {
  std::string value;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return value;
}

// Gives `folder` the access list `entries` (which the system wants in the
// order owner, users, owning group, groups, mask, others); answers the errno.
int set_access_list(const fs::path& folder, const std::vector<AclEntry>& entries) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  const std::string value = acl_value(entries);
  return ::fsetxattr(fd.get(), "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// ---- the rule, over fixture databases and real folders ----

struct RuleRow {
  const char* name;
  std::string passwd;
  std::string group;
  unsigned mode;                // of dir/x, the folder on the way that may let others in
  std::vector<AclEntry> acl;    // its access list, set after the mode; empty: none
  std::string refused;          // what follows "<dir>/x", empty: it passes
  std::string nsswitch = kListingSwitch;
  // Makes the read of the passwd entry at this place fail with EIO.
  std::optional<std::size_t> passwd_fails_at = {};
  std::string subgid = "";  // the subordinate group ids file
};

class GroupRule : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    testing::forget_group_facts();
  }
  void TearDown() override {
    testing::set_group_lookup_bound(kGroupLookupBound);
    testing::wait_for_group_lookups();
    testing::set_account_databases(std::nullopt);
  }
  // Makes dir/x (mode `mode`, then `acl`) and dir/x/y; answers the errno of
  // setting the list.
  int lay_out(unsigned mode, const std::vector<AclEntry>& acl) {
    fs::remove_all(dir_->path() / "x");
    fs::create_directories(dir_->path() / "x" / "y");
    fs::permissions(dir_->path(), fs::perms(0700));
    fs::permissions(dir_->path() / "x", fs::perms(mode));
    return acl.empty() ? 0 : set_access_list(dir_->path() / "x", acl);
  }
  fs::path folder() const { return dir_->path() / "x" / "y" / "private"; }
  std::optional<testing::TempDir> dir_;
};

TEST_F(GroupRule, AFolderOthersMayWritePassesOnlyForThisUsersPrivateGroup) {
  const std::string me = ada();
  const std::string my_group = group_line("ada", my_gid());
  const std::string ours = std::to_string(my_uid());
  // An owner's entry, the owning group's, a mask and others', around `named`.
  const auto acl = [](std::uint16_t group_perm, std::vector<AclEntry> users, std::vector<AclEntry> groups,
                      std::uint16_t mask) {
    std::vector<AclEntry> entries{{kUserObj, 07}};
    entries.insert(entries.end(), users.begin(), users.end());
    entries.push_back({kGroupObj, group_perm});
    entries.insert(entries.end(), groups.begin(), groups.end());
    entries.push_back({kMask, mask});
    entries.push_back({kOther, 0});
    return entries;
  };
  const std::string lists_other_accounts = " has an access list that lets other accounts write";
  // Forty users who may read, then one who may write.
  std::vector<AclEntry> many_readers;
  for (std::uint32_t id = 5000; id < 5040; ++id) many_readers.push_back({kUser, 04, id});
  std::vector<AclEntry> many_then_a_writer = many_readers;
  many_then_a_writer.push_back({kUser, 06, 5040});
  const RuleRow rows[] = {
      // The usual desktop: mask 002 and a private group per user.
      {"this user's private group", me + bob(), my_group, 0775, {}, ""},
      {"this user's private group, listing this user", me, group_line("ada", my_gid(), "ada"), 0775, {}, ""},
      // A domain's "users": every account's primary group, listing nobody,
      // and the other accounts in a directory service that lists none.
      {"a shared primary group listing nobody, accounts in a directory service", me, group_line("users", my_gid()),
       0775, {}, " is writable by the group users, whose members could not be read",
       "passwd: files sss\ngroup: files sss\n"},
      {"a shared primary group listing nobody, not named as this user", me, group_line("users", my_gid()), 0775, {},
       " is writable by the group users, which is not this user's private group"},
      {"this user's group is another account's primary group", me + account_line("bob", kBobUid, my_gid()), my_group,
       0775, {}, " is writable by the group ada, which has other members"},
      {"the account list fails part way",
       account_line("carl", 4244, 4244) + me + account_line("bob", kBobUid, my_gid()), my_group, 0775, {},
       " is writable by the group ada, whose members could not be read", kListingSwitch, 1},
      {"a second entry of the group's number lists another account", me + bob(),
       my_group + group_line("ada-share", my_gid(), "bob"), 0775, {},
       " is writable by the group ada, which has other members"},
      {"the group database comes from a directory service", me + bob(), my_group, 0775, {},
       " is writable by the group ada, whose members could not be read", "passwd: files\ngroup: files sss\n"},
      {"the group has no entry", me + bob(), group_line("staff", kBobGid, "bob"), 0775, {},
       " is writable by the group " + std::to_string(my_gid()) + ", which is not this user's private group"},
      {"this user's account is named as the group's number, which has no entry",
       account_line(std::to_string(my_gid()), my_uid(), my_gid()) + bob(), group_line("staff", kBobGid, "bob"), 0775,
       {}, " is writable by the group " + std::to_string(my_gid()) + ", which is not this user's private group"},
      {"the member list names a name that is nobody's account", me + bob(), group_line("ada", my_gid(), "carol"),
       0775, {}, " is writable by the group ada, which has other members"},
      {"the group has a password", me + bob(), "ada:$6$salt$hash:" + std::to_string(my_gid()) + ":\n", 0775, {},
       " is writable by the group ada, which has other members"},
      {"a second entry of the group's number has a password", me + bob(),
       my_group + "ada-share:$6$salt$hash:" + std::to_string(my_gid()) + ":\n", 0775, {},
       " is writable by the group ada, which has other members"},
      {"the group's password is locked", me + bob(), "ada:!*:" + std::to_string(my_gid()) + ":\n", 0775, {}, ""},
      {"another account's subordinate group ids cover the group", me + bob(), my_group, 0775, {},
       " is writable by the group ada, which has other members", kListingSwitch, {},
       "ada:" + std::to_string(my_gid()) + ":1\nbob:" + std::to_string(my_gid()) + ":1\n"},
      {"another account's subordinate group ids, by number, cover the group", me + bob(), my_group, 0775, {},
       " is writable by the group ada, which has other members", kListingSwitch, {},
       std::to_string(kBobUid) + ":" + std::to_string(my_gid()) + ":65536\n"},
      {"subordinate group ids of this user, and of another beside the group", me + bob(), my_group, 0775, {}, "",
       kListingSwitch, {},
       std::to_string(my_uid()) + ":" + std::to_string(my_gid()) + ":1\nbob:" + std::to_string(my_gid() + 1) +
           ":65536\n"},
      {"another account bears this user's name", me + account_line("ada", kBobUid, kBobGid),
       group_line("ada", my_gid(), "ada"), 0775, {}, " is writable by the group ada, which has other members"},
      // Access lists: with one, the mode's group bits are its mask.
      {"an access list lets another user write", me + bob(), my_group, 0700, acl(05, {{kUser, 07, kBobUid}}, {}, 07),
       lists_other_accounts},
      {"an access list names another user, its mask takes write away", me + bob(), my_group, 0700,
       acl(05, {{kUser, 07, kBobUid}}, {}, 05), ""},
      {"an access list lets a group of others write", me + bob(),
       my_group + group_line("staff", kBobGid, "bob"), 0700, acl(05, {}, {{kGroup, 07, kBobGid}}, 07),
       lists_other_accounts},
      {"an access list lets this user write", me + bob(), my_group, 0700,
       acl(05, {{kUser, 07, my_uid()}}, {}, 07), ""},
      {"an access list lets this user and another user write", me + bob(), my_group, 0700,
       acl(05, {{kUser, 07, std::min(my_uid(), kBobUid)}, {kUser, 07, std::max(my_uid(), kBobUid)}}, {}, 07),
       lists_other_accounts},
      {"an access list lets this user's private group write", me + bob(), my_group, 0700,
       acl(05, {}, {{kGroup, 07, my_gid()}}, 07), ""},
      // The owning group's entry by its own right, not by the mask.
      {"an access list keeps write from a shared owning group", me + bob(), group_line("staff", my_gid(), "bob"), 0700,
       acl(05, {{kUser, 07, my_uid()}}, {}, 07), ""},
      {"an access list lets a shared owning group write", me + bob(), group_line("staff", my_gid(), "bob"), 0700,
       acl(07, {{kUser, 07, my_uid()}}, {}, 07), " is writable by the group staff, which has other members"},
      {"a long access list lets another user write at its end", me + bob(), my_group, 0700,
       acl(05, many_then_a_writer, {}, 07), lists_other_accounts},
      {"a long access list lets nobody else write", me + bob(), my_group, 0700, acl(05, many_readers, {}, 07), ""},
      {"an access list lets two groups write", me + bob(), my_group + group_line("ada2", kBobGid), 0700,
       acl(07, {}, {{kGroup, 07, kBobGid}}, 07), lists_other_accounts},
  };
  const bool lists_work = lay_out(0700, acl(05, {{kUser, 07, kBobUid}}, {}, 07)) == 0;
  int skipped = 0;
  for (const mode_t mask : {mode_t{002}, mode_t{077}}) {
    for (const RuleRow& row : rows) {
      const std::string name = std::string(row.name) + (mask == 002 ? " (mask 002)" : " (mask 077)");
      if (!row.acl.empty() && !lists_work) {
        ++skipped;
        continue;
      }
      const int set = lay_out(row.mode, row.acl);
      ASSERT_EQ(set, 0) << name << ": " << std::strerror(set);
      std::function<int(std::string_view, std::size_t)> fault;
      if (row.passwd_fails_at) {
        fault = [at = *row.passwd_fails_at](std::string_view database, std::size_t entry) {
          return database == "passwd" && entry == at ? EIO : 0;
        };
      }
      std::optional<testing::FixtureAccounts> accounts(std::in_place, row.passwd, row.group, row.nsswitch, fault,
                                                       row.subgid);
      const mode_t old_mask = ::umask(mask);
      const auto made = make_private_folder(folder());
      ::umask(old_mask);
      accounts.reset();
      if (row.refused.empty()) {
        EXPECT_TRUE(made.ok()) << name << ": " << (made.ok() ? "" : private_folder_sentence(folder(), made.error()));
        continue;
      }
      if (made.ok()) {
        ADD_FAILURE() << name << ": passed";
        continue;
      }
      EXPECT_EQ(private_folder_sentence(folder(), made.error()),
                folder().string() + std::string(kNotPrivateFolder) + ": " + (dir_->path() / "x").string() + row.refused)
          << name;
      EXPECT_EQ(made.error().at, (dir_->path() / "x").string()) << name;
      EXPECT_EQ(made.error().mend, PrivateFolderError::Mend::narrow_writers) << name;
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " rows with access lists skipped: this file system keeps none";
}

// A default access list in the parent (another user may write whatever is
// made there) is inherited by the folder as it is made: the folder keeps no
// default list of its own.
TEST_F(GroupRule, TheFolderKeepsNoDefaultAccessList) {
  const fs::path parent = dir_->path() / "shared";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms(0700));
  const std::string value =
      acl_value({{kUserObj, 07}, {kUser, 07, kBobUid}, {kGroupObj, 05}, {kMask, 07}, {kOther, 0}});
  {
    const UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    if (::fsetxattr(fd.get(), "system.posix_acl_default", value.data(), value.size(), 0) != 0) {
      if (errno == ENOTSUP) GTEST_SKIP() << "this file system keeps no access lists";
      FAIL() << std::strerror(errno);
    }
  }
  const fs::path data = parent / "data";
  const auto made = make_private_folder(data);
  ASSERT_TRUE(made.ok()) << private_folder_sentence(data, made.error());
  const UniqueFd fd(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  char buf[256];
  EXPECT_LT(::fgetxattr(fd.get(), "system.posix_acl_default", buf, sizeof buf), 0) << "a default list was kept";
  EXPECT_EQ(errno, ENODATA);
}

// A folder others may write whose access list cannot be read is refused
// (the list may name anyone); only "no list here" lets the mode alone count.
TEST_F(GroupRule, AnAccessListThatCannotBeReadRefusesTheFolder) {
  struct Row {
    int error;
    std::string refused;  // empty: it passes
  };
  const Row rows[] = {
      {ENODATA, ""},
      {ENOTSUP, ""},
      {EIO, std::string(" cannot be read: ") + std::strerror(EIO)},
      {EACCES, std::string(" cannot be read: ") + std::strerror(EACCES)},
  };
  testing::FixtureAccounts accounts(testing::private_group_accounts());
  ASSERT_EQ(lay_out(0775, {}), 0);
  for (const Row& row : rows) {
    testing::set_access_list_fault([&] { return row.error; });
    const auto made = make_private_folder(folder());
    testing::set_access_list_fault(nullptr);
    if (row.refused.empty()) {
      EXPECT_TRUE(made.ok()) << std::strerror(row.error) << ": "
                             << (made.ok() ? "" : private_folder_sentence(folder(), made.error()));
    } else {
      EXPECT_EQ(made.ok() ? "(passed)" : made.error().reason, (dir_->path() / "x").string() + row.refused);
    }
  }
}

// ---- what is remembered, and for how long a walk waits ----

// A fifo standing for a database that does not answer: a lookup that opens
// it waits there until the test lets it read. Once a lookup has opened it,
// the gate holds it open for writing, so that the lookup goes on waiting in
// its read wherever the fifo is moved. Once the gate is opened, or the test
// is left by any way (a failed assertion included), the fifo is gone: every
// lookup that opened it reads the end, and one that comes later (a lookup
// the code should not have started) finds no database, so a fault fails the
// test instead of leaving a lookup that the fixture waits for stuck.
class FifoGate {
 public:
  explicit FifoGate(fs::path path) : path_(std::move(path)) {}
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;
  ~FifoGate() {
    if (released_) return;
    // Open for reading and writing, this end never waits and is a writer to
    // every lookup in its open; the name goes before the ends close.
    const UniqueFd both(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ::unlink(path_.c_str());
  }
  bool make() { return ::mkfifo(path_.c_str(), 0600) == 0; }
  // Waits until a lookup has opened the fifo (a lookup's thread may start
  // late on a busy machine); false when none did within `bound`.
  bool wait_for_reader(std::chrono::milliseconds bound = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!writer_) {
      // Opening for writing without waiting succeeds only once a reader has
      // the fifo open.
      writer_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer_) break;
      if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::fcntl(writer_.get(), F_SETFL, 0) == 0;
  }
  // Lets the waiting lookup read `text` and the end; answers the errno, 0
  // when written.
  int open_with(const std::string& text) {
    if (!wait_for_reader()) return errno == 0 || errno == ENXIO ? ETIMEDOUT : errno;
    released_ = true;
    const UniqueFd writer = std::move(writer_);
    const bool written = ::write(writer.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::unlink(path_.c_str());
    return written ? 0 : error;
  }
  const fs::path& path() const { return path_; }
  // Moves the fifo to `to` (a lookup waiting in it waits on).
  bool move_to(fs::path to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) return false;
    path_ = std::move(to);
    return true;
  }

 private:
  fs::path path_;
  UniqueFd writer_;
  bool released_ = false;
};

// A folder of mode 0775 on the way, its group this user's private group in
// the fixture's files.
class GroupLookups : public GroupRule {
 protected:
  // The folder on the way is laid out, and the accounts' passwd database is
  // `gate`'s fifo (made here): a lookup waits there, and a walk gives up
  // on it after 20 ms.
  void read_accounts_through(const testing::FixtureAccounts& accounts, FifoGate& gate) {
    ASSERT_TRUE(gate.make()) << std::strerror(errno);
    testing::AccountDatabases stuck = accounts.databases();
    stuck.passwd = gate.path();
    testing::set_account_databases(stuck);
    testing::set_group_lookup_bound(std::chrono::milliseconds(20));
    ASSERT_EQ(lay_out(0775, {}), 0);
  }
  bool passes() { return make_private_folder(folder()).ok(); }
  std::string refusal() {
    const auto made = make_private_folder(folder());
    return made.ok() ? "(passed)" : made.error().reason;
  }
};

// A database that does not answer (a fifo nobody writes yet): the walk gives
// up after the bound, a second walk joins the same lookup instead of
// starting another, and once the database answers the answer is kept, so
// that later walks (one per log line) read no database at all.
TEST_F(GroupLookups, AStuckLookupHoldsNoWalkLongerThanTheBoundAndIsJoined) {
  testing::FixtureAccounts accounts("", group_line("ada", my_gid()));
  FifoGate gate(accounts.dir() / "passwd-gate");
  ASSERT_NO_FATAL_FAILURE(read_accounts_through(accounts, gate));
  const std::size_t before = testing::group_lookups_started();
  // Before any answer the group is known by its number only; the user is
  // told that trying again may help (the refusal is not remembered).
  const std::string unread = (dir_->path() / "x").string() + " is writable by the group " + std::to_string(my_gid()) +
                             ", whose members could not be read in time; choose Retry";

  const auto first = make_private_folder(folder());
  ASSERT_FALSE(first.ok()) << "the first walk passed";
  EXPECT_EQ(first.error().reason, unread) << "the first walk";
  // Nobody's write is known to be in the way: only asking again helps.
  EXPECT_EQ(first.error().mend, PrivateFolderError::Mend::retry);
  EXPECT_EQ(logs::folder_refusal_guidance(first.error()), "Choose Retry.");
  EXPECT_EQ(refusal(), unread) << "the second walk";
  EXPECT_EQ(testing::group_lookups_started(), before + 1) << "the second walk did not join the first lookup";

  // The gate opens: the lookup reads this user's account and ends.
  const int opened = gate.open_with(ada());
  ASSERT_EQ(opened, 0) << std::strerror(opened);
  testing::wait_for_group_lookups();
  // The database it read is gone (the fifo gives way to a file): an answer
  // holds only while the files it was read from stay, so it is asked once more.
  testing::write_text(gate.path(), ada());
  for (int line = 0; line < 10; ++line) EXPECT_TRUE(passes()) << "walk " << line;
  EXPECT_EQ(testing::group_lookups_started(), before + 2) << "a remembered answer was asked again";
}

// A database that stopped answering comes back: once the stuck lookup is
// stale, the next walk starts one fresh lookup in its place and has its
// answer (the stuck one is never asked about again).
TEST_F(GroupLookups, AStaleLookupMakesRoomForAFreshOne) {
  testing::FixtureAccounts accounts("", group_line("ada", my_gid()));
  FifoGate gate(accounts.dir() / "passwd-gate");
  const fs::path passwd = gate.path();
  ASSERT_NO_FATAL_FAILURE(read_accounts_through(accounts, gate));
  const std::size_t before = testing::group_lookups_started();
  EXPECT_FALSE(passes()) << "the first walk passed";
  ASSERT_EQ(testing::group_lookups_started(), before + 1);
  ASSERT_TRUE(gate.wait_for_reader()) << "the lookup never opened the database";

  // The database answers at its place again; the first lookup still waits
  // in the fifo, moved aside, and is stale from now on.
  ASSERT_TRUE(gate.move_to(accounts.dir() / "passwd-aside")) << std::strerror(errno);
  testing::write_text(passwd, ada());
  testing::set_group_lookup_bound(std::chrono::minutes(10));
  testing::set_group_lookup_stale_after(std::chrono::milliseconds(0));
  EXPECT_TRUE(passes()) << "the walk joined the stuck lookup";
  EXPECT_EQ(testing::group_lookups_started(), before + 2);
  EXPECT_TRUE(passes());
  EXPECT_EQ(testing::group_lookups_started(), before + 2) << "the fresh answer was not kept";
  // The stuck lookup ends at last, on what it read then: the newer answer
  // stays, and walks go on asking nobody.
  const int opened = gate.open_with("");
  ASSERT_EQ(opened, 0) << std::strerror(opened);
  testing::wait_for_group_lookups();
  EXPECT_TRUE(passes()) << "after the stuck lookup ended";
  EXPECT_EQ(testing::group_lookups_started(), before + 2) << "the stuck lookup's late answer replaced the fresh one";
}

// A group has at most one fresh lookup beside a stuck one: when that one
// gets stuck as well, walks join it rather than start a lookup each.
TEST_F(GroupLookups, AGroupHasOneFreshLookupBesideAStuckOne) {
  testing::FixtureAccounts accounts("", group_line("ada", my_gid()));
  const fs::path passwd = accounts.dir() / "passwd-gate";
  FifoGate first_gate(passwd);
  ASSERT_NO_FATAL_FAILURE(read_accounts_through(accounts, first_gate));
  const std::size_t before = testing::group_lookups_started();
  EXPECT_FALSE(passes()) << "the first walk passed";
  ASSERT_EQ(testing::group_lookups_started(), before + 1);
  ASSERT_TRUE(first_gate.wait_for_reader()) << "the first lookup never opened the database";

  // The first lookup waits aside; the fresh one waits at the database's place.
  ASSERT_TRUE(first_gate.move_to(accounts.dir() / "passwd-aside")) << std::strerror(errno);
  FifoGate second_gate(passwd);
  ASSERT_TRUE(second_gate.make()) << std::strerror(errno);
  testing::set_group_lookup_stale_after(std::chrono::milliseconds(0));
  EXPECT_FALSE(passes()) << "the second walk passed";
  ASSERT_EQ(testing::group_lookups_started(), before + 2) << "no fresh lookup beside the stale one";
  ASSERT_TRUE(second_gate.wait_for_reader()) << "the fresh lookup never opened the database";
  for (int walk = 0; walk < 3; ++walk) EXPECT_FALSE(passes()) << "walk " << walk;
  EXPECT_EQ(testing::group_lookups_started(), before + 2) << "a third lookup of the group";
}

// A stuck lookup that a fresh one replaced gives its room back when it
// ends at last: after a directory outage, a lookup that gets stuck later is
// replaced again, rather than joined (and "could not be read in time")
// until a relaunch.
TEST_F(GroupLookups, AReplacedLookupThatEndsGivesItsRoomBack) {
  testing::FixtureAccounts accounts("", group_line("ada", my_gid()));
  const fs::path passwd = accounts.dir() / "passwd-gate";
  FifoGate first_gate(passwd);
  ASSERT_NO_FATAL_FAILURE(read_accounts_through(accounts, first_gate));
  EXPECT_FALSE(passes()) << "the first walk passed";
  ASSERT_TRUE(first_gate.wait_for_reader()) << "the first lookup never opened the database";
  ASSERT_TRUE(first_gate.move_to(accounts.dir() / "passwd-first")) << std::strerror(errno);
  FifoGate second_gate(passwd);
  ASSERT_TRUE(second_gate.make()) << std::strerror(errno);
  testing::set_group_lookup_stale_after(std::chrono::milliseconds(0));
  const std::size_t before = testing::group_lookups_started();
  EXPECT_FALSE(passes()) << "the second walk passed";
  ASSERT_EQ(testing::group_lookups_started(), before + 1) << "no fresh lookup beside the stale one";
  ASSERT_TRUE(second_gate.wait_for_reader()) << "the fresh lookup never opened the database";

  // The first lookup ends; replaced, it answers nobody.
  ASSERT_EQ(testing::remembered_group_answers(), 0u);
  const std::size_t threads = testing::group_lookup_threads();
  const int opened = first_gate.open_with("");
  ASSERT_EQ(opened, 0) << std::strerror(opened);
  bool ended = false;
  for (int i = 0; i < 30000 && !ended; ++i) {
    ended = testing::group_lookup_threads() == threads - 1;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(ended) << "the first lookup never ended";
  EXPECT_EQ(testing::remembered_group_answers(), 0u) << "the replaced lookup's answer was kept";

  // The directory is back; the second lookup is stuck and stale by now.
  ASSERT_TRUE(second_gate.move_to(accounts.dir() / "passwd-second")) << std::strerror(errno);
  testing::write_text(passwd, ada());
  testing::set_group_lookup_bound(std::chrono::minutes(10));
  EXPECT_EQ(refusal(), "(passed)") << "the walk joined the stuck lookup";
  EXPECT_EQ(testing::group_lookups_started(), before + 2);
  const int second = second_gate.open_with("");
  ASSERT_EQ(second, 0) << std::strerror(second);
}

// A walk waits for group answers once in all, not once a folder: a folder
// whose checks took the whole bound leaves none for the next folder's
// group, which is then not known in time.
TEST_F(GroupLookups, AWalkWaitsForGroupsOnceInAllNotOnceAFolder) {
  testing::FixtureAccounts accounts(ada() + bob(), group_line("ada", my_gid()) + group_line("bob", kBobGid, "bob"));
  ASSERT_EQ(lay_out(0775, {}), 0);
  EXPECT_TRUE(passes()) << "this user's private group is remembered now";
  // Behind x, y lets bob's group write through its access list.
  const fs::path y = dir_->path() / "x" / "y";
  fs::permissions(y, fs::perms(0770));
  const int set = set_access_list(y, {{kUserObj, 07}, {kGroupObj, 05}, {kGroup, 07, kBobGid}, {kMask, 07}, {kOther, 0}});
  if (set == ENOTSUP) GTEST_SKIP() << "this file system keeps no access lists";
  ASSERT_EQ(set, 0) << std::strerror(set);

  // The read of x's access list takes longer than the bound.
  constexpr auto kBound = std::chrono::milliseconds(1000);
  testing::set_group_lookup_bound(kBound);
  std::atomic<int> reads{0};
  testing::set_access_list_fault([&] {
    if (reads++ == 0) std::this_thread::sleep_for(kBound + std::chrono::milliseconds(200));
    return 0;
  });
  const std::string reason = refusal();
  testing::set_access_list_fault(nullptr);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(reason, y.string() + " is writable by the group " + std::to_string(kBobGid) +
                        ", whose members could not be read in time; choose Retry");
}

// Answers are remembered for at most 256 groups: a walk for each of many
// groups leaves no more behind.
TEST_F(GroupLookups, NoMoreThan256AnswersAreRemembered) {
  testing::FixtureAccounts accounts(ada() + bob(), group_line("ada", my_gid()));
  ASSERT_EQ(lay_out(0775, {}), 0);
  const fs::path x = dir_->path() / "x";
  for (unsigned group = 0; group < 300; ++group) {
    const unsigned gid = 20000 + group;
    const int set = lay_out(0770, {{kUserObj, 07}, {kGroupObj, 05}, {kGroup, 07, gid}, {kMask, 07}, {kOther, 0}});
    if (set == ENOTSUP) GTEST_SKIP() << "this file system keeps no access lists";
    ASSERT_EQ(set, 0) << std::strerror(set);
    ASSERT_EQ(refusal(), x.string() + " has an access list that lets other accounts write") << "group " << gid;
  }
  EXPECT_EQ(testing::remembered_group_answers(), 256u);
}

// Under a switch that names a directory service the answer is "unknown"
// until the switch (or the files compat reads) changes: walks, one per log
// line, do not each start a lookup.
TEST_F(GroupLookups, AnAnswerOwedToTheSwitchHoldsUntilTheSwitchChanges) {
  testing::FixtureAccounts accounts(ada() + bob(), group_line("ada", my_gid()),
                                    "passwd: files sss\ngroup: files sss\n");
  ASSERT_EQ(lay_out(0775, {}), 0);
  const std::size_t before = testing::group_lookups_started();
  const std::string unread =
      (dir_->path() / "x").string() + " is writable by the group ada, whose members could not be read";
  for (int walk = 0; walk < 10; ++walk) EXPECT_EQ(refusal(), unread) << "walk " << walk;
  EXPECT_EQ(testing::group_lookups_started(), before + 1);
  testing::write_text(accounts.databases().nsswitch, kListingSwitch);
  EXPECT_TRUE(passes()) << "the changed switch was not read";
  EXPECT_EQ(testing::group_lookups_started(), before + 2);
}

// A lookup that fails part way is given again for a few seconds, so that a
// burst of walks (a vault call's and its log lines') shares one slow read;
// after that the next walk (a Retry) asks again, and keeps that answer once
// it is whole.
TEST_F(GroupLookups, AnIncompleteAnswerIsKeptAWhileThenAskedAgainAndACompleteOneIsKept) {
  std::atomic<bool> failing{true};
  testing::FixtureAccounts accounts(ada() + bob(), group_line("ada", my_gid()), kListingSwitch,
                                    [&](std::string_view database, std::size_t) {
                                      return database == "passwd" && failing.load() ? EIO : 0;
                                    });
  ASSERT_EQ(lay_out(0775, {}), 0);
  testing::set_incomplete_answer_kept_for(std::chrono::minutes(10));
  const std::size_t before = testing::group_lookups_started();
  EXPECT_FALSE(passes());
  failing = false;
  for (int walk = 0; walk < 5; ++walk) EXPECT_FALSE(passes()) << "walk " << walk << ": the failed answer was not kept";
  EXPECT_EQ(testing::group_lookups_started(), before + 1);
  // Its time is up.
  testing::set_incomplete_answer_kept_for(std::chrono::milliseconds(0));
  EXPECT_TRUE(passes()) << "the failed answer was kept past its time";
  EXPECT_EQ(testing::group_lookups_started(), before + 2);
  failing = true;
  EXPECT_TRUE(passes()) << "the complete answer was not kept";
  EXPECT_EQ(testing::group_lookups_started(), before + 2);
}

// A remembered answer holds while the files it was read from stay: an
// account added to the group, another account's subordinate ids over it, or
// a changed switch is seen at the next walk, not after a relaunch.
TEST_F(GroupLookups, ARememberedAnswerIsAskedAgainWhenItsFilesChange) {
  testing::FixtureAccounts accounts(ada() + bob(), group_line("ada", my_gid()));
  ASSERT_EQ(lay_out(0775, {}), 0);
  const std::string others =
      (dir_->path() / "x").string() + " is writable by the group ada, which has other members";
  struct Row {
    const char* name;
    std::function<void()> change;
    std::string refused;  // empty: passes after the change
  };
  const Row rows[] = {
      {"bob is added to the group", [&] { testing::write_text(accounts.databases().group, group_line("ada", my_gid(), "bob")); },
       others},
      {"bob leaves it again", [&] { testing::write_text(accounts.databases().group, group_line("ada", my_gid())); }, ""},
      {"bob is given the group as a subordinate id",
       [&] { testing::write_text(accounts.databases().subgid, "bob:" + std::to_string(my_gid()) + ":1\n"); }, others},
      {"the subordinate ids are taken back", [&] { testing::write_text(accounts.databases().subgid, ""); }, ""},
      {"the group is made bob's primary group",
       [&] { testing::write_text(accounts.databases().passwd, ada() + account_line("bob", kBobUid, my_gid())); },
       others},
      // The same size, the same file, its modification time put back (a
      // copy that keeps times, an edit within one tick of the clock): the
      // change time still shows it.
      {"bob's primary group moved off it in place, its time put back",
       [&] {
         const fs::path passwd = accounts.databases().passwd;
         struct stat was {};
         ASSERT_EQ(::stat(passwd.c_str(), &was), 0);
         // A number of as many digits as this user's group, not it.
         testing::write_text(passwd, ada() + account_line("bob", kBobUid, my_gid() ^ 1u));
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         // Each setting of the times sets the change time to now: set them
         // until the file system's clock has moved past the change time read
         // before.
         struct stat now {};
         do {
           ASSERT_EQ(::utimensat(AT_FDCWD, passwd.c_str(), times, 0), 0);
           ASSERT_EQ(::stat(passwd.c_str(), &now), 0);
           if (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
         } while (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec);
         EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
         EXPECT_EQ(now.st_size, was.st_size);
         EXPECT_EQ(now.st_ino, was.st_ino);
       },
       ""},
  };
  EXPECT_TRUE(passes()) << "before any change";
  for (const Row& row : rows) {
    // Each row changes a file's size or its change time, so the change shows
    // even when it falls within the same tick of the file system's clock.
    row.change();
    const std::size_t before = testing::group_lookups_started();
    for (int walk = 0; walk < 3; ++walk) {
      EXPECT_EQ(refusal(), row.refused.empty() ? "(passed)" : row.refused) << row.name << ", walk " << walk;
    }
    EXPECT_EQ(testing::group_lookups_started(), before + 1) << row.name;
  }
}

// With the init system's service among the sources, a record added to or
// removed from its folders is seen at the next walk.
TEST_F(GroupLookups, AnAnswerIsAskedAgainWhenTheUserRecordsChange) {
  testing::FixtureAccounts accounts(ada() + bob(), group_line("ada", my_gid()),
                                    "passwd: files systemd\ngroup: files systemd\n");
  testing::AccountDatabases databases = accounts.databases();
  const fs::path records = accounts.dir() / "userdb";
  fs::create_directories(records);
  databases.userdb = {records};
  testing::set_account_databases(databases);
  ASSERT_EQ(lay_out(0775, {}), 0);
  const std::string unread = (dir_->path() / "x").string() + " is writable by the group ada, whose members could not be read";
  struct Row {
    const char* name;
    std::function<void()> change;
    std::string refused;  // empty: passes after the change
  };
  const Row rows[] = {
      {"a user record is added", [&] { testing::write_text(records / "bob.user", "{}\n"); }, unread},
      {"it is removed", [&] { fs::remove(records / "bob.user"); }, ""},
  };
  EXPECT_TRUE(passes()) << "before any change";
  for (const Row& row : rows) {
    row.change();
    const std::size_t before = testing::group_lookups_started();
    for (int walk = 0; walk < 3; ++walk) {
      EXPECT_EQ(refusal(), row.refused.empty() ? "(passed)" : row.refused) << row.name << ", walk " << walk;
    }
    EXPECT_EQ(testing::group_lookups_started(), before + 1) << row.name;
  }
}

// ---- the switch file ----

// Which sources let a scan stand for the whole database; anything the
// switch file says of other databases plays no part.
TEST_F(GroupLookups, OnlySourcesThatListEveryEntryMakeAnAnswerComplete) {
  struct Row {
    const char* name;
    std::optional<std::string> nsswitch;  // none: no switch file
    bool complete;
    std::string passwd_after = "";  // lines after this user's account
    std::string group_after = "";   // lines after this user's group
    std::string record = "";        // a file in a folder of the init system's user records
  };
  const std::string with_systemd = "passwd: files systemd\ngroup: files systemd\n";
  const Row rows[] = {
      {"no switch file", std::nullopt, true},
      {"no lines for the account databases", "hosts: files dns\n", true},
      {"files and systemd", "passwd: files systemd\ngroup: files systemd\n", true},
      {"compat and db, with actions", "passwd:compat [NOTFOUND=return] db\ngroup:\tcompat [ SUCCESS = return ] files\n",
       true},
      {"comments", "# group: sss\npasswd: files # ldap\ngroup: files\n", true},
      {"sss for passwd", "passwd: files sss\ngroup: files\n", false},
      {"ldap for group", "passwd: files\ngroup: files ldap\n", false},
      {"winbind after an action", "passwd: files\ngroup: files [NOTFOUND=continue] winbind\n", false},
      {"nis behind compat", "passwd: compat\ngroup: compat\ngroup_compat: nis\n", false},
      {"a second group line", "passwd: files\ngroup: files\ngroup: files sss\n", false},
      {"sss for another database only", "passwd: files\ngroup: files\nnetgroup: sss\nsudoers: sss\n", true},
      {"sss for initgroups", "passwd: files\ngroup: files\ninitgroups: sss\n", false},
      {"initgroups from files", "passwd: files\ngroup: files\ninitgroups: files\n", true},
      {"compat, a '+' line in the passwd file", "passwd: compat\ngroup: compat\n", false, "+\n"},
      {"compat, a '-' line in the group file", "passwd: compat\ngroup: compat\n", false, "", "-staff\n"},
      {"compat for passwd only, a '+' line in the group file", "passwd: compat\ngroup: files\n", true, "",
       "+\n"},
      {"compat reading files for its special lines, a '+' line",
       "passwd: compat\ngroup: compat\npasswd_compat: files\n", true, "+\n"},
      // The init system's service resolves accounts from its own records,
      // which a scan does not list.
      {"systemd, a user record", with_systemd, false, "", "", "bob.user"},
      {"systemd, a group record", with_systemd, false, "", "", "staff.group"},
      {"systemd, a membership record", with_systemd, false, "", "", "bob:ada.membership"},
      {"systemd, other files beside the records", with_systemd, true, "", "", "README"},
      {"files only, a user record", "passwd: files\ngroup: files\n", true, "", "", "bob.user"},
  };
  for (const Row& row : rows) {
    // A switch that names a directory service is not scanned past: its list
    // of accounts may be long, and would prove nothing.
    bool read_accounts = false;
    testing::FixtureAccounts accounts(ada() + row.passwd_after, group_line("ada", my_gid()) + row.group_after,
                                      row.nsswitch.value_or(""),
                                      [&](std::string_view database, std::size_t) {
                                        read_accounts = read_accounts || database == "passwd";
                                        return 0;
                                      });
    testing::AccountDatabases databases = accounts.databases();
    if (!row.nsswitch) databases.nsswitch = accounts.dir() / "missing";
    databases.userdb = {accounts.dir() / "no-records", accounts.dir() / "userdb"};
    fs::create_directories(accounts.dir() / "userdb");
    if (!row.record.empty()) testing::write_text(accounts.dir() / "userdb" / row.record, "{}\n");
    testing::set_account_databases(databases);
    const GroupFacts facts = group_facts(my_gid());
    EXPECT_EQ(facts.complete, row.complete) << row.name;
    EXPECT_EQ(facts.standing, row.complete ? GroupFacts::Standing::private_group : GroupFacts::Standing::unknown)
        << row.name;
    EXPECT_EQ(facts.name, "ada") << row.name;
    EXPECT_EQ(read_accounts, row.complete) << row.name;
  }
}

// ---- reading access lists ----

TEST(AccessListWriters, WriteCountsUnderTheMaskAndAnUnknownEntryIsAWriter) {
  struct Row {
    const char* name;
    std::string value;
    bool readable;
    bool extended = false;
    bool owning_group = false;
    std::vector<unsigned> users = {};
    std::vector<unsigned> groups = {};
    bool unknown_writer = false;
  };
  const std::vector<AclEntry> base{{kUserObj, 07}, {kGroupObj, 07}, {kOther, 05}};
  const Row rows[] = {
      {"the three base entries", acl_value(base), true, false, true},
      {"named entries under a mask with write",
       acl_value({{kUserObj, 07}, {kUser, 06, 7}, {kUser, 04, 8}, {kGroupObj, 05}, {kGroup, 02, 9}, {kMask, 07},
                  {kOther, 0}}),
       true, true, false, {7}, {9}},
      {"named entries under a mask without write",
       acl_value({{kUserObj, 07}, {kUser, 07, 7}, {kGroupObj, 07}, {kGroup, 07, 9}, {kMask, 05}, {kOther, 0}}), true,
       true},
      {"the mask bounds entries before and after it",
       acl_value({{kUserObj, 07}, {kMask, 04}, {kUser, 07, 7}, {kGroupObj, 07}, {kOther, 0}}), true, true},
      {"an unknown entry with write", acl_value({{kUserObj, 07}, {kGroupObj, 05}, {0x40, 02, 5}, {kOther, 0}}), true,
       true, false, {}, {}, true},
      {"an unknown entry without write", acl_value({{kUserObj, 07}, {kGroupObj, 05}, {0x40, 05, 5}, {kOther, 0}}), true,
       true},
      {"an unknown entry's write is not masked", acl_value({{kUserObj, 07}, {0x40, 02, 5}, {kMask, 0}, {kOther, 0}}),
       true, true, false, {}, {}, true},
      {"another version", acl_value(base, 1), false},
      {"a part of an entry", acl_value(base).substr(0, 4 + 8 * 2 + 3), false},
      {"no header", "\x02", false},
      {"two masks", acl_value({{kUserObj, 07}, {kUser, 07, 7}, {kGroupObj, 05}, {kMask, 0}, {kMask, 07}, {kOther, 0}}),
       false},
  };
  for (const Row& row : rows) {
    const AccessListWriters got = access_list_writers(row.value);
    EXPECT_EQ(got.readable, row.readable) << row.name;
    if (!row.readable) continue;
    EXPECT_EQ(got.extended, row.extended) << row.name;
    EXPECT_EQ(got.owning_group, row.owning_group) << row.name;
    EXPECT_EQ(got.users, row.users) << row.name;
    EXPECT_EQ(got.groups, row.groups) << row.name;
    EXPECT_EQ(got.unknown_writer, row.unknown_writer) << row.name;
  }
}

}  // namespace
}  // namespace tarn
