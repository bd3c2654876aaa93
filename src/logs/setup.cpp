#include "logs/setup.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace tarn::logs {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "unsupported architecture"
#endif

// The folders open_logs was given, kept for the judgements after a refusal.
struct Judge {
  std::mutex mutex;  // one walk at a time
  std::optional<std::filesystem::path> data_dir;  // guarded by mutex
};
Judge& judge() {
  static Judge* j = new Judge;  // outlives every static destructor
  return *j;
}

// Walks the data folder (a link followed when it leads to a folder of
// ours) and the logs folder in it; the refusal of the first that fails.
std::optional<FolderRefusal> walk(const std::filesystem::path& data_dir, const std::filesystem::path& logs_dir) {
  for (const auto& [folder, link] : {std::pair{data_dir, FolderLink::followed_if_ours},
                                     std::pair{logs_dir, FolderLink::refused}}) {
    auto made = make_private_folder(folder, link);
    if (made.ok()) continue;
    return FolderRefusal{private_folder_sentence(folder, made.error()), folder_refusal_guidance(made.error())};
  }
  return std::nullopt;
}

}  // namespace

std::string folder_refusal_guidance(const PrivateFolderError& error) {
  if (error.kind != PrivateFolderError::Kind::not_ours || error.at.empty()) return {};
  switch (error.mend) {
    case PrivateFolderError::Mend::narrow_writers:
      return "Make " + error.at + " writable by you alone (for example chmod go-w " + error.at +
             "), then choose Retry.";
    case PrivateFolderError::Mend::move_aside:
      return "Move " + error.at + " aside, then choose Retry.";
    case PrivateFolderError::Mend::retry:
      return "Choose Retry.";
    case PrivateFolderError::Mend::none:
      break;
  }
  return {};
}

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
  const std::optional<FolderRefusal> refusal = walk(data_dir, logs_dir);
  {
    std::lock_guard lock(judge().mutex);
    judge().data_dir = data_dir;
  }
  if (!refusal) {
    record_logs_dir(logs_dir);
    event_log().set_path(logs_dir / kEventLogFile);
  } else {
    record_folder_refusal(*refusal);
    event_log().set_path(std::nullopt);
    // No log file can say it: standard error does, once.
    std::fprintf(stderr, "tarnagent: %s\n", refusal->sentence.c_str());
  }
  append_event_log("core", "app.launch", launch_detail());
  if (!refusal) record_app_log_dir(logs_dir);
  install_app_logger();
  route_glib_logs();
}

bool judge_refused_folders_again() {
  if (!folder_refused()) return true;
  Judge& j = judge();
  std::lock_guard lock(j.mutex);
  // Another caller may have taken the folders while this one waited.
  if (!folder_refused()) return true;
  if (!j.data_dir) return false;  // refused by someone other than open_logs
  const std::filesystem::path logs_dir = *j.data_dir / kLogsFolder;
  if (std::optional<FolderRefusal> still = walk(*j.data_dir, logs_dir)) {
    record_folder_refusal(std::move(*still));
    return false;
  }
  // The logs first: whoever finds the refusal gone finds them open.
  record_logs_dir(logs_dir);
  event_log().open_late(logs_dir / kEventLogFile);
  record_app_log_dir(logs_dir);
  clear_folder_refusal();
  log::info("logs::setup", "the data folder is this user's alone now; its logs are open");
  return true;
}

}  // namespace tarn::logs
