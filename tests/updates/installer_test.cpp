// The package installer against fake authorisation programs: one records
// what it was given and ends as told; the pass-through one runs the real
// script with the real /bin/sh under a PATH of stubs, so no package manager
// is ever reached. Also the AppImage replaced in place.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "updates/artifact.hpp"
#include "updates/artifact_fixture.hpp"
#include "updates/installer.hpp"
#include "util/encoding.hpp"

namespace tarn::updates {
namespace {

namespace fs = std::filesystem;
using tarn::testing::read_text;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// With a fixed random source the staging folder name is predictable: kStagingName ends with these
// 16 hex digits.
constexpr std::uint64_t kRandom = 0x00c0ffee00000042;
constexpr std::string_view kStagingName = "tarnagent-update-00c0ffee00000042";
// A descriptor number above 2. The recorder tests /proc/$$/fd/40 to see whether it was inherited.
constexpr int kStrayDescriptor = 40;

// The script as the product must send it, written out independently.
constexpr std::string_view kExpectedScript =
    "set -eu\n"
    "d=$(mktemp -d)\n"
    "trap 'rm -rf \"$d\"' EXIT\n"
    "cp -- \"$1\" \"$d/update.deb\"\n"
    "echo \"$2  $d/update.deb\" | sha256sum -c --quiet -\n"
    "if command -v apt-get >/dev/null; then\n"
    "  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-remove \"$d/update.deb\"\n"
    "else\n"
    "  dpkg -i \"$d/update.deb\"\n"
    "fi";

// The shebang and mode 0755 let the installer exec the file directly.
void write_program(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_digest(bytes)); }

// The receipt is built from the same bytes that are later passed as the artifact, so its digest
// and size match unless a test changes them.
PendingOffer offer_for(const std::string& bytes, PackageKind package = PackageKind::deb) {
  PendingOffer offer;
  offer.receipt = test::receipt_for(bytes, package);
  return offer;
}

// Turns a Status into "ok" or its error sentence, so a single string comparison checks both
// success and the exact failure.
std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

// A temporary directory of its own as $TMPDIR, and a descriptor without
// close-on-exec that the installer must not pass on.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Staging happens under TMPDIR, so the staging folder lands in tmp_ inside the test's own
    // directory.
    fs::create_directory(tmp_);
    env_.set("TMPDIR", tmp_.string());
    // F_DUPFD gives the lowest free number at or above 40, and the copy does not carry
    // close-on-exec even though the opened descriptor did. The installer therefore has to keep it
    // from the child itself.
    stray_ = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, kStrayDescriptor);
    // The recorder checks number 40 specifically, so the copy must land exactly there.
    ASSERT_EQ(stray_, kStrayDescriptor);
  }
  void TearDown() override { ::close(stray_); }

  InstallerConfig config(const fs::path& program) const {
    InstallerConfig c;
    c.authorisation_program = program;
    // Every run stages at staging().
    c.random_source = [] { return kRandom; };
    return c;
  }
  fs::path staging() const { return tmp_ / std::string(kStagingName); }

  // Records its arguments (one per line, NUL-free here), the digest of the
  // staged file and any leaked descriptor, then ends as `ending` says.
  fs::path recorder(const std::string& ending) const {
    const fs::path program = dir_ / "pkexec-recorder";
    // From the expected arguments, $1=/bin/sh, $2=-c, $3=script, $4=tarnagent-update, $5=staged
    // file and $6=digest. So "$5" is the staged copy, hashed here before the ending runs.
    write_program(program, "out='" + (dir_ / "record").string() + "'\n"
                           "printf '%s\\n' \"$@\" > \"$out.args\"\n"
                           "sha256sum < \"$5\" > \"$out.staged\"\n"
                           "[ -e /proc/$$/fd/" + std::to_string(kStrayDescriptor) + " ] && echo leaked > \"$out.fd\"\n" +
                           ending + "\n");
    return program;
  }
  std::string record(const std::string& part) const {
    const fs::path file = dir_ / ("record." + part);
    return fs::exists(file) ? read_text(file) : std::string("<none>");
  }

  // PATH holds only links to the tools the script needs and, unless left
  // out, a stub apt-get; dpkg is always a stub. `before` runs first, as the
  // fake's own step (a tampering one changes the staged file).
  fs::path pass_through(bool with_apt_get, const std::string& before = "") const {
    const fs::path stubs = dir_ / "stubs";
    fs::create_directories(stubs);
    for (const char* tool : {"mktemp", "cp", "rm", "sha256sum"}) {
      // Links point at /usr/bin when the tool is there and at /bin otherwise.
      const fs::path real = fs::path("/usr/bin") / tool;
      fs::create_symlink(fs::exists(real) ? real : fs::path("/bin") / tool, stubs / tool);
    }
    // Records its arguments and the digest of the file it was given (the
    // last argument).
    auto stub = [&](const std::string& name) {
      // Each stub writes record.<name> with its arguments and record.<name>-digest with the hash
      // of its last argument.
      const std::string out = (dir_ / "record").string() + "." + name;
      write_program(stubs / name, "for a; do last=$a; done\n"
                                  "printf '%s\\n' \"$@\" > '" + out + "'\n"
                                  "sha256sum < \"$last\" > '" + out + "-digest'\n");
    };
    if (with_apt_get) stub("apt-get");
    stub("dpkg");
    const fs::path program = dir_ / "pkexec-pass-through";
    // After `before`, the program execs its own arguments, i.e. /bin/sh -c script tarnagent-update
    // staged digest. This runs the real script with $1 the staged file and $2 the digest, while
    // PATH holds only the stubs, so `command -v apt-get` sees only what is in stubs.
    write_program(program, before + "PATH='" + stubs.string() + "' exec \"$@\"\n");
    return program;
  }

  TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  tarn::testing::ScopedEnv env_;
  int stray_ = -1;
};

TEST_F(InstallerTest, ArgumentsAndScriptReachTheProgram) {
  const std::string deb = test::debian_package();
  const PendingOffer offer = offer_for(deb);
  // The length is checked first so a mismatch shows up as a size difference before the content is
  // compared.
  ASSERT_EQ(kInstallScript.size(), 279u);
  EXPECT_EQ(kInstallScript, kExpectedScript);
  EXPECT_EQ(outcome(run_installer(config(recorder("exit 0")), offer, deb)), "ok");
  const std::string args = record("args");
  const std::string expected = "/bin/sh\n-c\n" + std::string(kExpectedScript) + "\ntarnagent-update\n" +
                               (staging() / "update.deb").string() + "\n" + sha256_hex(deb) + "\n";
  EXPECT_EQ(args, expected);
  // The first 64 characters of sha256sum output are the hex digest: the staged file holds exactly
  // the artifact bytes.
  EXPECT_EQ(record("staged").substr(0, 64), sha256_hex(deb));
  EXPECT_EQ(record("fd"), "<none>") << "a descriptor above 2 reached the installer";
  // The staging folder is removed after a successful run too.
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(InstallerTest, EndingTable) {
  const std::string deb = test::debian_package();
  struct Row {
    const char* name;
    std::string ending;
    std::string expected;
  };
  // Exit statuses 126 and 127 mean not authorised. Any other non-zero status, or death by signal
  // (kill -KILL $$ kills the recorder itself), means unfinished.
  const std::vector<Row> rows = {
      {"status 0", "exit 0", "ok"},
      {"status 126", "exit 126", std::string(kNotAuthorised)},
      {"status 127", "exit 127", std::string(kNotAuthorised)},
      {"status 1", "exit 1", std::string(kInstallerUnfinished)},
      {"status 2", "exit 2", std::string(kInstallerUnfinished)},
      {"a signal", "kill -KILL $$", std::string(kInstallerUnfinished)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(run_installer(config(recorder(row.ending)), offer_for(deb), deb)), row.expected) << row.name;
    EXPECT_NE(record("args"), "<none>") << row.name;
    EXPECT_FALSE(fs::exists(staging())) << row.name;
    // Removed so the next row's check cannot be satisfied by a stale record.
    fs::remove(dir_ / "record.args");
  }
}

TEST_F(InstallerTest, FailuresBeforeTheProgramRuns) {
  const std::string deb = test::debian_package();
  PendingOffer malformed = offer_for(deb);
  // 64 characters with a non-hex last one: refused as malformed before any program runs.
  malformed.receipt.sha256 = std::string(63, 'a') + "g";
  PendingOffer upper = offer_for(deb);
  for (char& c : upper.receipt.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(outcome(run_installer(config(recorder("exit 0")), malformed, deb)), std::string(kReceiptMalformed));
  EXPECT_EQ(record("args"), "<none>");

  // An upper-case receipt digest reaches the script lower-cased.
  EXPECT_EQ(outcome(run_installer(config(recorder("exit 0")), upper, deb)), "ok");
  EXPECT_NE(record("args").find(sha256_hex(deb)), std::string::npos);
  fs::remove(dir_ / "record.args");

  // A program path that does not exist gives kPkexecMissing and leaves no staging folder behind.
  EXPECT_EQ(outcome(run_installer(config(dir_ / "no-such-pkexec"), offer_for(deb), deb)),
            std::string(kPkexecMissing));
  EXPECT_FALSE(fs::exists(staging())) << "missing pkexec";

  // Somebody else's folder of the same name is neither used nor removed.
  fs::create_directory(staging());
  write_text(staging() / "theirs", "x");
  EXPECT_EQ(outcome(run_installer(config(recorder("exit 0")), offer_for(deb), deb)), std::string(kNotStaged));
  EXPECT_EQ(record("args"), "<none>");
  EXPECT_TRUE(fs::exists(staging() / "theirs"));
  fs::remove_all(staging());

  // No temporary directory to stage in.
  env_.set("TMPDIR", (dir_ / "missing").string());
  EXPECT_EQ(outcome(run_installer(config(recorder("exit 0")), offer_for(deb), deb)), std::string(kNotStaged));
}

TEST_F(InstallerTest, ScriptThroughStubsAptGetThenDpkg) {
  const std::string deb = test::debian_package();
  EXPECT_EQ(outcome(run_installer(config(pass_through(true)), offer_for(deb), deb)), "ok");
  const std::string args = record("apt-get");
  EXPECT_TRUE(args.starts_with("install\n-y\n-q\n--no-remove\n")) << args;
  EXPECT_TRUE(args.ends_with("/update.deb\n")) << args;
  // The script copies the staged file into its own mktemp folder and checks it there, so the path
  // apt-get receives never names the staging folder.
  EXPECT_EQ(args.find(staging().string()), std::string::npos) << "apt-get must get the script's own copy";
  EXPECT_EQ(record("apt-get-digest").substr(0, 64), sha256_hex(deb));
  EXPECT_EQ(record("dpkg"), "<none>");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(InstallerTest, ScriptFallsBackToDpkgWithoutAptGet) {
  const std::string deb = test::debian_package();
  EXPECT_EQ(outcome(run_installer(config(pass_through(false)), offer_for(deb), deb)), "ok");
  const std::string args = record("dpkg");
  EXPECT_TRUE(args.starts_with("-i\n")) << args;
  EXPECT_TRUE(args.ends_with("/update.deb\n")) << args;
  EXPECT_EQ(record("dpkg-digest").substr(0, 64), sha256_hex(deb));
  // Without an apt-get stub, `command -v` fails and the script takes the dpkg -i branch.
  EXPECT_EQ(record("apt-get"), "<none>");
}

TEST_F(InstallerTest, TamperedStagedFileNeverReachesThePackageManager) {
  const std::string deb = test::debian_package();
  // Appending a byte to the staged file before exec makes the script's sha256sum -c fail. Under
  // set -eu the script stops with a non-zero status before either package manager.
  const fs::path program = pass_through(true, "printf x >> \"$5\"\n");
  EXPECT_EQ(outcome(run_installer(config(program), offer_for(deb), deb)), std::string(kInstallerUnfinished));
  EXPECT_EQ(record("apt-get"), "<none>");
  EXPECT_EQ(record("dpkg"), "<none>");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST(AppImageInstall, ReplacesInPlaceOrLeavesTheOldFile) {
  const TempDir dir;
  const std::string image = test::fake_appimage(8192);
  const std::string archive = test::gzip_bytes(test::tar_archive(
      {{"tarn/", test::EntryKind::directory}, {"tarn/x.AppImage", test::EntryKind::file, image}}));
  const std::string refused = test::gzip_bytes(test::tar_archive(
      {{"tarn/x.AppImage", test::EntryKind::file, image}, {"README", test::EntryKind::file, "r"}}));
  struct Row {
    const char* name;
    std::string artifact;
    bool target_is_folder;
    std::string expected;
    std::string content_after;
  };
  // An archive holding tarn/ and tarn/x.AppImage is accepted, but an extra README makes it
  // refused. On failure the target keeps "old" and mode 0644; on success it gets the image and
  // 0755.
  const std::vector<Row> rows = {
      {"bare AppImage", image, false, "ok", image},
      {"AppImage from its archive", archive, false, "ok", image},
      {"archive the walk refuses", refused, false, std::string(kInstallerUnfinished), "old"},
      {"not an AppImage", "plain", false, std::string(kInstallerUnfinished), "old"},
  };
  for (const Row& row : rows) {
    const fs::path target = dir / (std::string(row.name) + ".AppImage");
    write_text(target, "old");
    fs::permissions(target, fs::perms(0644));
    InstallerConfig config;
    config.appimage_path = target;
    EXPECT_EQ(outcome(run_installer(config, offer_for(row.artifact, PackageKind::appimage), row.artifact)),
              row.expected)
        << row.name;
    EXPECT_EQ(read_text(target), row.content_after) << row.name;
    EXPECT_EQ(tarn::testing::mode_of(target), row.expected == "ok" ? 0755u : 0644u) << row.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Each row adds one target to dir, so after row index i there should be i+1 entries; any more
    // means a temporary file was left behind.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(&row - rows.data() + 1)) << row.name << ": a temporary file stayed";
  }

  // $APPIMAGE names the target; a folder where the file should be fails and
  // stays as it was.
  tarn::testing::ScopedEnv env;
  const fs::path from_env = dir / "env.AppImage";
  write_text(from_env, "old");
  env.set("APPIMAGE", from_env.string());
  // With no appimage_path configured, the target comes from $APPIMAGE.
  EXPECT_EQ(outcome(run_installer({}, offer_for(image, PackageKind::appimage), image)), "ok");
  EXPECT_EQ(read_text(from_env), image);
  const fs::path folder = dir / "folder.AppImage";
  fs::create_directory(folder);
  env.set("APPIMAGE", folder.string());
  EXPECT_EQ(outcome(run_installer({}, offer_for(image, PackageKind::appimage), image)),
            std::string(kInstallerUnfinished));
  EXPECT_TRUE(fs::is_directory(folder));
  env.set("APPIMAGE", std::nullopt);
  // With neither $APPIMAGE nor appimage_path there is no target, and the install is unfinished.
  EXPECT_EQ(outcome(run_installer({}, offer_for(image, PackageKind::appimage), image)),
            std::string(kInstallerUnfinished));
}

// The AppImage inflated from its archive is bounded like the download
// (here by a small cap): one byte more than the cap is an invalid entry, and
// the install leaves the old file as it was.
TEST(AppImageInstall, TheInflatedAppImageIsCapped) {
  const TempDir dir;
  constexpr std::uint64_t kCap = 64 * 1024;
  // The destructor restores kMaxArtifactBytes however the test ends, so later tests see the normal
  // cap.
  struct CapGuard {
    CapGuard() { testing::set_inflated_appimage_cap(kCap); }
    ~CapGuard() { testing::set_inflated_appimage_cap(kMaxArtifactBytes); }
  } cap;
  const auto archive_of = [](const std::string& image) {
    return test::gzip_bytes(test::tar_archive({{"x.AppImage", test::EntryKind::file, image}}));
  };
  struct Row {
    const char* name;
    std::string image;
    std::string accepted;
    std::string installed;
  };
  // With kCap = 65536, an image of 65536 bytes is accepted and one of 65537 is an invalid entry.
  // 64 × kCap = 4194304 bytes inflates far past the cap.
  const std::vector<Row> rows = {
      {"at the cap", test::fake_appimage(kCap), "ok", "ok"},
      {"one byte over", test::fake_appimage(kCap + 1), std::string(kInvalidArchiveEntry),
       std::string(kInstallerUnfinished)},
      // A repeating pattern: a small archive that inflates far past the cap.
      {"far over", test::fake_appimage(64 * kCap), std::string(kInvalidArchiveEntry),
       std::string(kInstallerUnfinished)},
  };
  for (const Row& row : rows) {
    const std::string archive = archive_of(row.image);
    // accepted_appimage is checked on its own first, then the same archive goes through a full
    // install.
    const auto accepted = accepted_appimage(archive);
    EXPECT_EQ(accepted ? "ok" : accepted.error(), row.accepted) << row.name;
    if (accepted) {
      EXPECT_TRUE(*accepted == row.image) << row.name;
    }

    const fs::path target = dir / (std::string(row.name) + ".AppImage");
    write_text(target, "old");
    InstallerConfig config;
    config.appimage_path = target;
    EXPECT_EQ(outcome(run_installer(config, offer_for(archive, PackageKind::appimage), archive)), row.installed)
        << row.name;
    const std::string after = read_text(target);
    // Comparing with == inside EXPECT_TRUE prints only the size on failure rather than the whole
    // image.
    EXPECT_TRUE(after == (row.installed == "ok" ? row.image : "old")) << row.name << ": " << after.size() << " bytes after";
  }
}

}  // namespace
}  // namespace tarn::updates
