// The process log: "app.log" in the logs folder, one line per record of
// level INFO and above, "ts=<unix seconds> <LEVEL> [<target>] <message>",
// the message scrubbed by redact_secrets. Records of the audit target never
// reach it. Each thread appends through its own descriptor; nothing is
// written before the logs folder is recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace tarn::logs {

inline constexpr std::string_view kAuditTarget = "tarnagent_audit";
inline constexpr std::string_view kAppLogFile = "app.log";

// The logs folder as the audit log and the broker code read it. Set once:
// later recordings are ignored. Empty until the setup hook records it, and
// after a refusal until a later judgement takes the folders.
void record_logs_dir(const std::filesystem::path& logs_dir);
const std::filesystem::path* recorded_logs_dir();

// The logs folder as the process log reads it; set once as well.
void record_app_log_dir(const std::filesystem::path& logs_dir);

// Why the data or logs folder is not taken: the sentence that names the
// folder and the reason, and what the user can do about it in words ("Make
// ~/data writable by you alone (for example chmod go-w ~/data), then choose
// Retry."), empty when nothing this user does alone mends it.
struct FolderRefusal {
  std::string sentence;
  std::string guidance;
  bool operator==(const FolderRefusal&) const = default;
};

// The refusal of the data or logs folder that stands now: recorded by the
// setup hook, replaced or cleared when the folders are judged again
// (judge_refused_folders_again). None while the folders are taken, and
// before the setup hook. Readers that would have looked into the data folder
// answer its sentence instead of passing over the folder. Any thread; a
// reader gets a copy, never a view a later judgement could change under it.
void record_folder_refusal(FolderRefusal refusal);
inline void record_folder_refusal(const std::string& sentence) { record_folder_refusal(FolderRefusal{sentence, {}}); }
void clear_folder_refusal();
std::optional<FolderRefusal> folder_refusal();
// Whether a refusal stands, without copying it: the cheap question asked
// before each vault operation.
bool folder_refused();

// The sink of the logging facade. It keeps no state of its own.
struct AppLogger {
  static bool enabled(log::Level level, std::string_view target);
  static void log(const log::Record& record);
  static void flush() {}
};

// Installs AppLogger as the facade's sink and sets the facade to INFO.
void install_app_logger();

namespace testing {
// Empties the logs-folder cells and the refused folder, so that a test can record a folder of its
// own; descriptors opened for the old folder are replaced at their thread's
// next record. Only test targets call this.
void forget_logs_dirs();
}  // namespace testing

}  // namespace tarn::logs
