// The speech state that the application state holds: one local speech
// session at a time. The voice modules change it (speech/session.hpp); the
// host shell only creates it. It lives as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "async/watch.hpp"

namespace tarn::speech {

// The session's stop signal: one empty message, or the loss of every sender,
// means "stop".
struct CancelSignal {};
using CancelSender = async::Channel<CancelSignal>::Sender;
using CancelReceiver = async::Channel<CancelSignal>::Receiver;

struct ActiveSpeech {
  std::uint64_t request_id = 0;
  std::optional<CancelSender> cancel_sender;  // taken out by a stop or the session's end
};

struct SpeechState {
  async::Semaphore permit{1};                      // the single speech session; only ever tried
  std::atomic<std::uint64_t> highest_retired{0};   // request ids up to this are over; only raised
  // Bumped each time a session gives its permit back, so that a stop can
  // wait for the end without polling and without missing it.
  async::Watch<std::uint64_t> session_ended{0};

  bool has_active_session() const {
    std::lock_guard lock(mutex);
    return active.has_value();
  }

  mutable std::mutex mutex;  // guards `active`; held for short steps only, never across a wait
  std::optional<ActiveSpeech> active;
};

}  // namespace tarn::speech
