// The desktop opener's watch (and so the handler lookup's bound) set for one
// test and given back after it. A test lengthens it to tell an early answer
// from one the watch's end gave, without a clock.
#pragma once

#include <chrono>

#include "shell/desktop.hpp"

namespace tarn::testing {

class WatchFor {
 public:
  explicit WatchFor(std::chrono::milliseconds watch) : saved_(shell::testing::opener_watch()) {
    shell::testing::set_opener_watch(watch);
  }
  WatchFor(const WatchFor&) = delete;
  WatchFor& operator=(const WatchFor&) = delete;
  ~WatchFor() { shell::testing::set_opener_watch(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace tarn::testing
