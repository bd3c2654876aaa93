// An unbounded multi-producer channel: senders never wait, one receiver
// awaits the messages in the order they were sent. When every sender is gone
// the receiver drains what is left and then receives "closed".
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

template <class T>
class Channel {
  struct State;

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        drop();
        state_ = other.state_;
        add_sender();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone; the message is then dropped.
    bool send(T message) const {
      typename Queue::Ptr waiter;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        waiter = state_->waiters.pop_front();
        if (!waiter) {
          state_->messages.push_back(std::move(message));
          return true;
        }
      }
      waiter->complete(std::error_code{}, std::optional<T>(std::move(message)));
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void add_sender() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void drop() {
      if (!state_) return;
      std::vector<typename Queue::Ptr> woken;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) woken = state_->waiters.take_all();
      }
      for (auto& w : woken) w->complete(std::error_code{}, std::nullopt);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Completion signature void(std::error_code, std::optional<T>): the next
    // message, or none once the channel is closed and empty.
    template <class Token>
    auto async_receive(Token&& token) {
      return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
          [state = state_](auto handler) {
            std::unique_lock lock(state->mutex);
            if (!state->messages.empty() || state->senders == 0) {
              std::optional<T> message;
              if (!state->messages.empty()) {
                message.emplace(std::move(state->messages.front()));
                state->messages.pop_front();
              }
              lock.unlock();
              detail::make_waiter<std::error_code, std::optional<T>>(std::move(handler))
                  ->complete(std::error_code{}, std::move(message));
              return;
            }
            detail::park(state, &State::waiters, std::move(handler),
                         std::make_tuple(std::error_code(asio::error::operation_aborted), std::optional<T>()));
          },
          token);
    }

    asio::awaitable<std::optional<T>> receive() {
      co_return co_await async_receive(asio::use_awaitable);
    }

    // A message that is already there, without waiting.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (state_->messages.empty()) return std::nullopt;
      std::optional<T> message(std::move(state_->messages.front()));
      state_->messages.pop_front();
      return message;
    }

    // True once every sender is gone and nothing is left to receive: a
    // receive would answer "closed" at once.
    bool closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->senders == 0 && state_->messages.empty();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Later sends fail; what was queued is dropped.
    void close() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->messages);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

 private:
  using Queue = detail::WaitQueue<std::error_code, std::optional<T>>;
  struct State {
    std::mutex mutex;
    std::deque<T> messages;
    Queue waiters;
    std::size_t senders = 1;
    bool receiver_alive = true;
  };
};

}  // namespace tarn::async
