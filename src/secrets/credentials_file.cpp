#include "secrets/credentials_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "util/encoding.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;

std::string system_error(int error) { return std::strerror(error); }
StoreError os_error(int error) { return StoreError::no_storage_access(system_error(error)); }

using Clock = std::chrono::steady_clock;

// The process-wide credentials-file lock; broken when a holder unwinds by an
// exception.
std::timed_mutex file_mutex;
std::atomic<bool> file_lock_broken{false};
// The credentials file whose locks this thread holds across a transaction.
thread_local std::optional<fs::path> spanned_here;

std::atomic<std::chrono::milliseconds::rep> lock_wait_ms{kCredentialsLockWait.count()};
std::mutex fault_mutex;
LockFileStep fault_step = LockFileStep::none;  // guarded by fault_mutex
int fault_errno = 0;                           // guarded by fault_mutex
fs::path fault_folder;                         // guarded by fault_mutex; empty: every folder
int write_open_errno = 0;                      // guarded by fault_mutex
std::mutex busy_hook_mutex;
std::function<void(const fs::path&)> busy_hook;  // guarded by busy_hook_mutex

std::mutex wipe_hook_mutex;
std::function<void(const CredentialsMap&)> wipe_hook;  // guarded by wipe_hook_mutex

fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The file's folder (the data folder), made this user's alone: no other
// account can plant a link or a file beside the store. The data folder may
// be a link to a folder of this user's on another disk.
StoreResult<void> make_store_folder(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return Failure{StoreError::no_storage_access("the credentials file has no folder")};
  auto made = make_private_folder(folder, FolderLink::followed_if_ours);
  if (made) return Ok{};
  if (made.error().kind == PrivateFolderError::Kind::not_ours) {
    return Failure{StoreError::no_storage_access(private_folder_sentence(folder, made.error()))};
  }
  return Failure{os_error(made.error().error)};
}

StoreError not_own_regular_file(const fs::path& path) {
  return StoreError::no_storage_access(path.string() + std::string(kCredentialsFileNotOwnRegular));
}

// ---- File I/O ---------------------------------------------------------------

StoreResult<std::string> read_all(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return Failure{os_error(error)};
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return out;
}

}  // namespace

void wipe_credentials(CredentialsMap& content) {
  {
    const std::lock_guard lock(wipe_hook_mutex);
    if (wipe_hook) wipe_hook(content);
  }
  for (auto& [service, users] : content) {
    for (auto& [user, secret] : users) OPENSSL_cleanse(secret.data(), secret.size());
  }
}

// ---- Locks ------------------------------------------------------------------------

namespace {

StoreError lock_not_taken(const fs::path& lock_path, int error) {
  return StoreError::no_storage_access(lock_path.string() + std::string(kCredentialsLockNotTaken) +
                                       system_error(error));
}

StoreError lock_busy(const fs::path& lock_path) {
  return StoreError::no_storage_access(lock_path.string() + std::string(kCredentialsLockBusy));
}

// The system refused the lock file itself at `step`: the caller may tell why.
Failure<LockFileError> system_refused(const fs::path& lock_path, int error, LockFileStep step) {
  return Failure{LockFileError{lock_not_taken(lock_path, error), error, step}};
}

// The error number a test set for `step` of `lock_path`, else 0.
int injected_fault(LockFileStep step, const fs::path& lock_path) {
  const std::lock_guard lock(fault_mutex);
  if (!fault_folder.empty() && lock_path.parent_path() != fault_folder) return 0;
  return fault_step == step ? fault_errno : 0;
}

// The error number a test set for opening a lock file for writing, else 0.
int injected_write_open_fault() {
  const std::lock_guard lock(fault_mutex);
  return write_open_errno;
}

Clock::time_point lock_deadline() { return Clock::now() + std::chrono::milliseconds(lock_wait_ms.load()); }

void tell_busy(const fs::path& lock_path) {
  const std::lock_guard lock(busy_hook_mutex);
  if (busy_hook) busy_hook(lock_path);
}

// The lock file, opened for writing and created with mode 0600 when
// missing. It is never written, but where flock is emulated with byte-range
// locks (the NFS client) an exclusive lock needs a descriptor open for
// writing. A lock file this user may not write (mode 0400, a read-only file
// system, an immutable file, one being run) is opened read-only: a local
// flock takes that. Neither a link nor
// a pipe is opened for what it leads to: O_NONBLOCK lets a pipe open at once
// (a plain open would wait for its other end for ever), a folder refuses
// the open for writing, and anything but a regular file of this user is
// refused.
Result<UniqueFd, LockFileError> open_lock_file(const fs::path& lock_path) {
  constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  for (int tries = 0;; ++tries) {
    UniqueFd fd(::open(lock_path.c_str(), kFlags | O_RDWR));
    int error = fd ? 0 : errno;
    if (const int fault = injected_write_open_fault(); fd && fault != 0) {
      fd.reset();
      error = fault;
    }
    if (error == EROFS || error == EACCES || error == EPERM || error == ETXTBSY) {
      fd = UniqueFd(::open(lock_path.c_str(), kFlags | O_RDONLY));
      error = fd ? 0 : errno;
    }
    if (const int fault = injected_fault(LockFileStep::open, lock_path); fd && fault != 0) {
      fd.reset();
      error = fault;
    }
    if (error == ENOENT) {
      if (const int fault = injected_fault(LockFileStep::create, lock_path); fault != 0) {
        error = fault;
      } else {
        fd = UniqueFd(::open(lock_path.c_str(), kFlags | O_RDWR | O_CREAT | O_EXCL, 0600));
        error = fd ? 0 : errno;
      }
      // Made by another process in between: open that one.
      if (error == EEXIST && tries < 3) continue;
      if (!fd) return system_refused(lock_path, error, LockFileStep::create);
    }
    if (error == ELOOP || error == EISDIR) return Failure{LockFileError{not_own_regular_file(lock_path)}};
    if (!fd) return system_refused(lock_path, error, LockFileStep::open);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_refused(lock_path, errno, LockFileStep::open);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return Failure{LockFileError{not_own_regular_file(lock_path)}};
    }
    return fd;
  }
}

bool opened_read_only(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

// flock on the lock file, tried without blocking until `deadline` (once,
// when it has passed): a blocking flock has no time limit, and a stopped
// holder would hold us for ever. The pauses between tries grow to 20 ms.
Result<UniqueFd, LockFileError> lock_file_until(const fs::path& lock_path, Clock::time_point deadline) {
  if (auto folder = make_store_folder(lock_path); !folder) {
    return Failure{LockFileError{std::move(folder).error(), 0, LockFileStep::folder}};
  }
  auto opened = open_lock_file(lock_path);
  if (!opened) return Failure{std::move(opened).error()};
  UniqueFd fd = std::move(opened).value();
  auto pause = std::chrono::milliseconds(1);
  for (bool told = false;;) {
    const int fault = injected_fault(LockFileStep::lock, lock_path);
    if (fault == 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int error = fault != 0 ? fault : errno;
    if (error == EINTR) continue;
    if (error == EBADF && opened_read_only(fd.get())) {
      // The open for writing was refused (a file of mode 0400) and this file
      // system's lock needs it (flock over NFS): no unlocking helps.
      return Failure{LockFileError{
          StoreError::no_storage_access(lock_path.string() + std::string(kCredentialsLockNotWritable)), error,
          LockFileStep::lock}};
    }
    if (error != EWOULDBLOCK) return system_refused(lock_path, error, LockFileStep::lock);
    if (!std::exchange(told, true)) tell_busy(lock_path);
    const auto now = Clock::now();
    if (now >= deadline) return Failure{LockFileError{lock_busy(lock_path)}};
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

CredentialsFileGuard::CredentialsFileGuard(std::unique_lock<std::timed_mutex> lock, UniqueFd fd, bool spans)
    : lock_(std::move(lock)), fd_(std::move(fd)), spans_(spans), exceptions_at_entry_(std::uncaught_exceptions()) {}

CredentialsFileGuard::CredentialsFileGuard(CredentialsFileGuard&& other) noexcept = default;

CredentialsFileGuard::~CredentialsFileGuard() {
  if (!lock_.owns_lock()) return;  // moved from, or a holder's re-entry
  if (std::uncaught_exceptions() > exceptions_at_entry_) file_lock_broken.store(true);
  if (spans_) spanned_here.reset();
  fd_.reset();  // drops the flock before the process-wide lock
}

StoreResult<CredentialsFileGuard> CredentialsFileGuard::take(const fs::path& path, bool spans,
                                                             Clock::time_point deadline) {
  const fs::path lock_path = sibling(path, ".lock");
  if (spanned_here) {
    // The transaction holding the locks on this thread: nothing to take.
    if (!spans && *spanned_here == path) return CredentialsFileGuard({}, {}, false);
    // A second file, or the same one held twice: waiting would never end.
    return Failure{lock_not_taken(lock_path, EDEADLK)};
  }
  std::unique_lock lock(file_mutex, std::defer_lock);
  (void)lock.try_lock_until(deadline);  // a deadline already past tries once
  // Another thread of this process holds it (and may itself be waiting for
  // another process).
  if (!lock.owns_lock()) return Failure{StoreError::no_storage_access(std::string(kCredentialsStoreInUse))};
  if (file_lock_broken.load()) return Failure{StoreError::no_storage_access(std::string(kCredentialsFileLockPoisoned))};
  // Without the lock between processes two writers could remove each
  // other's temporary file or lose an update: no lock, no operation.
  auto fd = lock_file_until(lock_path, deadline);
  if (!fd) return Failure{std::move(fd).error().error};
  if (spans) spanned_here = path;
  return CredentialsFileGuard(std::move(lock), std::move(fd).value(), spans);
}

StoreResult<CredentialsFileGuard> lock_credentials_file(const fs::path& path) {
  return CredentialsFileGuard::take(path, false, lock_deadline());
}

StoreResult<CredentialsFileGuard> try_lock_credentials_file(const fs::path& path) {
  return CredentialsFileGuard::take(path, false, Clock::now());
}

StoreResult<CredentialsFileGuard> hold_credentials_file(const fs::path& path, Clock::time_point deadline) {
  return CredentialsFileGuard::take(path, true, deadline);
}

Clock::time_point credentials_lock_deadline() { return lock_deadline(); }

Result<UniqueFd, LockFileError> lock_store_file(const fs::path& lock_path, Clock::time_point deadline) {
  return lock_file_until(lock_path, deadline);
}

Result<void, LockFileError> make_lock_file_folder(const fs::path& lock_path) {
  if (auto folder = make_store_folder(lock_path); !folder) {
    return Failure{LockFileError{std::move(folder).error(), 0, LockFileStep::folder}};
  }
  return Ok{};
}

// ---- Reading and writing -------------------------------------------------------

StoreResult<std::variant<CredentialsRead, SealedElsewhere>> read_credentials_file(const fs::path& path,
                                                                                  std::string_view key_material) {
  using Outcome = std::variant<CredentialsRead, SealedElsewhere>;
  // Neither a link nor a pipe is opened for what it leads to: O_NONBLOCK
  // lets a pipe open at once, and the look below refuses it.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return Outcome{CredentialsRead{}};
    if (errno == ELOOP) return Failure{not_own_regular_file(path)};
    return Failure{os_error(errno)};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Failure{os_error(errno)};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Failure{not_own_regular_file(path)};
  if ((st.st_mode & 077) != 0) {
    return Failure{StoreError::no_storage_access(path.string() + " is open to other users; run chmod 600 on it")};
  }
  auto text = read_all(file.get());
  if (!text) return Failure{std::move(text).error()};
  const Wipe wipe_text{*text};
  if (!is_valid_utf8(*text)) return Failure{StoreError::no_storage_access("the credentials file is not UTF-8 text")};
  auto doc = parse_credentials_json(*text);
  if (!doc) return Failure{std::move(doc).error()};

  if (is_sealed_envelope(*doc)) {
    auto opened = open_envelope_document(*doc, key_material);
    if (!opened) return Failure{std::move(opened).error()};
    auto& plain = *opened;
    if (!plain) return Outcome{SealedElsewhere{}};
    const Wipe wipe_plain{*plain};
    auto inner = parse_credentials_json(*plain);
    if (!inner) return Failure{std::move(inner).error()};
    auto content = content_from_json(*inner);
    if (!content) return Failure{std::move(content).error()};
    return Outcome{CredentialsRead{std::move(content).value(), false}};
  }
  auto content = content_from_json(*doc);
  if (!content) return Failure{std::move(content).error()};
  return Outcome{CredentialsRead{std::move(content).value(), true}};
}

StoreResult<CredentialsMap> load_credentials_map(const fs::path& path, std::string_view key_material) {
  auto read = read_credentials_file(path, key_material);
  if (!read) return Failure{std::move(read).error()};
  if (std::holds_alternative<SealedElsewhere>(*read)) {
    return Failure{StoreError::no_storage_access(
        path.string() + " was sealed on another machine, or this machine's ID changed; move it aside and relaunch")};
  }
  return std::move(std::get<CredentialsRead>(*read).content);
}

StoreResult<void> write_credentials_file(const fs::path& path, std::string_view key_material,
                                         const CredentialsMap& content, const RandomSource& random) {
  auto envelope = seal_credentials(content, key_material, random);
  if (!envelope) {
    return Failure{StoreError::no_storage_access("could not seal the credentials file: " + envelope.error())};
  }

  if (auto folder = make_store_folder(path); !folder) return folder;
  // A write cut short leaves its temporary file, sealed credentials and all;
  // the caller holds the locks, so none of them belongs to a write in flight.
  remove_atomic_write_leftovers(path);

  // Synced with its folder: a change reported as saved survives a power cut.
  if (auto written = write_file_atomic(path, *envelope, 0600); !written) {
    return Failure{StoreError::no_storage_access(written.error())};
  }
  return Ok{};
}

namespace testing {
void set_credentials_wipe_hook(std::function<void(const CredentialsMap&)> hook) {
  const std::lock_guard lock(wipe_hook_mutex);
  wipe_hook = std::move(hook);
}
void mend_credentials_file_lock() { file_lock_broken.store(false); }
void set_credentials_lock_wait(std::chrono::milliseconds wait) { lock_wait_ms.store(wait.count()); }
void set_lock_file_fault(LockFileStep step, int errno_or_0, const fs::path& folder) {
  const std::lock_guard lock(fault_mutex);
  fault_step = errno_or_0 != 0 ? step : LockFileStep::none;
  fault_errno = errno_or_0;
  fault_folder = errno_or_0 != 0 ? folder : fs::path();
}
void set_lock_file_write_fault(int errno_or_0) {
  const std::lock_guard lock(fault_mutex);
  write_open_errno = errno_or_0;
}
void set_credentials_lock_busy_hook(std::function<void(const fs::path&)> hook) {
  const std::lock_guard lock(busy_hook_mutex);
  busy_hook = std::move(hook);
}
}  // namespace testing

}  // namespace tarn::secrets
