// The credentials file on disk and its locks: where it lives (a folder of
// this user alone), how it is read (a regular file of this user, never
// through a link or a pipe) and written (sealed, atomically, mode 0600), and
// the two locks every operation holds. Decrypted content is wiped before its
// memory is released.
#pragma once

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

// Both locks of one file operation: the process-wide credentials-file lock
// and flock on "credentials.json.lock". Taking them first makes the file's
// folder this user's alone (mode 0700, owner checked; a link at the folder's
// name is followed to a folder of this user that others cannot write to). A lock file that
// cannot be opened (a link is never followed) or locked fails the operation
// with "no storage access": no file operation runs without both locks.
class CredentialsFileGuard {
 public:
  CredentialsFileGuard(CredentialsFileGuard&& other) noexcept;
  CredentialsFileGuard& operator=(CredentialsFileGuard&&) = delete;
  ~CredentialsFileGuard();

 private:
  friend StoreResult<CredentialsFileGuard> lock_credentials_file(const std::filesystem::path& path);
  CredentialsFileGuard(std::unique_lock<std::mutex> lock, UniqueFd fd);
  std::unique_lock<std::mutex> lock_;
  UniqueFd fd_;
  int exceptions_at_entry_;
};
StoreResult<CredentialsFileGuard> lock_credentials_file(const std::filesystem::path& path);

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
}  // namespace testing

}  // namespace tarn::secrets
