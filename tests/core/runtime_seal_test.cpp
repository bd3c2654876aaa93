// The runtime check against another account on the same machine: the folders
// above the runtime, a swap of the runtime between the check and the launch,
// and a swap while the check runs.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/runtime_trust.hpp"
#include "core/test_support.hpp"
#include "support/account_databases.hpp"
#include "support/log_capture.hpp"

namespace tarn::core::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLaunchId = "launch-1234";
constexpr uid_t kNobody = 65534;

std::string ownership() { return ownership_refusal("help.tarnagent.test"); }

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string shell_quoted(const fs::path& path) { return shell_quoted(std::string_view(path.native())); }
std::string shell_quoted(const std::string& text) { return shell_quoted(std::string_view(text)); }

// Runs a shell command as the other account; true when it succeeded.
bool run_as_nobody(const std::string& command) {
  const std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c " + shell_quoted(command);
  return std::system(line.c_str()) == 0;
}

void make_folder(const fs::path& path, unsigned mode) {
  fs::create_directory(path);
  fs::permissions(path, static_cast<fs::perms>(mode));
}

struct SealedRuntime {
  fs::path root;
  RuntimeTrust trust;
};

// A sealed runtime in `dir`/<folders...>/runtime, every folder on the way
// (`dir` too) with mode 0755, whatever the umask.
SealedRuntime runtime_below(const fs::path& dir, std::initializer_list<const char*> folders) {
  fs::permissions(dir, static_cast<fs::perms>(0755));
  fs::path at = dir;
  for (const char* folder : folders) make_folder(at /= folder, 0755);
  const fs::path root = at / "runtime";
  return {root, trust_in(make_runtime(root))};
}

// ---- the folders above the runtime ----

struct ParentRow {
  const char* name;
  unsigned mode;              // of the folder that holds the runtime
  std::optional<uid_t> owner;  // none: the trusted owner (this process)
  bool passes;
  bool needs_root = false;
};

const std::vector<ParentRow>& parent_rows() {
  static const std::vector<ParentRow> rows = {
      {"OwnedAndClosed", 0755, std::nullopt, true},
      {"WritableByOthers", 0757, std::nullopt, false},
      {"WritableByGroup", 0775, std::nullopt, false},
      {"WritableByAllWithoutStickyBit", 0777, std::nullopt, false},
      // Like /tmp: others may add names but not rename ours.
      {"RootOwnedWithStickyBit", 01777, 0, true, true},
      {"OwnedByAnotherUser", 0755, kNobody, false, true},
      {"AnotherUsersStickyFolder", 01777, kNobody, false, true},
  };
  return rows;
}

class ParentTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ParentTable, EveryFolderAboveTheRuntimeIsOutOfReachOfOthers) {
  const ParentRow& row = parent_rows()[GetParam()];
  if (row.needs_root && !running_as_root()) GTEST_SKIP() << "changing a folder's owner needs root";
  // This user's group has another member: what it may write counts as others'.
  const tarn::testing::FixtureAccounts accounts(tarn::testing::shared_group_accounts());
  TempDir dir;
  // The row's folder is two levels above the runtime: the walk goes on past
  // the runtime's own folder.
  const auto [root, trust] = runtime_below(dir.path(), {"parent", "inner"});
  const fs::path parent = dir.path() / "parent";
  fs::permissions(parent, static_cast<fs::perms>(row.mode));
  if (row.owner) {
    ASSERT_EQ(::chown(parent.c_str(), *row.owner, *row.owner), 0) << row.name;
  }

  const auto answer = resolve_research_runtime(root, kLaunchId, trust);
  if (row.passes) {
    EXPECT_TRUE(answer.ok()) << row.name << ": " << answer.error().message;
  } else {
    ASSERT_FALSE(answer.ok()) << row.name;
    EXPECT_EQ(answer.error().message, ownership()) << row.name;
    EXPECT_TRUE(answer.error().fatal) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ParentTable, ::testing::Range<std::size_t>(0, parent_rows().size()),
                         [](const auto& info) { return std::string(parent_rows()[info.param].name); });

// ---- who else may change it: the rule of the data folder's walk ----

// The access list value of "system.posix_acl_access": the owner's entry,
// `bob` with write, the owning group's, a mask with write and others'.
std::string access_list_letting_bob_write(unsigned group_perm) {
  std::string value;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  const std::uint32_t none = 0xffffffff;
  for (const auto& [tag, perm, id] : std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{
           {0x01, 07, none}, {0x02, 07, tarn::testing::kBobUid}, {0x04, group_perm, none}, {0x10, 07, none},
           {0x20, 05, none}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return value;
}

struct WriterRow {
  const char* name;
  tarn::testing::Accounts accounts;
  // Makes the row's folder or file writable by its group (and more); answers
  // the errno of a step that failed, ENOTSUP when the file system keeps no
  // access lists.
  std::function<int(const fs::path& parent, const fs::path& root)> open_up;
  std::string at;   // what is at fault, below the test's folder ("parent", "runtime/..."); empty: it passes
  std::string why;  // the rest of the log line after it
  bool another_owner = false;  // the runtime and its folders belong to bob, who is trusted
};

int set_mode(const fs::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

const std::vector<WriterRow>& writer_rows() {
  using tarn::testing::private_group_accounts;
  using tarn::testing::shared_group_accounts;
  const auto group_writable_parent = [](const fs::path& parent, const fs::path&) { return set_mode(parent, 0775); };
  static const std::vector<WriterRow> rows = {
      // A clone under the usual mask 002, this user's private group.
      {"a folder above of this user's private group", private_group_accounts(), group_writable_parent, "", ""},
      {"files and folders of the runtime of this user's private group", private_group_accounts(),
       [](const fs::path&, const fs::path& root) {
         return set_mode(root / "tarnagentd" / "payload", 0775) | set_mode(root / "tarnagentd" / "payload" / "data.txt", 0664) |
                set_mode(root, 02775);
       },
       "", ""},
      {"a folder above whose group has another member", shared_group_accounts(), group_writable_parent, "parent",
       " is writable by the group staff, which has other members"},
      {"a file of the runtime whose group has another member", shared_group_accounts(),
       [](const fs::path&, const fs::path& root) { return set_mode(root / "tarnagentd" / "payload" / "data.txt", 0664); },
       "parent/inner/runtime/tarnagentd/payload/data.txt", " is writable by the group staff, which has other members"},
      {"a folder above with an access list letting another account write", private_group_accounts(),
       [](const fs::path& parent, const fs::path&) {
         const std::string value = access_list_letting_bob_write(05);
         return ::setxattr(parent.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
       },
       "parent", " has an access list that lets other accounts write"},
      {"a file of the runtime with an access list letting another account write", private_group_accounts(),
       [](const fs::path&, const fs::path& root) {
         const std::string value = access_list_letting_bob_write(04);
         const fs::path file = root / "tarnagentd" / "payload" / "data.txt";
         return ::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
       },
       "parent/inner/runtime/tarnagentd/payload/data.txt", " has an access list that lets other accounts write"},
      // Others may add files to a sticky folder: inside the runtime that is a change.
      {"a sticky folder of the runtime open to all", private_group_accounts(),
       [](const fs::path&, const fs::path& root) { return set_mode(root / "tarnagentd" / "payload", 01777); },
       "parent/inner/runtime/tarnagentd/payload", " is writable by others"},
      // Root's shipped runtime, say: what this user's databases say of a
      // group makes that walk no weaker.
      {"a folder above of the private group, the runtime trusted to another account", private_group_accounts(),
       group_writable_parent, "parent", " is writable by its group", true},
      {"a file of the runtime of the private group, the runtime trusted to another account", private_group_accounts(),
       [](const fs::path&, const fs::path& root) { return set_mode(root / "tarnagentd" / "payload" / "data.txt", 0664); },
       "parent/inner/runtime/tarnagentd/payload/data.txt", " is writable by its group", true},
  };
  return rows;
}

class WriterTable : public ::testing::TestWithParam<std::size_t> {};

// A 0775 folder above a runtime this user is trusted to own passes when its
// group is this user's private group (a clone made under the mask 002); the
// same with another member, an access list granting another account write,
// or a trusted owner other than this user is refused, and the process log
// names what is at fault and why while the screen keeps the ownership text.
TEST_P(WriterTable, TheRuntimeWalkAsksWhoElseMayChangeItAsTheDataFolderDoes) {
  const WriterRow& row = writer_rows()[GetParam()];
  if (row.another_owner && !running_as_root()) GTEST_SKIP() << "giving the runtime to another account needs root";
  const tarn::testing::FixtureAccounts accounts(row.accounts);
  TempDir dir;
  auto [root, trust] = runtime_below(dir.path(), {"parent", "inner"});
  const fs::path parent = dir.path() / "parent";
  if (row.another_owner) {
    trust.owner_uid = tarn::testing::kBobUid;
    for (const auto& entry : fs::recursive_directory_iterator(parent)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), tarn::testing::kBobUid, ::getegid()), 0) << row.name;
    }
    ASSERT_EQ(::lchown(parent.c_str(), tarn::testing::kBobUid, ::getegid()), 0) << row.name;
  }
  const int opened = row.open_up(parent, root);
  if (opened == ENOTSUP) GTEST_SKIP() << "this file system keeps no access lists";
  ASSERT_EQ(opened, 0) << row.name << ": " << std::strerror(opened);

  tarn::test::LogCapture log;
  const auto answer = resolve_research_runtime(root, kLaunchId, trust);
  if (row.at.empty()) {
    EXPECT_TRUE(answer.ok()) << row.name << ": " << answer.error().message;
    return;
  }
  ASSERT_FALSE(answer.ok()) << row.name;
  EXPECT_EQ(answer.error().message, ownership()) << row.name;
  EXPECT_TRUE(answer.error().fatal) << row.name;
  EXPECT_THAT(log.lines(), ::testing::Contains("ERROR tarnagent_mantle_lib::core runtime ownership refused: " +
                                               (dir.path() / row.at).string() + row.why))
      << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WriterTable, ::testing::Range<std::size_t>(0, writer_rows().size()),
                         [](const auto& info) {
                           std::string name = writer_rows()[info.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// An entry swapped for another between its status read and its open is
// refused: what was judged must be what was read.
TEST(RuntimeSeal, AnEntrySwappedBetweenItsStatusAndItsOpenIsRefused) {
  const tarn::testing::FixtureAccounts accounts(tarn::testing::private_group_accounts());
  TempDir dir;
  const auto [root, trust] = runtime_below(dir.path(), {"parent"});
  const fs::path file = root / "tarnagentd" / "payload" / "data.txt";
  ASSERT_EQ(set_mode(file, 0664), 0);
  int swaps = 0;
  testing::set_before_entry_open_hook([&](const fs::path& path) {
    if (path != file) return;
    ++swaps;
    fs::rename(file, dir.path() / "aside.txt");
    write_text(file, "another file\n");
    ::chmod(file.c_str(), 0644);
  });
  tarn::test::LogCapture log;
  const auto answer = resolve_research_runtime(root, kLaunchId, trust);
  testing::set_before_entry_open_hook({});
  EXPECT_EQ(swaps, 1);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, ownership());
  EXPECT_THAT(log.lines(), ::testing::Contains("ERROR tarnagent_mantle_lib::core runtime ownership refused: " +
                                               file.string() + " changed while it was checked"));
}

TEST(RuntimeSeal, ReadOnlyMountSkipsTheWalkAboveTheRuntimeToo) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const auto [root, trust] = runtime_below(dir.path(), {"open"});
  fs::permissions(dir.path() / "open", static_cast<fs::perms>(0777));
  const auto writable = resolve_research_runtime(root, kLaunchId, trust);
  ASSERT_FALSE(writable.ok());
  EXPECT_EQ(writable.error().message, ownership());

  // The mount lives in a namespace of one thread of ours, so that the rest of
  // this process never sees it.
  std::string skipped;
  std::optional<Result<RuntimeCommand, LaunchError>> answer;
  bool read_only = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = "no private mount namespace here";
      return;
    }
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skipped = "bind mount refused";
      return;
    }
    if (::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      skipped = "read-only remount refused";
    } else {
      read_only = is_read_only_mount(root);
      answer = resolve_research_runtime(root, kLaunchId, trust);
    }
    ::umount2(root.c_str(), MNT_DETACH);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(read_only);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok()) << answer->error().message;
}

// ---- swaps ----

// The layout a user gets after a "chown -R root" of an unpacked app that sat
// in a folder another account can write: the runtime itself is sealed and
// owned by the trusted owner, its folder is not.
TEST(RuntimeSeal, AnotherAccountSwappingTheRuntimeBeforeTheLaunchIsRefusedBeforeAnyLaunch) {
  if (!running_as_root()) GTEST_SKIP() << "another account's folder needs root";
  TempDir dir;
  const auto [root, trust] = runtime_below(dir.path(), {"shared"});
  const fs::path shared = dir.path() / "shared";
  ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
  const fs::path marker = dir.path() / "impostor-ran";
  const fs::path data = dir.path() / "data";
  make_folder(data, 0700);

  const auto command = resolve_research_runtime(root, kLaunchId, trust);

  // The other account moves the checked runtime aside and plants its own
  // program under the same path.
  const fs::path planted = root / "tarnagentd" / "tarnagentd";
  ASSERT_TRUE(run_as_nobody("mv " + shell_quoted(root) + " " + shell_quoted(shared / "checked") + " && mkdir -p " +
                            shell_quoted(root / "tarnagentd") + " && printf '#!/bin/sh\\necho ran > %s\\n' " +
                            shell_quoted(marker) + " > " + shell_quoted(planted) + " && chmod 755 " + shell_quoted(planted)));

  std::optional<CoreChild> launched;
  if (command.ok()) {
    auto spawned = spawn_core_process(CoreLaunch{command->program, command->args, root, data, std::nullopt});
    if (spawned.ok()) launched.emplace(std::move(spawned).value());
    eventually([&] { return fs::exists(marker); }, 3s);
  }
  EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
  ASSERT_FALSE(command.ok()) << "the check passed on a runtime another account can move";
  EXPECT_EQ(command.error().message, ownership());
}

// The folder whose seal is read must be the very folder whose program is
// answered: a swap while the check runs is refused, not hashed and trusted.
TEST(RuntimeSeal, FolderSwappedWhileTheCheckRunsIsRefused) {
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  const fs::path sealed = dir.path() / "sealed";
  const auto trust = trust_in(make_runtime(sealed));
  // At the first look an unsealed runtime stands where the caller points.
  make_folder(root, 0755);
  make_folder(root / "tarnagentd", 0755);
  write_text(root / "tarnagentd" / "tarnagentd", "#!/bin/sh\nexit 0\n", 0755);

  int swaps = 0;
  testing::set_after_containment_hook([&] {
    if (swaps++ > 0) return;
    fs::rename(root, dir.path() / "unsealed");
    fs::rename(sealed, root);
  });
  const auto answer = resolve_research_runtime(root, kLaunchId, trust);
  testing::set_after_containment_hook({});
  EXPECT_EQ(swaps, 1);
  ASSERT_FALSE(answer.ok()) << "answered " << answer->program << " from a folder it never checked";
  EXPECT_EQ(answer.error().message, "Bundled runtime resource inventory changed.");

  // Nothing about the swapped pair was remembered: the sealed runtime, now in
  // place, is checked in full and passes.
  const auto again = resolve_research_runtime(root, kLaunchId, trust);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

}  // namespace
}  // namespace tarn::core::test
