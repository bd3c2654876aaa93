// The credentials file on disk and its locks: where it lives (a folder of
// this user alone), how it is read (a regular file of this user, never
// through a link or a pipe) and written (sealed, atomically, mode 0600), and
// the two locks every operation holds. Decrypted content is wiped before its
// memory is released.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "secrets/file_envelope.hpp"
#include "secrets/store.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kCredentialsFileName = "credentials.json";
inline constexpr std::string_view kCredentialsFileLockPoisoned = "the credentials file lock is poisoned; relaunch";
// Each follows the path it names; a failure of the lock file then gives the
// system's reason.
inline constexpr std::string_view kCredentialsFileNotOwnRegular =
    " is not a regular file of this user; move it aside and relaunch";
inline constexpr std::string_view kCredentialsLockNotTaken = " cannot be locked: ";
inline constexpr std::string_view kCredentialsLockBusy = " is held by another process; retry once it lets go";
// A lock file opened read-only (this user may not write it) where the file
// system's lock needs it open for writing (flock over NFS answers EBADF).
inline constexpr std::string_view kCredentialsLockNotWritable =
    " is not writable by this user, and a lock on this file system needs it writable; make it writable by "
    "this user or remove it";
// A whole sentence: another thread of this process holds the store's locks
// past the wait.
inline constexpr std::string_view kCredentialsStoreInUse =
    "the credential store is in use by this program; retry once its other work is done";

// How long a lock of the store waits for another holder before the operation
// fails (kCredentialsLockBusy): a holder that is stopped or hangs on a network
// file system must not stall this process's vault work for ever.
inline constexpr std::chrono::milliseconds kCredentialsLockWait{5000};

// Both locks of one file operation: the process-wide credentials-file lock
// and flock on "credentials.json.lock". Taking them first makes the file's
// folder this user's alone (mode 0700, owner checked; a link at the folder's
// name is followed to a folder of this user that others cannot write to). A
// lock file that is not a regular file of this user (a link, a pipe, a
// folder, another user's file) is refused with kCredentialsFileNotOwnRegular
// after its path, at once and without waiting on it; one that cannot be
// opened or locked fails the operation with "no storage access" and the
// system's reason: no file operation runs without both locks. Each
// wait is bounded (kCredentialsLockWait): flock is tried without blocking
// until then, and a lock still held past it answers kCredentialsLockBusy
// after the lock file's path; a process-wide lock still held by another
// thread of this process answers kCredentialsStoreInUse.
//
// A vault transaction holds both for its whole length
// (hold_credentials_file, within the credential-store lock's own deadline),
// so that no other process reads or replays its journal half applied;
// lock_credentials_file on the holding thread then re-enters without taking
// anything.
class CredentialsFileGuard {
 public:
  CredentialsFileGuard(CredentialsFileGuard&& other) noexcept;
  CredentialsFileGuard& operator=(CredentialsFileGuard&&) = delete;
  ~CredentialsFileGuard();

 private:
  friend StoreResult<CredentialsFileGuard> lock_credentials_file(const std::filesystem::path& path);
  friend StoreResult<CredentialsFileGuard> try_lock_credentials_file(const std::filesystem::path& path);
  friend StoreResult<CredentialsFileGuard> hold_credentials_file(const std::filesystem::path& path,
                                                                  std::chrono::steady_clock::time_point deadline);
  static StoreResult<CredentialsFileGuard> take(const std::filesystem::path& path, bool spans,
                                                std::chrono::steady_clock::time_point deadline);
  CredentialsFileGuard(std::unique_lock<std::timed_mutex> lock, UniqueFd fd, bool spans);
  std::unique_lock<std::timed_mutex> lock_;
  UniqueFd fd_;
  bool spans_ = false;  // held across a transaction by this thread
  int exceptions_at_entry_;
};
StoreResult<CredentialsFileGuard> lock_credentials_file(const std::filesystem::path& path);
// Both locks when both are free at once, each tried a single time without
// waiting (the same answers as above when either is held): for start-up on
// the main thread, which gives up on a held store rather than wait for it.
StoreResult<CredentialsFileGuard> try_lock_credentials_file(const std::filesystem::path& path);
// Both locks, held until the guard ends across many operations of this
// thread, whose own lock_credentials_file of `path` re-enters; each wait
// ends at `deadline`.
StoreResult<CredentialsFileGuard> hold_credentials_file(const std::filesystem::path& path,
                                                        std::chrono::steady_clock::time_point deadline);

// Now plus the bound on a wait for the store's locks (kCredentialsLockWait
// unless a test replaced it).
std::chrono::steady_clock::time_point credentials_lock_deadline();

// The step of taking a lock file at which the system refused.
enum class LockFileStep {
  none,    // the file was refused, or a holder outlasted the wait
  folder,  // the folder could not be made this user's alone
  open,    // opening the lock file that is there
  create,  // creating the missing lock file
  lock,    // flock on it
};
// Why a lock file was not locked: the store's error, and the system's error
// number with its step when the system refused the lock file itself (0 and
// none otherwise).
struct LockFileError {
  StoreError error;
  int system_error = 0;
  LockFileStep step = LockFileStep::none;
};
// flock on `lock_path` (created with mode 0600 when missing, never through a
// link), in a folder made this user's alone as above, waiting until
// `deadline`: for a lock beside the store that is not the file's own. Each
// lock file of the store is opened for writing, since flock over NFS needs
// that, and read-only where this user may not write it (EACCES, EROFS,
// EPERM, ETXTBSY).
Result<UniqueFd, LockFileError> lock_store_file(const std::filesystem::path& lock_path,
                                                std::chrono::steady_clock::time_point deadline);
// The first step of lock_store_file alone: the lock file's folder made this
// user's alone, or why not (step `folder`).
Result<void, LockFileError> make_lock_file_folder(const std::filesystem::path& lock_path);

// Outcomes of reading the file (the caller holds the locks). The file must
// be a regular file of this user: a link, a pipe or another user's file is
// refused at once, without being read.
struct CredentialsRead {
  CredentialsMap content;
  bool needs_resealing = false;  // a legacy plain file
};
struct SealedElsewhere {};
StoreResult<std::variant<CredentialsRead, SealedElsewhere>> read_credentials_file(const std::filesystem::path& path,
                                                                                  std::string_view key_material);
// read_credentials_file with sealed-elsewhere as an error.
StoreResult<CredentialsMap> load_credentials_map(const std::filesystem::path& path, std::string_view key_material);
// Seals with a new salt and nonce and replaces the file in one rename, synced
// with its folder (write_file_atomic; a link in its place is replaced, never
// written through); on failure the previous file stays. The folder is made
// this user's alone first, and the temporary files of earlier writes that
// were cut short are removed (remove_atomic_write_leftovers): the caller
// holds the locks.
StoreResult<void> write_credentials_file(const std::filesystem::path& path, std::string_view key_material,
                                         const CredentialsMap& content, const RandomSource& random = system_random);

// Clears every secret of `content` in place.
void wipe_credentials(CredentialsMap& content);

// Holds decrypted content and wipes it on every path out of its scope.
class WipedCredentials {
 public:
  explicit WipedCredentials(CredentialsMap content) : content_(std::move(content)) {}
  WipedCredentials(const WipedCredentials&) = delete;
  WipedCredentials& operator=(const WipedCredentials&) = delete;
  ~WipedCredentials() { wipe_credentials(content_); }
  CredentialsMap& operator*() { return content_; }
  CredentialsMap* operator->() { return &content_; }

 private:
  CredentialsMap content_;
};

namespace testing {
// When set, called with the content just before wipe_credentials clears it.
// Only test targets call this.
void set_credentials_wipe_hook(std::function<void(const CredentialsMap&)> hook);
// Mends a lock poisoned by a holder that threw. Only test targets call this.
void mend_credentials_file_lock();
// Replaces kCredentialsLockWait; called with each lock file's path when its
// first try finds it held. Only test targets (and their probes) call these.
void set_credentials_lock_wait(std::chrono::milliseconds wait);
void set_credentials_lock_busy_hook(std::function<void(const std::filesystem::path&)> hook);
// With a non-zero error number, every lock file of the store (or, with
// `folder` given, every one in that folder) fails at `step` with it, as the
// system would there: opening one that is there, creating one that is
// missing (one that is there opens as usual), or flock; 0 ends that. Only
// test targets (and their probes) call this.
void set_lock_file_fault(LockFileStep step, int errno_or_0, const std::filesystem::path& folder = {});
// With a non-zero error number, opening a lock file that is there for
// writing fails with it (EROFS, EACCES, EPERM and ETXTBSY then open it
// read-only, as for a lock file this user may not write); 0 ends that. Only
// test targets call this.
void set_lock_file_write_fault(int errno_or_0);
}  // namespace testing

}  // namespace tarn::secrets
