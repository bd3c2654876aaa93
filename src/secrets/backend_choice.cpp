#include "secrets/backend_choice.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "secrets/credentials_file.hpp"
#include "secrets/file_store.hpp"
#include "secrets/libsecret_backend.hpp"
#include "secrets/vault.hpp"
#include "util/encoding.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "secrets::file_store";

std::mutex state_mutex;
std::optional<CredentialsFileState> recorded_state;  // guarded by state_mutex
// With the Secret Service: the data folder's store lock file.
std::optional<fs::path> recorded_store_lock;  // guarded by state_mutex
// With the Secret Service: the runtime folder's stand-in for that lock file.
std::optional<fs::path> recorded_runtime_lock;  // guarded by state_mutex
// Whether kStoreLockUnavailable, and the move to the runtime folder's lock
// file, were logged in this process.
bool told_store_lock_unavailable = false;  // guarded by state_mutex
bool told_store_lock_in_runtime = false;   // guarded by state_mutex

struct FileHold final : CrossProcessHold {
  explicit FileHold(CredentialsFileGuard g) : guard(std::move(g)) {}
  CredentialsFileGuard guard;
};

// The lock files held (the runtime folder's, then the data folder's, either
// possibly missing), dropped in the reverse order.
struct LockFileHold final : CrossProcessHold {
  LockFileHold(std::optional<UniqueFd> r, std::optional<UniqueFd> d) : runtime(std::move(r)), data(std::move(d)) {}
  ~LockFileHold() override {
    data.reset();
    runtime.reset();
  }
  LockFileHold(const LockFileHold&) = delete;
  LockFileHold& operator=(const LockFileHold&) = delete;
  std::optional<UniqueFd> runtime;
  std::optional<UniqueFd> data;
};

tarn::Failure<std::string> shown(const StoreError& error) { return fail(format_vault_error(map_backend_error(error))); }

// Whether the lock file's file system gives no lock there at all: creating
// the missing file is refused (read-only, not ours to create) or flock is
// (no lock service, no locks). A lock file that is there but cannot be
// opened, or is not a regular file of this user, a holder and a refused
// folder are no such reason.
bool lock_file_system_has_no_lock(const LockFileError& failure) {
  const int error = failure.system_error;
  switch (failure.step) {
    case LockFileStep::create:
      return error == EROFS || error == EACCES;
    case LockFileStep::lock:
      return error == ENOLCK || error == EOPNOTSUPP;
    case LockFileStep::open:
    case LockFileStep::folder:
    case LockFileStep::none:
      return false;
  }
  return false;
}

// The runtime folder's lock file when $XDG_RUNTIME_DIR names a folder by an
// absolute path; none otherwise.
std::optional<fs::path> runtime_store_lock() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return fs::path(runtime) / kRuntimeStoreLockFolder / kStoreLockFileName;
}

// The runtime folder's lock file, when the data folder's file system gives
// none: the lock, or none where that folder gives none either (it is not
// there, others may change it or a folder above it, the lock file cannot be
// made or opened there for any reason, as a path too long for the system,
// or its file system has no lock), or the error of a lock file there that
// another instance holds past the wait, or that is not a regular file of
// this user. The runtime folder belongs to the session: it is never made, nor
// narrowed, here; the lock file lies in a folder of this program's own in
// it, which the walk makes this user's alone.
// The lock, or none with why (for the log).
struct RuntimeLock {
  std::optional<UniqueFd> fd;
  std::string why_none;
};

Result<RuntimeLock, LockFileError> lock_in_runtime_folder(const fs::path& lock_file,
                                                          std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  const fs::path runtime = lock_file.parent_path().parent_path();
  if (::stat(runtime.c_str(), &st) != 0) return RuntimeLock{std::nullopt, std::strerror(errno)};
  if (!S_ISDIR(st.st_mode)) return RuntimeLock{std::nullopt, std::strerror(ENOTDIR)};
  auto fd = lock_store_file(lock_file, deadline);
  if (fd) return RuntimeLock{std::move(fd).value(), {}};
  const LockFileStep step = fd.error().step;
  if (step == LockFileStep::folder || step == LockFileStep::create || step == LockFileStep::open ||
      lock_file_system_has_no_lock(fd.error())) {
    return RuntimeLock{std::nullopt, fd.error().error.text()};
  }
  return Failure{std::move(fd).error()};
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text, n);
}

}  // namespace

// ---- Key material -------------------------------------------------------------

std::vector<fs::path> default_machine_id_paths() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

KeyMaterial machine_key_material(const std::vector<fs::path>& machine_id_paths, uid_t uid) {
  std::string machine_id;
  bool found = false;
  for (const auto& path : machine_id_paths) {
    // A place that opens but fails to read (a folder there) is passed over
    // like a missing one: start-up must not stop on it.
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) continue;
    machine_id = std::string(trim(*text));
    found = true;
    break;
  }
  return KeyMaterial{machine_id + ":" + std::to_string(uid), found && !machine_id.empty()};
}

// ---- Start-up ---------------------------------------------------------------------

BackendChoice choose_credential_backend(const fs::path& data_dir, const BackendChoiceOptions& options) {
  const fs::path path = data_dir / kCredentialsFileName;
  using Backend = BackendChoice::Backend;
  using Reason = BackendChoice::Reason;
  BackendChoice choice{Backend::credentials_file, Reason::file_exists};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const auto probe = options.probe_secret_service ? options.probe_secret_service() : probe_secret_service();
    // The client's own Secret Service backend stays.
    if (probe.ok()) {
      const std::lock_guard lock(state_mutex);
      recorded_store_lock = data_dir / kStoreLockFileName;
      recorded_runtime_lock = runtime_store_lock();
      return BackendChoice{Backend::secret_service, Reason::secret_service_answered};
    }
    choice.reason = Reason::no_secret_service;
  }

  const KeyMaterial key = machine_key_material(options.machine_id_paths, options.uid);
  choice.machine_bound = key.machine_bound;
  if (!key.machine_bound) {
    log::warn(kTarget, "no readable machine id: the credentials file is not bound to this machine");
  }
  std::optional<fs::path> moved_aside;
  {
    // Without both locks nothing is read, resealed or moved; the error
    // meets every later operation instead. This runs on the main thread: a
    // store held by another process, or by another thread of this one, is
    // left alone at once rather than waited for.
    auto guard = try_lock_credentials_file(path);
    auto read = guard ? read_credentials_file(path, key.text)
                      : StoreResult<std::variant<CredentialsRead, SealedElsewhere>>(Failure{guard.error()});
    if (read && std::holds_alternative<CredentialsRead>(*read)) {
      auto& found = std::get<CredentialsRead>(*read);
      if (found.needs_resealing) {
        if (auto sealed = write_credentials_file(path, key.text, found.content); !sealed) {
          log::warn(kTarget, "could not seal the credentials file: " + sealed.error().text());
        }
      }
      wipe_credentials(found.content);
    } else if (read) {
      fs::path target = path;
      target += ".unreadable-" + utc_stamp();
      if (::rename(path.c_str(), target.c_str()) == 0) {
        log::warn(kTarget, "the credentials file was sealed on another machine; moved to " + target.string());
        moved_aside = target;
      } else {
        log::warn(kTarget, "could not move the unreadable credentials file: " + std::string(std::strerror(errno)));
      }
    }
    set_default_backend(make_file_backend(path, key.text));
    log::warn(kTarget, "no Secret Service: credentials are kept in " + path.string() + ", sealed with this machine's key");
    const std::lock_guard lock(state_mutex);
    recorded_state = CredentialsFileState{path, key.text, moved_aside};
    recorded_store_lock.reset();
    recorded_runtime_lock.reset();
  }
  choice.moved_aside = moved_aside;
  return choice;
}

std::optional<CredentialsFileState> credentials_file_state() {
  const std::lock_guard lock(state_mutex);
  return recorded_state;
}

std::string_view credential_backend_word() {
  const std::lock_guard lock(state_mutex);
  return recorded_state ? kBackendWordFile : kBackendWordSecretService;
}

Result<std::unique_ptr<CrossProcessHold>> hold_store_across_processes(std::chrono::steady_clock::time_point deadline) {
  std::optional<fs::path> file;
  std::optional<fs::path> lock_file;
  std::optional<fs::path> runtime_lock;
  {
    const std::lock_guard lock(state_mutex);
    if (recorded_state) file = recorded_state->path;
    lock_file = recorded_store_lock;
    runtime_lock = recorded_runtime_lock;
  }
  if (file) {
    auto guard = hold_credentials_file(*file, deadline);
    if (!guard) return shown(guard.error());
    return std::unique_ptr<CrossProcessHold>(std::make_unique<FileHold>(std::move(guard).value()));
  }
  if (lock_file) {
    // The data folder is judged first: one that others may change is
    // refused, and the runtime folder never stands in for it.
    if (auto folder = make_lock_file_folder(*lock_file); !folder) return shown(folder.error().error);
    // The Secret Service keeps the entries; the lock files only hold other
    // instances off a transaction in flight. Every instance of this user
    // with a runtime folder takes its lock file first (it is on a local file
    // system), then the data folder's, and keeps both: an instance whose
    // data folder gives no lock (a folder this user cannot write, a home
    // without locks) and one whose data folder does still meet in one of
    // them, whichever way the data folder changed between them. One order
    // for all, so two holders never wait on each other.
    std::optional<UniqueFd> in_runtime_fd;
    std::string runtime_none;
    if (runtime_lock) {
      auto in_runtime = lock_in_runtime_folder(*runtime_lock, deadline);
      if (!in_runtime) return shown(in_runtime.error().error);
      in_runtime_fd = std::move(in_runtime->fd);
      if (!in_runtime_fd) {
        runtime_none = std::string(kRuntimeStoreLockNone) + runtime_lock->parent_path().parent_path().string() +
                       std::string(kRuntimeStoreLockNoneWhy) + in_runtime->why_none;
      }
    }
    auto fd = lock_store_file(*lock_file, deadline);
    if (fd) {
      return std::unique_ptr<CrossProcessHold>(
          std::make_unique<LockFileHold>(std::move(in_runtime_fd), std::move(fd).value()));
    }
    if (!lock_file_system_has_no_lock(fd.error())) return shown(fd.error().error);
    const int error = fd.error().system_error;
    if (in_runtime_fd) {
      bool tell_moved = false;
      {
        const std::lock_guard lock(state_mutex);
        tell_moved = !std::exchange(told_store_lock_in_runtime, true);
      }
      if (tell_moved) {
        log::info("secrets::store_lock", lock_file->string() + " cannot be locked here (" + std::strerror(error) +
                                             "); other instances are held off by " + runtime_lock->string());
      }
      return std::unique_ptr<CrossProcessHold>(std::make_unique<LockFileHold>(std::move(in_runtime_fd), std::nullopt));
    }
    // A home whose file system has no locks, and no runtime folder that
    // gives one, worked without them before and goes on with the process lock.
    bool tell = false;
    {
      const std::lock_guard lock(state_mutex);
      tell = !std::exchange(told_store_lock_unavailable, true);
    }
    if (tell) {
      log::warn("secrets::store_lock",
                lock_file->string() + std::string(kStoreLockUnavailable) + std::strerror(error) + runtime_none);
    }
  }
  return std::unique_ptr<CrossProcessHold>();
}

namespace testing {
void reset_credential_backend_choice() {
  {
    const std::lock_guard lock(state_mutex);
    recorded_state.reset();
    recorded_store_lock.reset();
    recorded_runtime_lock.reset();
    told_store_lock_unavailable = false;
    told_store_lock_in_runtime = false;
  }
  mend_credentials_file_lock();
  set_default_backend(nullptr);
}
}  // namespace testing

}  // namespace tarn::secrets
