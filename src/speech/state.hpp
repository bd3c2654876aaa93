// The speech state that the application state holds: one local speech
// session at a time. The voice modules change it; the host shell only
// creates it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "async/semaphore.hpp"

namespace tarn::speech {

struct ActiveSpeech {
  std::uint64_t request_id = 0;
};

struct SpeechState {
  async::Semaphore permit{1};                      // the single speech session
  std::atomic<std::uint64_t> highest_retired{0};   // request ids up to this are over

  bool has_active_session() const {
    std::lock_guard lock(mutex);
    return active.has_value();
  }

  mutable std::mutex mutex;  // guards `active`; held briefly
  std::optional<ActiveSpeech> active;
};

}  // namespace tarn::speech
