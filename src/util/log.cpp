/*
 * Sends each record either to the installed sink or, with none installed, to stderr for error and
 * warn only. The level threshold is an atomic read without any lock. Sink and flusher sit behind
 * one mutex as shared pointers: write and flush copy the pointer under the lock and call it after
 * releasing it. A sink can then be replaced while another thread is still inside the old one, and
 * a sink that logs does not deadlock on that mutex.
 */
#include "util/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tarn::log {
namespace {

// Starts at info, so debug and trace records are dropped until set_max_level raises it.
std::atomic<int> g_max_level{static_cast<int>(Level::info)};

// The installed sink and flusher. Never destroyed: a thread may still log
// while static objects are torn down at exit.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const std::function<void()>> flusher;
};

Installed& installed() {
  static Installed& all = *new Installed;
  return all;
}

void write_stderr(const Record& r) {
  // Levels compare by number, error 1 up to trace 5, so only error and warn pass here.
  if (r.level > Level::warn) return;
  std::string line;
  line.reserve(r.target.size() + r.message.size() + 16);
  line += level_name(r.level);
  line += ' ';
  line += r.target;
  line += ": ";
  line += r.message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(installed().mutex);
  installed().sink = std::move(next);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

// A level passes when its number is at or below the maximum: with info (3) set, warn (2) passes
// and debug (4) does not.
bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(installed().mutex);
    sink = installed().sink;
  }
  const Record record{level, target, message};
  if (sink) {
    (*sink)(record);
  } else {
    write_stderr(record);
  }
}

void set_flusher(std::function<void()> flusher) {
  auto next = flusher ? std::make_shared<const std::function<void()>>(std::move(flusher)) : nullptr;
  std::lock_guard lock(installed().mutex);
  installed().flusher = std::move(next);
}

void flush() {
  std::shared_ptr<const std::function<void()>> flusher;
  {
    std::lock_guard lock(installed().mutex);
    flusher = installed().flusher;
  }
  if (flusher) (*flusher)();
  // Flushed whether or not a flusher is installed, covering records written while no sink was set.
  std::fflush(stderr);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace tarn::log
