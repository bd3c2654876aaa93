/*
 * Installs an already verified artifact according to its package kind. For a Debian package it
 * stages the bytes in a newly created private folder, starts the authorisation program with a
 * fixed shell script and the expected digest, waits for it and turns its exit into a sentence. A
 * scope guard removes the staging folder on every path after its creation. Any other kind replaces
 * an AppImage in place through an atomic write, and every call blocks until the child or the write
 * finishes.
 */
#include "updates/installer.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "updates/artifact.hpp"
#include "util/encoding.hpp"
#include "util/file.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

extern char** environ;

namespace tarn::updates {

namespace {

Status fail_with(std::string_view sentence) { return fail(std::string(sentence)); }

std::uint64_t secure_random_u64() {
  const std::string bytes = random_bytes(8);
  std::uint64_t value = 0;
  // Folds the 8 random bytes big-endian: bytes 01 02 … 08 give 0x0102030405060708.
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// 64 characters of 0-9 and a-f after lower-casing.
std::optional<std::string> expected_digest(std::string_view sha256) {
  // Lower-cased before the check, so an upper-case receipt digest is accepted and reaches the
  // script in lower case.
  std::string digest = ascii_lower(sha256);
  if (digest.size() != 64) return std::nullopt;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

// Removes the staging folder on every path once it exists; a failure to
// remove is of no use to anyone.
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Removal errors are swallowed so the destructor never throws.
  ~StagingFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts the program with the host's environment and standard streams and
// nothing above them; none when it cannot be started.
std::optional<pid_t> spawn_inherited(const std::filesystem::path& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into args, which lives until the spawn has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnSetup setup;
  int rc = setup.init();
  // Closes every descriptor from 3 up in the child, keeping only standard input, output and error.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) rc = setup.reset_signals(/*own_group=*/false);
  if (rc != 0) return std::nullopt;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

// The wait status of the child; none when it could not be waited for.
std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    // Retries only when interrupted by a signal; any other error gives none, which judge_exit
    // reads as unfinished.
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

Status judge_exit(std::optional<int> status) {
  // A missing status, a signal or any non-exit ending is unfinished; exit codes 126 and 127 are
  // read as a refused authorisation.
  if (!status || WIFSIGNALED(*status) || !WIFEXITED(*status)) return fail_with(kInstallerUnfinished);
  const int code = WEXITSTATUS(*status);
  if (code == 0) return Ok{};
  if (code == 126 || code == 127) return fail_with(kNotAuthorised);
  return fail_with(kInstallerUnfinished);
}

Status install_debian(const InstallerConfig& config, const Receipt& receipt, std::string_view bytes) {
  const auto digest = expected_digest(receipt.sha256);
  if (!digest) return fail_with(kReceiptMalformed);
  // A configured source makes the folder name predictable; otherwise 8 bytes come from
  // random_bytes.
  const std::uint64_t random = config.random_source ? config.random_source() : secure_random_u64();
  const std::filesystem::path folder = staging_folder(random);
  // One new folder: an existing name (whoever made it) is never reused.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail_with(kNotStaged);
  const StagingFolder staging(folder);
  const std::filesystem::path staged = folder / std::string(kStagedName);
  if (!write_file_atomic(staged, bytes, 0600)) return fail_with(kNotStaged);
  // With /bin/sh -c, the word after the script becomes $0, so the script sees the staged path as
  // $1 and the digest as $2.
  const auto pid = spawn_inherited(config.authorisation_program,
                                   {config.authorisation_program.string(), "/bin/sh", "-c", std::string(kInstallScript),
                                    std::string(kScriptName), staged.string(), *digest});
  if (!pid) return fail_with(kPkexecMissing);
  return judge_exit(wait_for(*pid));
}

}  // namespace

std::filesystem::path staging_folder(std::uint64_t random) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // Fills 16 digits from the right, one nibble each, so leading zeros stay: random 0x1f gives
  // 000000000000001f.
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i) {
    hex[static_cast<std::size_t>(i)] = "0123456789abcdef"[random & 0xF];
    random >>= 4;
  }
  return base / (std::string(kStagingPrefix) + hex);
}

Status install_appimage_in_place(const std::filesystem::path& target, std::string_view artifact) {
  auto image = accepted_appimage(artifact);
  if (!image) return fail_with(kInstallerUnfinished);
  // A new file beside the target, flushed, mode 0755, renamed over it.
  if (!write_file_atomic(target, *image, 0755)) return fail_with(kInstallerUnfinished);
  return Ok{};
}

Status run_installer(const InstallerConfig& config, const PendingOffer& offer, std::string_view bytes) {
  // Only deb takes the Debian path; every other kind is treated as an AppImage.
  if (offer.receipt.package == PackageKind::deb) return install_debian(config, offer.receipt, bytes);
  // A configured path wins over $APPIMAGE, and an empty $APPIMAGE counts as unset.
  std::optional<std::filesystem::path> target = config.appimage_path;
  if (!target) {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage == nullptr || *appimage == '\0') return fail_with(kInstallerUnfinished);
    target = appimage;
  }
  return install_appimage_in_place(*target, bytes);
}

}  // namespace tarn::updates
