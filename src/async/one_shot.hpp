// A value that is set once, from any thread, and awaited by any number of
// waiters. Waiting after it is set completes at once.
#pragma once

#include <optional>
#include <system_error>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

template <class T = std::monostate>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Sets the value and wakes every waiter; false when it was set already.
  bool set(T value = T{}) {
    std::vector<typename Queue::Ptr> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value = std::move(value);
      woken = state_->waiters.take_all();
    }
    for (auto& w : woken) w->complete(std::error_code{}, *state_->value);
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  std::optional<T> peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Completion signature void(std::error_code, T); cancellation aborts the wait.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, T)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->value) {
            T copy = *state->value;
            lock.unlock();
            detail::make_waiter<std::error_code, T>(std::move(handler))->complete(std::error_code{}, std::move(copy));
            return;
          }
          detail::park(state, &State::waiters, std::move(handler),
                       std::make_tuple(std::error_code(asio::error::operation_aborted), T{}));
        },
        token);
  }

  asio::awaitable<T> wait() { co_return co_await async_wait(asio::use_awaitable); }

  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  using Queue = detail::WaitQueue<std::error_code, T>;
  struct State {
    mutable std::mutex mutex;
    std::optional<T> value;
    Queue waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarn::async
