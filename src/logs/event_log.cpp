#include "logs/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logs/redact.hpp"
#include "paths/paths.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace tarn::logs {
namespace {

void append_line_to_file(const std::filesystem::path& path, std::string line) {
  if (!make_private_folder(path.parent_path())) return;

  // Sizes of the file itself: a link is neither followed nor written through.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > EventLog::kRotateAbove) {
    std::filesystem::path rotated = path;
    rotated.replace_extension("log.1");
    std::error_code ec;
    std::filesystem::remove(rotated, ec);
    std::filesystem::rename(path, rotated, ec);  // another writer may have moved it first
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void EventLog::set_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(path_mutex_);
  // Set to none by the setup hook right before the launch line: that line
  // opens whatever a late opening writes.
  keep_first_unwritten_ = !path.has_value();
  path_ = std::move(path);
  unwritten_.clear();
}

void EventLog::open_late(std::filesystem::path path) {
  // The backlog is written under the path's lock: a line appended meanwhile
  // waits for the path and so lands after it.
  std::lock_guard lock(path_mutex_);
  path_ = std::move(path);
  std::deque<std::string> backlog;
  backlog.swap(unwritten_);
  for (std::string& line : backlog) append_line_to_file(*path_, std::move(line));
}

void EventLog::append(std::string_view category, std::string_view event, std::optional<std::string_view> detail) {
  std::string line = format_local_time(unix_now(), "%Y-%m-%d %H:%M:%S");
  line += ' ';
  line += category;
  line += ' ';
  line += event;
  if (detail && !detail->empty()) {
    const auto home_text = paths::home_dir_text();
    const auto home = home_text ? std::optional<std::string_view>(*home_text) : std::nullopt;
    line += ' ';
    // The log-text scrubber looks for links, addresses and long tokens only;
    // the word scrubber after it catches the short value behind a key word
    // ("api_key=…", "Bearer …") before the line is kept or written.
    line += redact_secrets(redact_log_lines(*detail, home), home);
  }

  {
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(line);
    while (lines_.size() > kMaxLines) lines_.pop_front();
  }

  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(path_mutex_);
    path = path_;
    if (!path) {
      unwritten_.push_back(std::move(line));
      while (unwritten_.size() > kMaxLines) unwritten_.erase(unwritten_.begin() + (keep_first_unwritten_ ? 1 : 0));
      return;
    }
  }
  append_line_to_file(*path, std::move(line));
}

std::vector<std::string> EventLog::recent(std::size_t count) const {
  std::lock_guard lock(lines_mutex_);
  const std::size_t n = std::min(count, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end()};
}

EventLog& event_log() {
  // Never destroyed: a thread may append while static objects are torn
  // down at exit.
  static EventLog& log = *new EventLog;
  return log;
}

}  // namespace tarn::logs
