// Where the report builder takes its clock, its ids and its folders from.
// The program uses the system's (the wall clock, the operating system's
// random source, the user's home and the resolved data folder); tests give
// fixed ones so whole report texts can be compared. An empty member means
// the system's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarn::diagnostics {

struct ReportSources {
  std::function<std::chrono::system_clock::time_point()> now;
  // "TA-xxxx-xxxx" (new_report_id).
  std::function<std::string()> report_id;
  // 32 lower-case hex digits (new_preview_id). Asked once the text is
  // written, before the second status snapshot.
  std::function<std::string()> preview_id;
  // The home folder as text, written "~" in the report; none when unknown.
  std::function<std::optional<std::string>()> home;
  // The data folder holding "logs/tarnagent.log" and ".env".
  std::function<std::filesystem::path()> data_dir;
};

// The system's clock, ids and folders, as the program's services carry them.
ReportSources system_report_sources();

}  // namespace tarn::diagnostics
