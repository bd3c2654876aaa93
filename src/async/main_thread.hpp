// Bridges from worker threads to the thread that iterates GLib's default main
// context (the GTK thread). Workers never block on it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter.hpp"

namespace tarn::async {

// Queues `fn` on the default main context; it always runs later, even when
// called from the main thread itself. Fire and forget.
void post_main(std::function<void()> fn);

namespace detail {

template <class R>
using MainValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Runs on the main thread exactly once unless cancelled before it starts.
template <class R>
struct MainCall {
  enum Phase { pending, running, finished };
  std::atomic<int> phase{pending};
  std::unique_ptr<Waiter<std::exception_ptr, std::optional<MainValue<R>>>> waiter;

  bool claim(int from, int to) { return phase.compare_exchange_strong(from, to); }
};

}  // namespace detail

// Awaits `fn()` run on the main thread. Its exception is rethrown in the
// awaiting coroutine. Cancelled before it starts, `fn` never runs.
template <class F, class Token>
auto async_on_main(F fn, Token&& token) {
  using R = std::invoke_result_t<F&>;
  using V = detail::MainValue<R>;
  return asio::async_initiate<Token, void(std::exception_ptr, std::optional<V>)>(
      [](auto handler, F f) {
        auto call = std::make_shared<detail::MainCall<R>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->waiter = detail::make_waiter<std::exception_ptr, std::optional<V>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(call)](asio::cancellation_type) {
            const auto c = weak.lock();
            if (c && c->claim(detail::MainCall<R>::pending, detail::MainCall<R>::finished)) {
              c->waiter->complete(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
                                  std::nullopt);
            }
          });
        }
        post_main([call, fn = std::make_shared<F>(std::move(f))] {
          if (!call->claim(detail::MainCall<R>::pending, detail::MainCall<R>::running)) return;
          std::exception_ptr error;
          std::optional<V> value;
          try {
            if constexpr (std::is_void_v<R>) {
              (*fn)();
              value.emplace();
            } else {
              value.emplace((*fn)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          call->phase = detail::MainCall<R>::finished;
          call->waiter->complete(error, std::move(value));
        });
      },
      token, std::move(fn));
}

template <class F>
auto on_main(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto value = co_await async_on_main(std::move(fn), asio::use_awaitable);
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*value);
}

}  // namespace tarn::async
