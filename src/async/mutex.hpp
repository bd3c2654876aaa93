// A FIFO async mutex: waiters get the lock in the order they asked for it, on
// their own executors. Hold it across co_await where a std::mutex must not be.
#pragma once

#include <optional>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (state_) AsyncMutex::release(*state_);
      state_.reset();
    }
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completion signature void(std::error_code). On success the caller owns
  // the lock and must release it; prefer lock(), which returns a Guard.
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (!state->locked) {
            state->locked = true;
            lock.unlock();
            detail::make_waiter<std::error_code>(std::move(handler))->complete(std::error_code{});
            return;
          }
          detail::park(state, &State::waiters, std::move(handler),
                       std::make_tuple(std::error_code(asio::error::operation_aborted)));
        },
        token);
  }

  asio::awaitable<Guard> lock() {
    co_await async_acquire(asio::use_awaitable);
    co_return Guard(state_);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  using Queue = detail::WaitQueue<std::error_code>;
  struct State {
    mutable std::mutex mutex;
    bool locked = false;
    Queue waiters;
  };

  // Hands the lock to the first waiter, or frees it when nobody waits.
  static void release(State& state) {
    Queue::Ptr next;
    {
      std::lock_guard lock(state.mutex);
      next = state.waiters.pop_front();
      if (!next) state.locked = false;
    }
    if (next) next->complete(std::error_code{});
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarn::async
