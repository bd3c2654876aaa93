/*
 * Fills each ReportSources member with the system's: the wall clock, new_report_id,
 * new_preview_id, paths::home_dir_text and the resolved data folder; tests build their own.
 */
#include "diagnostics/sources.hpp"

#include "diagnostics/preview_store.hpp"
#include "diagnostics/report.hpp"
#include "paths/paths.hpp"

namespace tarn::diagnostics {

ReportSources system_report_sources() {
  ReportSources sources;
  sources.now = [] { return std::chrono::system_clock::now(); };
  sources.report_id = new_report_id;
  sources.preview_id = new_preview_id;
  sources.home = paths::home_dir_text;
  sources.data_dir = [] { return paths::resolve_data_dir(); };
  return sources;
}

}  // namespace tarn::diagnostics
