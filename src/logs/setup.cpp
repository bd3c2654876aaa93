#include "logs/setup.hpp"

#include <cstdio>
#include <optional>
#include <utility>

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
  // memory and the process log unwritten. The data folder may be a link to
  // a folder of this user's; the logs folder in it may not.
  std::optional<std::string> refusal;
  for (const auto& [folder, link] : {std::pair{data_dir, FolderLink::followed_if_ours},
                                     std::pair{logs_dir, FolderLink::refused}}) {
    auto made = make_private_folder(folder, link);
    if (made.ok()) continue;
    refusal = private_folder_sentence(folder, made.error());
    record_folder_refusal(*refusal);
    break;
  }
  if (!refusal) {
    record_logs_dir(logs_dir);
    event_log().set_path(logs_dir / kEventLogFile);
  } else {
    event_log().set_path(std::nullopt);
    // No log file can say it: standard error does, once.
    std::fprintf(stderr, "tarnagent: %s\n", refusal->c_str());
  }
  append_event_log("core", "app.launch", launch_detail());
  if (!refusal) record_app_log_dir(logs_dir);
  install_app_logger();
  route_glib_logs();
}

}  // namespace tarn::logs
