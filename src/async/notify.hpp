// Notify-all: wakes the waiters present at the moment of the call. A waiter
// that starts waiting afterwards waits for the next call, so callers pair it
// with a poll interval or a condition they re-check.
#pragma once

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  void notify_all() {
    std::vector<Queue::Ptr> woken;
    {
      std::lock_guard lock(state_->mutex);
      woken = state_->waiters.take_all();
    }
    for (auto& w : woken) w->complete(std::error_code{});
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          std::lock_guard lock(state->mutex);
          detail::park(state, &State::waiters, std::move(handler),
                       std::make_tuple(std::error_code(asio::error::operation_aborted)));
        },
        token);
  }

  asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  using Queue = detail::WaitQueue<std::error_code>;
  struct State {
    mutable std::mutex mutex;
    Queue waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarn::async
