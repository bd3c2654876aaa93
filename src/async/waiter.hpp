// The plumbing shared by the async primitives: a parked asynchronous
// operation that can be completed from any thread, and a queue of them that
// honours asio's per-operation cancellation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace tarn::async::detail {

// A waiting operation. complete() is called at most once, from any thread; the
// handler then runs on its own executor, never inline in the caller.
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
 public:
  explicit HandlerWaiter(Handler&& handler)
      : work_(asio::make_work_guard(handler)), handler_(std::move(handler)) {}

  void complete(Args... args) override {
    auto executor = work_.get_executor();
    asio::post(executor, [h = std::move(handler_), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

template <class... Args, class Handler>
std::unique_ptr<Waiter<Args...>> make_waiter(Handler&& handler) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>, Args...>>(std::forward<Handler>(handler));
}

// FIFO of parked operations. Not locked itself: the owning state's mutex
// guards it together with the primitive's own fields.
template <class... Args>
class WaitQueue {
 public:
  using Ptr = std::unique_ptr<Waiter<Args...>>;

  std::uint64_t push(Ptr waiter) {
    const std::uint64_t id = ++next_id_;
    entries_.push_back(Entry{id, std::move(waiter)});
    return id;
  }

  Ptr take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Ptr w = std::move(it->waiter);
        entries_.erase(it);
        return w;
      }
    }
    return nullptr;
  }

  Ptr pop_front() {
    if (entries_.empty()) return nullptr;
    Ptr w = std::move(entries_.front().waiter);
    entries_.pop_front();
    return w;
  }

  std::vector<Ptr> take_all() {
    std::vector<Ptr> all;
    all.reserve(entries_.size());
    for (auto& e : entries_) all.push_back(std::move(e.waiter));
    entries_.clear();
    return all;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    Ptr waiter;
  };
  std::deque<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Parks `handler` in `state->*queue`. The caller holds `state->mutex`. When the
// handler's cancellation slot fires while the operation is still parked, it is
// taken out and completed with `aborted`. The slot keeps only a weak reference,
// so a late signal after the primitive is gone does nothing.
template <class State, class... Args, class Handler>
void park(const std::shared_ptr<State>& state, WaitQueue<Args...> State::*queue, Handler&& handler,
          std::tuple<Args...> aborted) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = ((*state).*queue).push(make_waiter<Args...>(std::forward<Handler>(handler)));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), queue, id, aborted = std::move(aborted)](asio::cancellation_type) {
      const auto s = weak.lock();
      if (!s) return;
      typename WaitQueue<Args...>::Ptr w;
      {
        std::lock_guard lock(s->mutex);
        w = ((*s).*queue).take(id);
      }
      if (w) std::apply([&](auto... a) { w->complete(std::move(a)...); }, aborted);
    });
  }
}

}  // namespace tarn::async::detail
