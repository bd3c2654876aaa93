// The setup hook's logging step: opens the process log and the event log in
// the data directory's "logs" folder and writes this run's launch line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/file.hpp"

namespace tarn::logs {

inline constexpr std::string_view kLogsFolder = "logs";

// "tarnagent <version> · <os> <architecture>", as in "tarnagent 0.2.18 · linux x86_64".
std::string launch_detail();

// In this order: makes `data_dir` and `data_dir`/logs folders of this user
// alone (mode 0700, owner checked, see make_private_folder; a link at
// `data_dir` is followed to a folder of this user that others cannot write
// to, a link at logs is not), records the logs folder for the audit log,
// points the event log at "app-events.log" there and appends the launch
// line (category "core", event "app.launch"), records the folder for the
// process log, installs the process log at level INFO, and then routes
// GLib's log output into the facade. When either folder is refused, no
// folder is recorded but the refusal (record_folder_refusal), no log file is
// written, the launch line stays in memory, and the sentence goes to
// standard error, once. Once per process.
void open_logs(const std::filesystem::path& data_dir);

// While a refusal of open_logs stands, walks the data and logs folders again
// as open_logs does. Once they pass, the logs open as open_logs would have
// opened them (the event log with this run's lines kept in memory so far,
// the process log, the audit log's folder) and then the refusal is cleared,
// so that the vault, the sign-in and the audit work in this same run; while
// they fail, the refusal is replaced by the one found now. Answers whether
// the folders are taken. Without a refusal it answers true at once. It
// walks the file system: never on the GTK thread. Calls are serialised.
bool judge_refused_folders_again();

// What the user can do about a refused folder, then choose Retry; empty for
// a refusal nothing this user does alone can mend.
std::string folder_refusal_guidance(const PrivateFolderError& error);

// From here on GLib's log output (GLib, GTK and WebKit) goes through the
// logging facade, and so through redact_secrets, instead of standard error.
// Messages that end the process are also written, scrubbed, to standard
// error. Only the first call has an effect.
void route_glib_logs();

}  // namespace tarn::logs
