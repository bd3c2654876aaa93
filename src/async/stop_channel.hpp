// A one-slot command channel for a supervising task: `stop()` asks it to end,
// `close()` says no more messages will come. A pending stop is received before
// the closing.
#pragma once

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

enum class StopMessage { stop, closed };

class StopChannel {
 public:
  StopChannel() : state_(std::make_shared<State>()) {}

  // Returns false when the channel is already closed.
  bool stop() {
    Queue::Ptr w;
    {
      std::lock_guard lock(state_->mutex);
      // After close(), a stop is refused instead of being recorded.
      if (state_->closed) return false;
      w = state_->waiters.pop_front();
      // With no receiver waiting, the stop is kept as one flag, so several stops before a receive
      // collapse into a single stop message.
      if (!w) state_->stop_pending = true;
    }
    // The waiting receiver is completed outside the lock, so its handler never runs while the
    // mutex is held.
    if (w) w->complete(std::error_code{}, StopMessage::stop);
    return true;
  }

  void close() {
    std::vector<Queue::Ptr> woken;
    {
      std::lock_guard lock(state_->mutex);
      // Closing leaves a pending stop in place, which is why a receive after close still gets that
      // stop first.
      state_->closed = true;
      woken = state_->waiters.take_all();
    }
    for (auto& w : woken) w->complete(std::error_code{}, StopMessage::closed);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, StopMessage)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->stop_pending || state->closed) {
            // A pending stop wins and is consumed; closed is never cleared, so every later receive
            // answers closed at once.
            const StopMessage m = state->stop_pending ? StopMessage::stop : StopMessage::closed;
            state->stop_pending = false;
            lock.unlock();
            detail::make_waiter<std::error_code, StopMessage>(std::move(handler))->complete(std::error_code{}, m);
            return;
          }
          // Otherwise the handler waits in the queue; the tuple pairs operation_aborted with
          // closed, the answer used when that wait is aborted.
          detail::park(state, &State::waiters, std::move(handler),
                       std::make_tuple(std::error_code(asio::error::operation_aborted), StopMessage::closed));
        },
        token);
  }

  asio::awaitable<StopMessage> receive() { co_return co_await async_receive(asio::use_awaitable); }

 private:
  using Queue = detail::WaitQueue<std::error_code, StopMessage>;
  struct State {
    mutable std::mutex mutex;
    bool stop_pending = false;
    bool closed = false;
    Queue waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarn::async
