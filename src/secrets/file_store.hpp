// The credentials file: every entry of the secret-store client kept in one
// file in the data directory, sealed with a key derived from this machine's
// id and the user's id, for desktops without a Secret Service. Start-up
// chooses the backend once; the file store then serves every entry through
// the client's ordinary operations and rereads the file each time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "secrets/file_crypto.hpp"
#include "secrets/store.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kCredentialsFileName = "credentials.json";
inline constexpr std::string_view kCredentialsFileLockPoisoned = "the credentials file lock is poisoned; relaunch";
// Each follows the path it names; a failure of the lock file then gives the
// system's reason.
inline constexpr std::string_view kCredentialsFileNotOwnRegular =
    " is not a regular file of this user; move it aside and relaunch";
inline constexpr std::string_view kCredentialsFolderNotOwn =
    " is not a folder of this user alone; move it aside and relaunch";
inline constexpr std::string_view kCredentialsLockNotTaken = " cannot be locked: ";
inline constexpr std::string_view kBackendWordFile = "credentials file";
inline constexpr std::string_view kBackendWordSecretService = "Secret Service";

// service -> user -> secret, both levels in byte order.
using CredentialsMap = std::map<std::string, std::map<std::string, std::string>>;

// Recorded once when the file store is installed.
struct CredentialsFileState {
  std::filesystem::path path;
  std::string key_material;
  std::optional<std::filesystem::path> moved_aside;  // an unopenable store moved at this start
};

// "{machine id}:{uid}". The machine id is the first of `machine_id_paths`
// that reads as UTF-8, trimmed; empty when none does (machine_bound false).
struct KeyMaterial {
  std::string text;
  bool machine_bound = true;
};
std::vector<std::filesystem::path> default_machine_id_paths();
KeyMaterial machine_key_material(const std::vector<std::filesystem::path>& machine_id_paths, uid_t uid);

// Both locks of one file operation: the process-wide credentials-file lock
// and flock on "credentials.json.lock". Taking them first makes the file's
// folder this user's alone (mode 0700, owner checked). A lock file that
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
// this user's alone first.
StoreResult<void> write_credentials_file(const std::filesystem::path& path, std::string_view key_material,
                                         const CredentialsMap& content, const RandomSource& random = system_random);

// The envelope text, parsed: a malformed envelope is a platform failure;
// one this key material cannot open answers none.
StoreResult<std::optional<std::string>> unseal_envelope(std::string_view envelope, std::string_view key_material);

// The client backend over one file.
std::shared_ptr<CredentialBackend> make_file_backend(std::filesystem::path path, std::string key_material);

struct BackendChoiceOptions {
  std::vector<std::filesystem::path> machine_id_paths = default_machine_id_paths();
  uid_t uid = ::getuid();
  // Success keeps the Secret Service. By default the bounded libsecret probe.
  std::function<Status()> probe_secret_service;
};

// Start-up: an existing "credentials.json" in `data_dir` selects the file
// store without a probe; otherwise a failed Secret Service probe does. Never
// fails; problems are logged or met by later operations.
void choose_credential_backend(const std::filesystem::path& data_dir, const BackendChoiceOptions& options = {});

// The state recorded when the file store was installed; none on the Secret Service.
std::optional<CredentialsFileState> credentials_file_state();
// "credentials file" or "Secret Service", for messages that name the backend.
std::string_view credential_backend_word();

namespace testing {
// Forgets the recorded state, mends the file lock and restores the default
// backend. Only test targets call this.
void reset_credential_backend_choice();
}  // namespace testing

}  // namespace tarn::secrets
