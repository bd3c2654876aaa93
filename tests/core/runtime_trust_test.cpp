// The runtime check against generated, sealed runtimes: one fresh root per
// row, each refusal with its exact sentence.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime_trust.hpp"
#include "core/test_support.hpp"
#include "support/account_databases.hpp"
#include "support/log_capture.hpp"

namespace tarn::core::test {
namespace {

// Each passing answer carries this id back in its arguments as "--launch-id" followed by the id,
// so a row that passes can check that its call was the one answered.
constexpr std::string_view kLaunchId = "launch-1234";
constexpr std::string_view kPass = "";

using tarn::test::LogCapture;

// One generated runtime per test: `root` is the runtime that is checked, and `base` is the
// temporary folder around it, where rows put files meant to lie outside the root. `digest` is the
// seal digest the test will trust, so any row that reseals or rewrites the seal must store the new
// value here.
struct Fixture {
  fs::path base;  // holds the root and anything "outside" it
  fs::path root;
  std::string digest;
  fs::path payload() const { return root / "tarnagentd" / "payload"; }
};

// Rewrites the seal through `edit` and trusts the result.
void edit_seal(Fixture& f, const std::function<void(nlohmann::json&)>& edit) {
  // read_seal parses the current seal and write_seal stores the edited text and returns its
  // digest. Because that digest replaces f.digest, a refusal in a row built on this is about what
  // the manifest says, never about a seal that no longer matches its trusted digest.
  nlohmann::json seal = read_seal(f.root);
  edit(seal);
  f.digest = write_seal(f.root, seal.dump());
}

// `tamper` runs on a freshly made runtime before the single check. An empty `expected` means the
// check must pass, and `log_line`, when set, must appear as a substring of some captured log line.
struct TamperRow {
  const char* name;
  std::function<void(Fixture&)> tamper;
  std::string expected;  // empty: the runtime passes
  std::string log_line = {};
  bool needs_root = false;
};

// The same refusal that containment failures return; rows compare against it as text, like every
// other expected sentence.
std::string integrity() { return std::string(kIntegrityRefused); }
// The sentence as the user reads it, with the support host of trust_in().
std::string ownership() {
  return "This copy of Tarn Agent runs from files your user account can change, so it will not start its research "
         "engine. That happens when the AppImage runs unpacked because FUSE is missing. Install the .deb package, "
         "or install FUSE (the fuse3 package) and run the AppImage again, or install the unpacked app as root: "
         "help.tarnagent.test/support has the steps under \u201cHow do I run the Linux app without FUSE?\u201d";
}

// Changes only the letters a to z, so hex digits and every other byte stay as they were: "ab12"
// becomes "AB12".
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Static so that the instantiation below can take both its range size and its test names from the
// same vector the test reads by index.
const std::vector<TamperRow>& tamper_rows() {
  static const std::vector<TamperRow> rows = {
      {"Untouched", [](Fixture&) {}, ""},
      {"MissingFolder", [](Fixture& f) { fs::remove_all(f.root / "tarnagentd"); }, std::string(kRuntimeMissing)},
      {"MissingProgram", [](Fixture& f) { fs::remove(f.root / "tarnagentd" / "tarnagentd"); },
       "A compatible Python runtime was not found. Reinstall Tarn Agent."},
      {"ProgramLinkedOutside",
       [](Fixture& f) {
         // The program is copied first, so the link points at identical bytes: only the
         // containment check can tell that it resolves outside the root.
         fs::copy_file(f.root / "tarnagentd" / "tarnagentd", f.base / "elsewhere");
         fs::remove(f.root / "tarnagentd" / "tarnagentd");
         fs::create_symlink(f.base / "elsewhere", f.root / "tarnagentd" / "tarnagentd");
       },
       integrity(), "sidecar containment refused: runtime resolves outside the install directory: "},
      {"ProgramIsFolder",
       [](Fixture& f) {
         // The program's path now names a folder, which containment refuses as not a regular file
         // before any seal is read.
         fs::remove(f.root / "tarnagentd" / "tarnagentd");
         fs::create_directory(f.root / "tarnagentd" / "tarnagentd");
       },
       integrity(), "sidecar containment refused: runtime is not a regular file"},
      {"NoValidBuildSeal", [](Fixture& f) { f.digest = "unset"; },
       "This build has no valid embedded runtime seal. Reinstall Tarn Agent."},
      {"SealMissing", [](Fixture& f) { fs::remove(f.root / "runtime-seal.json"); }, "Bundled runtime seal is missing."},
      {"SealOneByteChanged",
       [](Fixture& f) { write_text(f.root / "runtime-seal.json", read_text(f.root / "runtime-seal.json") + " "); },
       "Bundled runtime manifest was changed."},
      {"SealIsLink",
       [](Fixture& f) {
         // The seal's bytes, and so its digest, are unchanged; it is refused only because the root
         // holds a link where the seal should be.
         fs::rename(f.root / "runtime-seal.json", f.base / "seal.json");
         fs::create_symlink(f.base / "seal.json", f.root / "runtime-seal.json");
       },
       "Invalid bundled runtime seal."},
      {"SealOverEightMiB", [](Fixture& f) { f.digest = seal_runtime(f.root, 8388609); },
       "Invalid bundled runtime seal."},
      {"SealOfExactlyEightMiB", [](Fixture& f) { f.digest = seal_runtime(f.root, 8388608); }, ""},
      {"SealDuplicateKey",
       [](Fixture& f) {
         // Puts a second "version" key just after the first brace. write_seal returns the new
         // digest, so the refusal comes from parsing the duplicate key, not from a digest
         // mismatch.
         std::string text = read_text(f.root / "runtime-seal.json");
         text.insert(text.find('{') + 1, "\"version\": 1, ");
         f.digest = write_seal(f.root, text);
       },
       "Invalid bundled runtime manifest."},
      {"EntryWithExtraKey",
       [](Fixture& f) { edit_seal(f, [](auto& s) { s["files"]["tarnagentd/payload/data.txt"]["mode"] = "0644"; }); },
       "Invalid bundled runtime manifest."},
      {"ExtraTopLevelKey", [](Fixture& f) { edit_seal(f, [](auto& s) { s["comment"] = "ignored"; }); }, ""},
      {"Version2", [](Fixture& f) { edit_seal(f, [](auto& s) { s["version"] = 2; }); },
       "Unsupported runtime manifest."},
      {"NoFiles", [](Fixture& f) { edit_seal(f, [](auto& s) { s["files"] = nlohmann::json::object(); }); },
       "Unsupported runtime manifest."},
      {"FileAdded", [](Fixture& f) { write_text(f.payload() / "extra.txt", "more\n"); },
       "Bundled runtime resource inventory changed."},
      {"FileRemoved", [](Fixture& f) { fs::remove(f.root / "tarnagentd" / "payload" / "data.txt"); },
       "Bundled runtime resource inventory changed."},
      {"EmptyFolderAdded",
       [](Fixture& f) {
         // The modes are set explicitly, so the umask cannot make these folders group-writable and
         // turn the case into an ownership refusal. Empty folders are not part of the sealed
         // inventory, and the row passes.
         fs::create_directories(f.payload() / "empty" / "deeper");
         fs::permissions(f.payload() / "empty", static_cast<fs::perms>(0755));
         fs::permissions(f.payload() / "empty" / "deeper", static_cast<fs::perms>(0755));
       },
       ""},
      {"FileReplacedByLinkToTwin",
       [](Fixture& f) {
         // The seal is taken while twin.txt exists. Then data.txt becomes a link to identical
         // content: the inventory still matches, but the entry's kind differs, so the file counts
         // as changed.
         write_text(f.payload() / "twin.txt", read_text(f.payload() / "data.txt"));
         f.digest = seal_runtime(f.root);
         fs::remove(f.payload() / "data.txt");
         fs::create_symlink("twin.txt", f.payload() / "data.txt");
       },
       "Bundled runtime file was changed."},
      {"LinkReplacedByFile",
       [](Fixture& f) {
         // The bytes equal the link's old target; only the kind of entry changed.
         fs::remove(f.payload() / "alias");
         write_text(f.payload() / "alias", read_text(f.payload() / "data.txt"));
       },
       "Runtime symlink was changed."},
      {"LinkRetargeted",
       [](Fixture& f) {
         // other.txt is sealed as well, so after the retarget every name still exists and only the
         // link's target differs from its sealed one.
         write_text(f.payload() / "other.txt", "other\n");
         f.digest = seal_runtime(f.root);
         fs::remove(f.payload() / "alias");
         fs::create_symlink("other.txt", f.payload() / "alias");
       },
       "Runtime symlink escapes or differs from the sealed payload."},
      {"UpperCaseFileDigests",
       [](Fixture& f) {
         // Both the seal and its trusted digest are upper-cased, so only the per-file digests'
         // case is under test, and they are refused. The next row shows that an upper-cased build
         // digest on its own passes.
         edit_seal(f, [](auto& s) {
           for (auto& [key, entry] : s["files"].items()) {
             if (entry["kind"] == "file") entry["sha256"] = ascii_upper(entry["sha256"].template get<std::string>());
           }
         });
         f.digest = ascii_upper(f.digest);
       },
       "Bundled runtime file was changed."},
      {"UpperCaseBuildDigest", [](Fixture& f) { f.digest = ascii_upper(f.digest); }, ""},
      {"AbsoluteLinkSealedAsIs",
       [](Fixture& f) {
         // The link is resealed as it stands and still leads inside the payload, yet an absolute
         // target is refused.
         fs::remove(f.payload() / "alias");
         fs::create_symlink(fs::canonical(f.payload() / "data.txt"), f.payload() / "alias");
         f.digest = seal_runtime(f.root);
       },
       "Runtime symlink escapes or differs from the sealed payload."},
      {"ClimbingLinkInside",
       [](Fixture& f) {
         // From payload, "../payload/data.txt" goes up to tarnagentd and back down into
         // payload/data.txt, so it stays inside and passes.
         fs::create_symlink("../payload/data.txt", f.payload() / "climb");
         f.digest = seal_runtime(f.root);
       },
       ""},
      {"ClimbingLinkOutside",
       [](Fixture& f) {
         // From root/tarnagentd/payload, three steps up reach tarnagentd, then root, then base, so
         // the link lands on base/outside.txt, outside the root.
         write_text(f.base / "outside.txt", "outside\n");
         fs::create_symlink("../../../outside.txt", f.payload() / "escape");
         f.digest = seal_runtime(f.root);
       },
       "Runtime symlink escapes or differs from the sealed payload."},
      {"DanglingLink",
       [](Fixture& f) {
         fs::create_symlink("missing.txt", f.payload() / "dangling");
         f.digest = seal_runtime(f.root);
       },
       "Broken runtime symlink."},
      {"Fifo",
       [](Fixture& f) {
         // An ASSERT inside a lambda only returns from the lambda; the test body checks
         // HasFatalFailure after tamper to stop.
         ASSERT_EQ(::mkfifo((f.payload() / "pipe").c_str(), 0644), 0);
         f.digest = seal_runtime(f.root);
       },
       "Unsupported runtime resource type."},
      {"BackslashNameIsItsOwnPath",
       [](Fixture& f) {
         // "x\\y" beside the sealed "x/y" must not pass for it.
         fs::create_directory(f.payload() / "x");
         // x/y is sealed; "x\\y" is then written as a single name containing a backslash, which
         // must show up as an unsealed extra entry.
         fs::permissions(f.payload() / "x", static_cast<fs::perms>(0755));
         write_text(f.payload() / "x" / "y", "sealed\n");
         f.digest = seal_runtime(f.root);
         write_text(f.payload() / "x\\y", "unsealed\n");
       },
       "Bundled runtime resource inventory changed."},
      {"GroupWritableFile", [](Fixture& f) { fs::permissions(f.payload() / "data.txt", static_cast<fs::perms>(0664)); },
       ownership()},
      {"OtherWritableFolder", [](Fixture& f) { fs::permissions(f.payload(), static_cast<fs::perms>(0757)); },
       ownership()},
      {"OtherWritableRoot", [](Fixture& f) { fs::permissions(f.root, static_cast<fs::perms>(0757)); }, ownership()},
      {"FileOfAnotherUser",
       [](Fixture& f) { ASSERT_EQ(::lchown((f.payload() / "data.txt").c_str(), 65534, 65534), 0); },
       ownership(),
       {},
       true},
      {"LinkOfAnotherUser",
       [](Fixture& f) { ASSERT_EQ(::lchown((f.payload() / "alias").c_str(), 65534, 65534), 0); },
       ownership(),
       {},
       true},
  };
  return rows;
}

class TamperTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TamperTable, AnswersItsSentence) {
  const TamperRow& row = tamper_rows()[GetParam()];
  if (row.needs_root && !running_as_root()) GTEST_SKIP() << "changing a file's owner needs root";
  // This user's group has another member: what it may write counts as others'.
  const tarn::testing::FixtureAccounts accounts(tarn::testing::shared_group_accounts());
  TempDir dir;
  // The digest starts empty and is filled by make_runtime; a row's tamper may then replace it.
  Fixture f{dir.path(), dir.path() / "runtime", {}};
  f.digest = make_runtime(f.root);
  row.tamper(f);
  // Stops here when an ASSERT inside the tamper lambda failed, since that ASSERT only left the
  // lambda.
  if (::testing::Test::HasFatalFailure()) return;

  LogCapture log;
  // Trust is built after tamper, so rows that reseal are judged against their own new digest.
  const auto answer = resolve_research_runtime(f.root, kLaunchId, trust_in(f.digest));
  if (row.expected.empty()) {
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // The answered program is the canonical path of the runtime's own program.
    EXPECT_EQ(answer->program, fs::canonical(f.root / "tarnagentd" / "tarnagentd"));
    EXPECT_THAT(answer->args, ::testing::ElementsAre("--launch-id", std::string(kLaunchId)));
  } else {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, row.expected);
    EXPECT_TRUE(answer.error().fatal);
  }
  if (!row.log_line.empty()) {
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr(row.log_line)));
  }
  // ElementsAre makes this stricter than log_line: the capture must hold exactly this one line,
  // naming the canonical outside path.
  if (std::string_view(row.name) == "ProgramLinkedOutside") {
    // The caller learns nothing more; the log names the resolved program.
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("ERROR tarnagent_mantle_lib::core sidecar containment refused: "
                                                    "runtime resolves outside the install directory: " +
                                                    fs::canonical(f.base / "elsewhere").string()));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TamperTable, ::testing::Range<std::size_t>(0, tamper_rows().size()),
                         [](const auto& info) { return std::string(tamper_rows()[info.param].name); });

// The first full check records this root; later calls on the same folder pass even after in-place
// edits, until a different folder stands at the path.
TEST(RuntimeTrust, CachedRuntimePassesAfterTamperingUntilTheFolderIsSwapped) {
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  const auto trust = trust_in(make_runtime(root));
  ASSERT_TRUE(resolve_research_runtime(root, kLaunchId, trust).ok());

  // Files changed in place after the check: the cached pair still answers.
  write_text(root / "tarnagentd" / "payload" / "extra.txt", "added later\n");
  write_text(root / "tarnagentd" / "payload" / "data.txt", "changed later\n");
  const auto cached = resolve_research_runtime(root, "second", trust);
  ASSERT_TRUE(cached.ok()) << cached.error().message;
  EXPECT_THAT(cached->args, ::testing::ElementsAre("--launch-id", "second"));

  // Another folder put in its place (as through a writable ancestor) is not
  // the runtime that was checked: it is checked in full.
  fs::rename(root, dir.path() / "checked");
  // copy_symlinks keeps the alias as a link instead of copying what it points to. The copy
  // includes extra.txt, which was never sealed, so the full check fails on the inventory.
  fs::copy(dir.path() / "checked", root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Sets the copy's mode so that its root's mode is not what makes the check fail.
  fs::permissions(root, static_cast<fs::perms>(0755));
  const auto swapped = resolve_research_runtime(root, kLaunchId, trust);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().message, "Bundled runtime resource inventory changed.");
}

// Even with the root already checked and recorded, moving the program out and linking to it is
// refused on the next call.
TEST(RuntimeTrust, ContainmentRunsOnEveryCall) {
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  const auto trust = trust_in(make_runtime(root));
  ASSERT_TRUE(resolve_research_runtime(root, kLaunchId, trust).ok());

  fs::rename(root / "tarnagentd" / "tarnagentd", dir.path() / "moved");
  fs::create_symlink(dir.path() / "moved", root / "tarnagentd" / "tarnagentd");
  const auto answer = resolve_research_runtime(root, kLaunchId, trust);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, kIntegrityRefused);
}

// The shared-group accounts make the group-writable data file count as writable by others. It lies
// under the link's target, so the refusal proves the walk followed the link.
TEST(RuntimeTrust, RootPassedAsALinkIsWalkedWhereItLeads) {
  const tarn::testing::FixtureAccounts accounts(tarn::testing::shared_group_accounts());
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  const auto trust = trust_in(make_runtime(root));
  fs::permissions(root / "tarnagentd" / "payload" / "data.txt", static_cast<fs::perms>(0664));
  fs::create_symlink(root, dir.path() / "linked");
  const auto answer = resolve_research_runtime(dir.path() / "linked", kLaunchId, trust);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, ownership());
}

TEST(RuntimeTrust, ReadOnlyMountSkipsTheOwnershipWalk) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  const auto trust = trust_in(make_runtime(root));
  // The file given to another account makes the ordinary check refuse first, which shows that the
  // pass below comes from the mount alone.
  ASSERT_EQ(::lchown((root / "tarnagentd" / "payload" / "data.txt").c_str(), 65534, 65534), 0);

  const auto writable = resolve_research_runtime(root, kLaunchId, trust);
  ASSERT_FALSE(writable.ok());
  EXPECT_EQ(writable.error().message, ownership());

  // A private mount namespace for this thread, with the runtime bound
  // read-only onto itself.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "bind mount refused";
  // Detaches the bind mount on every exit path, including the skip just below and any failing
  // ASSERT.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  if (::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "read-only remount refused";
  }
  ASSERT_TRUE(is_read_only_mount(root));
  // The test folder itself stays on a writable mount; only the bound runtime path reads as
  // read-only.
  EXPECT_FALSE(is_read_only_mount(dir.path()));

  const auto answer = resolve_research_runtime(root, kLaunchId, trust);
  EXPECT_TRUE(answer.ok()) << answer.error().message;
}

TEST(RuntimeTrust, BuildTrustWithoutConfiguredSealRefuses) {
  const RuntimeTrust built = build_runtime_trust();
  EXPECT_FALSE(built.support_host.empty());
  // A 64-character digest means this build embeds a seal, and the refusal below cannot be shown.
  if (built.expected_seal_sha256.size() == 64) GTEST_SKIP() << "this build embeds a seal digest";
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  make_runtime(root);
  const auto answer = resolve_research_runtime(root, kLaunchId, built);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "This build has no valid embedded runtime seal. Reinstall Tarn Agent.");
}

}  // namespace
}  // namespace tarn::core::test
