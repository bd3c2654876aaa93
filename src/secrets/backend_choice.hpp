// The start-up choice of the credential backend: the Secret Service when it
// answers, else the credentials file in the data directory, sealed with a
// key derived from this machine's id and the user's id. Chosen once; the
// choice and its reason are answered and recorded for the diagnostics.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/store_lock.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kBackendWordFile = "credentials file";
inline constexpr std::string_view kBackendWordSecretService = "Secret Service";
// With the Secret Service: the data folder's lock file that the
// credential-store lock holds against other processes.
inline constexpr std::string_view kStoreLockFileName = "credential-store.lock";
// Where the data folder gives that lock file no lock: the folder of this
// program's own in the user's runtime folder ($XDG_RUNTIME_DIR) that holds
// its stand-in, a lock file of the same name.
inline constexpr std::string_view kRuntimeStoreLockFolder = "tarnagent";
// Logged once per process after that lock file's path, then the system's
// reason, when its file system gives no lock there.
inline constexpr std::string_view kStoreLockUnavailable =
    " cannot be locked here; the credential store is kept by this process's own lock alone, and another instance "
    "is not held off: ";
// After that, where a runtime folder was named: that folder, then why it gave
// no lock either.
inline constexpr std::string_view kRuntimeStoreLockNone = "; the runtime folder ";
inline constexpr std::string_view kRuntimeStoreLockNoneWhy = " gives no lock either: ";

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

struct BackendChoiceOptions {
  std::vector<std::filesystem::path> machine_id_paths = default_machine_id_paths();
  uid_t uid = ::getuid();
  // Success keeps the Secret Service. By default the bounded libsecret probe.
  std::function<Status()> probe_secret_service;
};

// What start-up chose, and why.
struct BackendChoice {
  enum class Backend { secret_service, credentials_file };
  enum class Reason {
    secret_service_answered,  // no credentials file, and the probe succeeded
    file_exists,              // a credentials file was there: no probe was made
    no_secret_service,        // no credentials file, and the probe failed
  };
  Backend backend = Backend::secret_service;
  Reason reason = Reason::secret_service_answered;
  // With the credentials file: whether its key is bound to this machine, and
  // where an unopenable store was moved at this start.
  bool machine_bound = true;
  std::optional<std::filesystem::path> moved_aside;
};

// Start-up: an existing "credentials.json" in `data_dir` selects the file
// store without a probe; otherwise a failed Secret Service probe does. Never
// fails; problems are logged or met by later operations.
BackendChoice choose_credential_backend(const std::filesystem::path& data_dir, const BackendChoiceOptions& options = {});

// The state recorded when the file store was installed; none on the Secret Service.
std::optional<CredentialsFileState> credentials_file_state();
// "credentials file" or "Secret Service", for messages that name the backend.
std::string_view credential_backend_word();

// Taken by the credential-store lock: the credentials file's two locks, held
// for the lock's whole length (the file's own operations on that thread
// re-enter them); with the Secret Service, flock on kStoreLockFileName in
// kRuntimeStoreLockFolder of the user's runtime folder ($XDG_RUNTIME_DIR at
// start-up, an absolute path) and then flock on kStoreLockFileName in the
// data folder, both kept for the hold, in that order for every instance;
// nothing before start-up has chosen. Each wait ends at `deadline`; a
// failure is the vault's shown text. The data folder is judged first (one
// others may change is refused). The runtime folder's lock is taken when
// the runtime folder is there (it is never made, nor its mode changed,
// here) and the folder in it passes as this user's alone
// (make_private_folder, which judges the runtime folder and those above it
// as folders no other account may change); where its lock file cannot be
// made or opened for any reason, or flock gives no lock on it, there is
// none there. Where the data folder's lock file is missing and cannot be
// created (EROFS, EACCES), or flock gives no lock on it (ENOLCK,
// EOPNOTSUPP), the runtime folder's lock alone holds; only where that gives
// none either is the hold empty, and the process lock alone keeps the
// store; the first such take logs kStoreLockUnavailable. A lock file (in
// either folder) that is not a regular file of this user, and one held by
// another instance past the deadline, are refused, as is one in the data
// folder that is there but cannot be opened. The credentials file never
// goes on without its locks.
Result<std::unique_ptr<CrossProcessHold>> hold_store_across_processes(std::chrono::steady_clock::time_point deadline);

namespace testing {
// Forgets the recorded state (the cross-process hold with it, and whether
// its lock file's absence was logged), mends the file lock and restores the
// default backend. Only test targets call this.
void reset_credential_backend_choice();
}  // namespace testing

}  // namespace tarn::secrets
