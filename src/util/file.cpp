// Atomic writes and whole-file reads. What makes a folder this user's alone
// lives in folders/: the account databases (accounts), the remembered group
// answers and their lookup threads (answers), access lists (access_lists),
// who else may change a folder or file (writers) and make_private_folder with
// its path walk (private_folder).
#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "util/encoding.hpp"
#include "util/fd.hpp"

namespace tarn {
namespace {

std::mutex g_fault_mutex;
std::function<bool(testing::AtomicWriteStep)> g_fault;

bool injected(testing::AtomicWriteStep step) {
  std::lock_guard lock(g_fault_mutex);
  return g_fault && g_fault(step);
}

// Runs the system call of one step of a write, answering its result (-1 with
// errno on failure). The hook and the call go together, so a test's hook
// sees exactly the steps that reach the disk, in their order.
template <class Call>
int run_step(testing::AtomicWriteStep step, Call&& call) {
  if (injected(step)) {
    errno = EIO;
    return -1;
  }
  return call();
}

std::string sys_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// How the new file took its place, which decides what a failed folder sync
// can undo.
enum class Placed {
  swapped,   // the previous file now sits under the temporary name
  fresh,     // there was no file before
  replaced,  // the previous file is gone (a file system that cannot swap)
};

// The temporary file of a write of `path`: hidden, beside it, named after it
// and a random suffix of kTemporaryDigits lower-case hexadecimal digits.
constexpr std::size_t kTemporaryBytes = 6;
constexpr std::size_t kTemporaryDigits = 2 * kTemporaryBytes;

std::string temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporaryDigits) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 0 when all of `data` went to `fd`, else -1 with errno.
int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Makes the rename durable.
Status sync_folder_step(const std::filesystem::path& dir) {
  if (injected(testing::AtomicWriteStep::sync_folder)) return fail(sys_error("could not sync the folder", EIO));
  return sync_folder(dir);
}

}  // namespace

Status sync_folder(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sys_error("could not sync the folder", errno));
  // EINVAL: a file system without folder sync has nothing more to write.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(sys_error("could not sync the folder", errno));
  return Ok{};
}

namespace testing {
void set_atomic_write_fault(std::function<bool(AtomicWriteStep)> hook) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(hook);
}
}  // namespace testing

namespace {

// Writes `data` to a new temporary file beside `path` with exactly `mode`,
// synced to the disk when `durable`; answers its name. On failure nothing is
// left behind.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view data, unsigned mode,
                                              bool durable) {
  using testing::AtomicWriteStep;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = dir / (temporary_prefix(path) + random_hex(kTemporaryBytes));

  UniqueFd fd(run_step(AtomicWriteStep::open, [&] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  }));
  if (!fd) return fail(sys_error("could not create the temporary file", errno));
  const auto abandon = [&](std::string_view what, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(sys_error(what, err));
  };
  // The umask may have narrowed the mode; make it exactly what was asked.
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon("could not set the file mode", errno);

  const int written = run_step(AtomicWriteStep::write, [&] {
    return write_all(fd.get(), data);
  });
  if (written != 0) return abandon("could not write the temporary file", errno);
  // Without this the rename can reach the disk before the data does, and a
  // power cut then leaves an empty file in the previous one's place.
  if (durable && run_step(AtomicWriteStep::sync, [&] { return ::fsync(fd.get()); }) != 0) {
    return abandon("could not sync the temporary file", errno);
  }
  if (fd.close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("could not close the temporary file", err));
  }
  return tmp;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  using testing::AtomicWriteStep;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto written = write_temporary(path, data, mode, true);
  if (!written) return fail(written.error());
  const std::filesystem::path& tmp = *written;
  // A file already in place is swapped with the new one rather than replaced:
  // the previous content stays under the temporary name until the folder sync
  // has made the change durable, so that a failed sync can undo it. (Never a
  // folder: a swap would move it away.)
  struct stat st {};
  const bool had_file = ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  Placed placed = Placed::swapped;
  const int moved = run_step(AtomicWriteStep::rename, [&] {
    if (had_file && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return 0;
    // Nothing to swap with, or a file system that cannot swap.
    placed = had_file ? Placed::replaced : Placed::fresh;
    return ::rename(tmp.c_str(), path.c_str());
  });
  if (moved != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("could not move the file into place", err));
  }
  Status synced = sync_folder_step(dir);
  if (synced.ok()) {
    if (placed == Placed::swapped) ::unlink(tmp.c_str());
    return Ok{};
  }
  // The caller is told the write failed: leave what it will read then as it was.
  if (placed == Placed::swapped) ::rename(tmp.c_str(), path.c_str());
  if (placed == Placed::fresh) ::unlink(path.c_str());
  return synced;
}

Status write_file_replace(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  using testing::AtomicWriteStep;
  const auto written = write_temporary(path, data, mode, false);
  if (!written) return fail(written.error());
  const std::filesystem::path& tmp = *written;
  if (run_step(AtomicWriteStep::rename, [&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("could not move the file into place", err));
  }
  return Ok{};
}

void remove_atomic_write_leftovers(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporary_prefix(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const std::unique_ptr<DIR, DirCloser> folder(::fdopendir(fd));
  if (!folder) {
    ::close(fd);
    return;
  }
  // Removing entries while reading the folder is allowed; an entry may then
  // be seen or not, and a later write takes what this one missed.
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlinkat(fd, entry->d_name, 0);
  }
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sys_error("could not open the file", errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("could not read the file", errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("the file is too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarn
