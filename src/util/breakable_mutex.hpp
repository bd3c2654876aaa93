// A mutex that breaks for good when a holder unwinds by an exception: what it
// guarded may then be half changed, so every later holder is told, and
// answers its own failure instead of using the data. For state that
// synchronous commands on the GTK thread also reach: hold it briefly, never
// across a co_await or any I/O.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace tarn {

class BreakableMutex {
 public:
  // `name` says in the log line what broke, e.g. "the broker login registry".
  explicit BreakableMutex(std::string_view name) : name_(name) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // The mutex held for one look or change.
  class Hold {
   public:
    explicit Hold(BreakableMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_.broken_ = true;
        log::error("util::breakable_mutex", "a task failed while holding " + std::string(owner_.name_) +
                                                "; it stays unavailable until the app restarts");
      }
    }
    bool broken() const { return owner_.broken_.load(); }
    // Breaks or mends the mutex by hand. Only test hooks call this.
    void set_broken(bool broken) { owner_.broken_ = broken; }

   private:
    BreakableMutex& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  bool broken() const { return broken_.load(); }

 private:
  std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};  // set under mutex_
};

}  // namespace tarn
