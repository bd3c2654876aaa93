// Saved report files: the atomic writer and the list of paths this process
// saved, which is what limits a reveal to files the user saved here. The list
// is never written to disk, so a relaunch forgets it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarn::diagnostics {

// Writes `bytes` through ".<name>.<fresh report id>.tmp" beside `path`
// (created new with mode 0600, written, flushed to disk) renamed onto `path`.
// On any failure the temporary file is removed and `path` is left as it was
// unless the rename happened; the error is the first failure's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Byte-equal texts, or the same components: repeated separators, a trailing
// separator and "." after the first component make no difference; ".." is
// not resolved and no link is followed.
bool same_path(std::string_view a, std::string_view b);

class SavedReportPaths {
 public:
  // Adds `path` unless same_path finds it already.
  void remember(std::string path);
  bool contains(std::string_view path) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The process's list; empty at start.
SavedReportPaths& saved_report_paths();

}  // namespace tarn::diagnostics
