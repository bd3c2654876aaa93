#include "logs/setup.hpp"

#include <sys/stat.h>

#include <system_error>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"

namespace tarn::logs {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "unsupported architecture"
#endif

}  // namespace

std::string launch_detail() {
  std::string detail = "tarnagent " TARN_VERSION " \u00B7 linux ";
  detail += kArch;
  return detail;
}

void open_logs(const std::filesystem::path& data_dir) {
  const std::filesystem::path logs_dir = data_dir / kLogsFolder;
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  record_logs_dir(logs_dir);
  event_log().set_path(logs_dir / kEventLogFile);
  append_event_log("core", "app.launch", launch_detail());
  ::chmod(logs_dir.c_str(), 0700);
  record_app_log_dir(logs_dir);
  install_app_logger();
  route_glib_logs();
}

}  // namespace tarn::logs
