// Records the logging facade's output while it lives, as
// "<level> <target> <message>" lines, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace tarn::test {

class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message));
    });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarn::test
