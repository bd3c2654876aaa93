#include "secrets/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"

namespace tarn::secrets {
namespace {

// ---- the file line ----

// Whole seconds since the epoch; a clock set before it writes 0.
long long unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<long long>(seconds);
}

std::string audit_line(std::chrono::system_clock::time_point now, std::string_view action, std::string_view detail) {
  std::string line = "ts=";
  line += format_int(unix_seconds(now));
  line += ' ';
  line += action;
  line += ' ';
  line += detail;
  line += '\n';
  return line;
}

void append_audit_line(const std::filesystem::path& logs_dir, const std::string& line) {
  // Only into a folder of this user alone, as the other logs: where another
  // account could plant a link or a file the line is lost instead.
  if (!make_private_folder(logs_dir)) return;
  const std::filesystem::path file = logs_dir / kAuditLogFile;
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  // One write per line: with O_APPEND a concurrent caller's line lands
  // before or after this one, never inside it. A failed write loses the line.
  while (::write(fd.get(), line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace

AuditLogWriter::AuditLogWriter(AuditClock clock) : clock_(std::move(clock)) {}

void AuditLogWriter::record(std::string_view action, std::string_view detail) {
  if (log::enabled(log::Level::info)) {
    std::string message(action);
    message += ' ';
    message += detail;
    log::info(logs::kAuditTarget, message);
  }
  logs::append_event_log(audit_class(action), action, detail);
  const std::filesystem::path* logs_dir = logs::recorded_logs_dir();
  if (logs_dir == nullptr) return;
  append_audit_line(*logs_dir, audit_line(clock_(), action, detail));
}

void install_audit_log() { set_audit_sink(std::make_shared<AuditLogWriter>()); }

}  // namespace tarn::secrets
