#include "logs/setup.hpp"

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "util/file.hpp"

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
  // The logs go only where no other account can plant a link or a file: a
  // data or logs folder that is not this user's alone leaves the events in
  // memory and the process log unwritten.
  const bool private_folders = make_private_folder(data_dir).ok() && make_private_folder(logs_dir).ok();
  if (private_folders) {
    record_logs_dir(logs_dir);
    event_log().set_path(logs_dir / kEventLogFile);
  } else {
    event_log().set_path(std::nullopt);
  }
  append_event_log("core", "app.launch", launch_detail());
  if (private_folders) record_app_log_dir(logs_dir);
  install_app_logger();
  route_glib_logs();
}

}  // namespace tarn::logs
