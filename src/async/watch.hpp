// A latest-value cell: readers see the newest value and may wait for the next
// change. Every set() bumps the version, so no change is missed by a reader
// that passes the version it last saw.
#pragma once

#include <cstdint>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>()) { state_->value = std::move(initial); }

  void set(T value) {
    std::vector<typename Queue::Ptr> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    for (auto& w : woken) w->complete(std::error_code{});
  }

  Snapshot current() const {
    std::lock_guard lock(state_->mutex);
    return Snapshot{state_->value, state_->version};
  }

  // Completes once the version differs from `seen`.
  template <class Token>
  auto async_changed(std::uint64_t seen, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_, seen](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->version != seen) {
            lock.unlock();
            detail::make_waiter<std::error_code>(std::move(handler))->complete(std::error_code{});
            return;
          }
          detail::park(state, &State::waiters, std::move(handler),
                       std::make_tuple(std::error_code(asio::error::operation_aborted)));
        },
        token);
  }

  asio::awaitable<Snapshot> changed(std::uint64_t seen) {
    co_await async_changed(seen, asio::use_awaitable);
    co_return current();
  }

 private:
  using Queue = detail::WaitQueue<std::error_code>;
  struct State {
    mutable std::mutex mutex;
    T value{};
    std::uint64_t version = 0;
    Queue waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarn::async
