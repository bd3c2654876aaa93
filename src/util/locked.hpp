// A value behind its own mutex, with the lock's name for messages. Hold the
// lock briefly: never across a co_await or any I/O (use async::AsyncMutex for
// that), because synchronous commands on the GTK thread take these locks too.
#pragma once

#include <mutex>
#include <string_view>
#include <utility>

namespace tarn {

template <class T>
class Locked {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Access(std::mutex& mutex, T* value) : lock_(mutex), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Locked(std::string_view name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Access lock() { return Access(mutex_, &value_); }
  // A copy taken under the lock.
  T snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace tarn
