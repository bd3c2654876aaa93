// The event log: a short history of what happened, one line per event,
// "<local time> <category> <event>[ <detail>]", the detail scrubbed by
// redact_log_lines and then by redact_secrets. The newest 500 lines stay in
// memory; the file "app-events.log" in the logs folder keeps earlier runs
// and is moved aside to "app-events.log.1" once it has grown past 512,000
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/known_secrets.hpp"

namespace tarn::logs {

inline constexpr std::string_view kEventLogFile = "app-events.log";

class EventLog {
 public:
  static constexpr std::size_t kMaxLines = 500;
  static constexpr std::uintmax_t kRotateAbove = 512'000;  // bytes

  // Where the file half goes; until it is set (and after it is set to none)
  // events stay in memory only. The file's folder is made this user's alone
  // before each write, and a link in the file's place is never written
  // through.
  void set_path(std::optional<std::filesystem::path> path);

  // Points the file half at `path` when the folder was refused at start-up
  // and has been taken since: the lines of this run that stayed in memory
  // only (the newest kMaxLines of them, and, when the path was set to none
  // before them, the first: the run's launch line) are written first, in
  // their order, and every later line after them.
  void open_late(std::filesystem::path path);

  // Appends one event. Never fails towards the caller: a file that cannot be
  // written loses only the file half of this event.
  void append(std::string_view category, std::string_view event, std::optional<std::string_view> detail = std::nullopt);

  // The newest `count` lines in memory, oldest first.
  std::vector<std::string> recent(std::size_t count = kMaxLines) const;

 private:
  // The two locks are never held together.
  mutable std::mutex lines_mutex_;
  std::deque<std::string> lines_;
  mutable std::mutex path_mutex_;
  std::optional<std::filesystem::path> path_;
  // Lines appended while there was no path, for open_late; guarded by path_mutex_.
  std::deque<std::string> unwritten_;
  // After set_path(none) the first of them (the run's launch line) stays
  // when older ones give way to newer; guarded by path_mutex_.
  bool keep_first_unwritten_ = false;
  // The held values stay until the last logger is gone, at exit too.
  HeldSecretsUse held_use_;
};

// The process's event log.
EventLog& event_log();

inline void append_event_log(std::string_view category, std::string_view event,
                             std::optional<std::string_view> detail = std::nullopt) {
  event_log().append(category, event, detail);
}

}  // namespace tarn::logs
