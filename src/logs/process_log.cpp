#include "logs/process_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"
#include "util/numbers.hpp"

namespace tarn::logs {
namespace {

// A value written once and then read by every thread without a lock. A
// cell that a test empties keeps its old value alive, so that a descriptor
// opened for a path can still be told apart from a new one.
template <class T>
class SetOnce {
 public:
  void set(const T& value) {
    auto fresh = std::make_unique<const T>(value);
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) fresh.release();
  }
  const T* get() const { return value_.load(std::memory_order_acquire); }
  void forget() {
    static std::mutex retired_mutex;
    static std::vector<std::unique_ptr<const T>> retired;
    if (const auto* old = value_.exchange(nullptr, std::memory_order_acq_rel)) {
      std::lock_guard lock(retired_mutex);
      retired.emplace_back(old);
    }
  }

 private:
  std::atomic<const T*> value_{nullptr};
};

SetOnce<std::filesystem::path> g_logs_dir;     // audit log and broker code
SetOnce<std::filesystem::path> g_app_log_dir;  // process log

// Why no folder is taken; replaced and cleared as the folders are judged again.
struct RefusalCell {
  std::mutex mutex;
  std::optional<FolderRefusal> refusal;  // guarded by mutex
  std::atomic<bool> stands{false};       // refusal.has_value(), read without the lock
};
RefusalCell& refusal_cell() {
  static RefusalCell* cell = new RefusalCell;  // outlives every static destructor
  return *cell;
}

struct ThreadLogFile {
  int fd = -1;
  const std::filesystem::path* folder = nullptr;  // what fd was opened in

  ThreadLogFile() = default;
  ThreadLogFile(const ThreadLogFile&) = delete;
  ThreadLogFile& operator=(const ThreadLogFile&) = delete;
  ~ThreadLogFile() { close(); }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    folder = nullptr;
  }
};

thread_local ThreadLogFile t_log_file;

// This thread's descriptor of app.log, opened on first use; -1 when there is
// no folder yet or the file cannot be opened (the next record tries again).
int thread_descriptor() {
  const std::filesystem::path* folder = g_app_log_dir.get();
  if (folder != t_log_file.folder) t_log_file.close();
  if (folder == nullptr) return -1;
  if (t_log_file.fd < 0) {
    const std::filesystem::path file = *folder / kAppLogFile;
    // A link planted in place of the file is never written through.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    t_log_file.fd = fd;
    t_log_file.folder = folder;
  }
  return t_log_file.fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // lost; nothing reaches the caller
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void record_logs_dir(const std::filesystem::path& logs_dir) { g_logs_dir.set(logs_dir); }
const std::filesystem::path* recorded_logs_dir() { return g_logs_dir.get(); }
void record_app_log_dir(const std::filesystem::path& logs_dir) { g_app_log_dir.set(logs_dir); }

void record_folder_refusal(FolderRefusal refusal) {
  RefusalCell& cell = refusal_cell();
  std::lock_guard lock(cell.mutex);
  cell.refusal = std::move(refusal);
  cell.stands.store(true, std::memory_order_release);
}

void clear_folder_refusal() {
  RefusalCell& cell = refusal_cell();
  std::lock_guard lock(cell.mutex);
  cell.refusal.reset();
  cell.stands.store(false, std::memory_order_release);
}

std::optional<FolderRefusal> folder_refusal() {
  RefusalCell& cell = refusal_cell();
  std::lock_guard lock(cell.mutex);
  return cell.refusal;
}

bool folder_refused() { return refusal_cell().stands.load(std::memory_order_acquire); }

bool AppLogger::enabled(log::Level level, std::string_view target) {
  return level <= log::Level::info && target != kAuditTarget;
}

void AppLogger::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  const int fd = thread_descriptor();
  if (fd < 0) return;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = "ts=";
  line += format_int(seconds < 0 ? 0 : seconds);
  line += ' ';
  line += log::level_name(record.level);
  line += " [";
  line += record.target;
  line += "] ";
  line += redact_secrets(record.message);
  line += '\n';
  write_all(fd, line);
}

void install_app_logger() {
  // The held values stay while app.log may still be written, at exit too.
  static const HeldSecretsUse app_log_use;
  log::set_sink(&AppLogger::log);
  log::set_max_level(log::Level::info);
}

namespace testing {
void forget_logs_dirs() {
  g_logs_dir.forget();
  g_app_log_dir.forget();
  clear_folder_refusal();
}
}  // namespace testing

}  // namespace tarn::logs
