// The logging facade: records with a level and a target go to one installable
// sink. Until a sink is installed, records at WARN and above go to stderr.
// Never pass command arguments or secrets as a message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarn::log {

enum class Level { error = 1, warn, info, debug, trace };

struct Record {
  Level level;
  std::string_view target;   // the module that speaks, e.g. "core::supervisor"
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink; an empty function restores the stderr default.
void set_sink(Sink sink);
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

// A sink that buffers installs a flusher; flush() calls it (the process's
// final exit does, before the process ends). Empty: nothing to flush.
void set_flusher(std::function<void()> flusher);
void flush();

std::string_view level_name(Level level);

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { write(Level::trace, target, message); }

}  // namespace tarn::log
