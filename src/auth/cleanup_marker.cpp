/*
 * Backs the marker functions with direct POSIX calls. A write first checks the path and leaves any
 * existing regular file alone, then runs the test seam, makes the folders and creates the file
 * exclusively. It then sets the mode, writes the content, fsyncs and closes the file, and syncs
 * its folder. Removing tolerates a name that is already gone.
 */
#include "auth/cleanup_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/fd.hpp"
#include "util/file.hpp"

namespace tarn::auth {
namespace {

std::mutex g_seam_mutex;
std::function<void(const std::filesystem::path&)> g_seam;  // guarded by g_seam_mutex

// The seam is copied under the lock and called after the lock is released, so a seam that calls
// set_marker_write_seam itself does not block on the non-recursive mutex.
void run_seam(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> seam;
  {
    const std::lock_guard lock(g_seam_mutex);
    seam = g_seam;
  }
  if (seam) seam(path);
}

// Loops because write may accept only part of the data. An EINTR retries; any other error or a
// zero-byte write answers false, and the bytes already written stay in the file.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status save_failed() { return fail(std::string(kMarkerSaveFailed)); }

}  // namespace

Result<MarkerPresence> check_cleanup_marker(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return MarkerPresence::absent;
    return fail(std::string(kMarkerUnreadable));
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kMarkerNotRegular));
  return MarkerPresence::present;
}

Status write_cleanup_marker(const std::filesystem::path& path) {
  auto found = check_cleanup_marker(path);
  if (!found) return fail(std::move(found).error());
  if (*found == MarkerPresence::present) return Ok{};
  run_seam(path);

  // A bare name such as "marker" has no parent, so "." is used and the current folder is both
  // created and synced.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (!make_own_folders(dir)) return save_failed();
  // Exclusive and without following a link: a name planted after the check
  // makes this fail instead of writing somewhere else.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return save_failed();
  // The umask may have narrowed the mode; make it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return save_failed();
  if (!write_all(fd.get(), kCleanupMarkerContent)) return save_failed();
  if (::fsync(fd.get()) != 0) return save_failed();
  // Closing explicitly lets a failed close count as a failed save instead of going unseen.
  if (fd.close() != 0) return save_failed();
  if (!sync_folder(dir)) return save_failed();  // makes the new name durable
  return Ok{};
}

Status remove_cleanup_marker(const std::filesystem::path& path) {
  // ENOENT after a failed unlink counts as success, so removing the same marker twice answers Ok
  // both times.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok{};
  return fail(std::string(kMarkerRemoveFailed));
}

namespace testing {
void set_marker_write_seam(std::function<void(const std::filesystem::path&)> seam) {
  const std::lock_guard lock(g_seam_mutex);
  g_seam = std::move(seam);
}
}  // namespace testing

}  // namespace tarn::auth
