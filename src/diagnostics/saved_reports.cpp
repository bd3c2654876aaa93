/*
 * Writes report files by way of a fresh temporary file beside the target that is renamed into
 * place, and keeps the process's mutex-guarded list of saved paths. write_file_atomically names
 * its temporary with new_report_id, so two writes beside the same target use different
 * temporaries. components splits a path into the pieces same_path compares, and remember and
 * contains both use same_path, so one file spelled two ways is listed once.
 */
#include "diagnostics/saved_reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics/report.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace tarn::diagnostics {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The components that decide sameness: empty pieces (repeated or trailing
// separators) and "." after the first component are left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t pos = 0;
  // The test is "<=" so that the piece after the last separator is still examined; the loop ends
  // on the break once no separator is left.
  while (pos <= path.size()) {
    const auto end = path.find('/', pos);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    const std::string_view piece = path.substr(pos, stop - pos);
    if (!piece.empty() && !(piece == "." && !parts.empty())) parts.push_back(piece);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string name = path.filename().string();
  // Only the temporary's name uses this fallback; the final rename still targets `path` as given.
  if (name.empty() || !is_valid_utf8(name)) name = "report";
  const std::filesystem::path temporary = folder / ("." + name + "." + new_report_id() + ".tmp");

  // O_EXCL fails on an existing file of that name instead of writing into it.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  // errno is read at the call, before the reset and unlink here can change it.
  auto discard = [&](int error) -> Status {
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(errno_text(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the rename makes them visible under `path`.
  if (::fsync(fd.get()) != 0) return discard(errno);
  // release hands the descriptor over so UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(errno_text(error));
  }
  // rename replaces an existing file at `path` in one step, so a reader sees the old file or the
  // new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(errno_text(error));
  }
  return Ok{};
}

// The byte comparison answers most calls without splitting either path.
bool same_path(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

void SavedReportPaths::remember(std::string path) {
  std::lock_guard lock(mutex_);
  // A linear scan: each remember and contains compares against every listed path.
  const bool known = std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return same_path(p, path); });
  if (!known) paths_.push_back(std::move(path));
}

bool SavedReportPaths::contains(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return same_path(p, path); });
}

std::size_t SavedReportPaths::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

SavedReportPaths& saved_report_paths() {
  static SavedReportPaths paths;
  return paths;
}

}  // namespace tarn::diagnostics
