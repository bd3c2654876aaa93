// run_blocking: runs a blocking function on the blocking pool and awaits its
// result; run_decoding does the same on the decode pool, for decoding
// untrusted images. A thrown exception becomes a failure value, never a
// throw.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "async/waiter.hpp"
#include "util/result.hpp"

namespace tarn::async {

template <class F>
using BlockingResult = Result<std::invoke_result_t<F&>, std::string>;

template <class F>
BlockingResult<F> invoke_catching(F& fn) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return Ok{};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown failure");
  }
}

// Runs `f` on `pool`. Completion signature void(BlockingResult<F>).
// Cancelling the wait answers "cancelled" at once; the function itself still
// runs to its end on the pool, unless the wait was cancelled before its turn.
template <class F, class Token>
auto async_run_on(Runtime& pool, F f, Token&& token) {
  using R = BlockingResult<F>;
  return asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, F fn) {
        struct Call {
          std::atomic<bool> answered{false};
          std::unique_ptr<detail::Waiter<R>> waiter;
          void answer(R r) {
            if (!answered.exchange(true)) waiter->complete(std::move(r));
          }
        };
        auto call = std::make_shared<Call>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->waiter = detail::make_waiter<R>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(call)](asio::cancellation_type) {
            if (const auto c = weak.lock()) c->answer(fail("cancelled"));
          });
        }
        asio::post(pool.executor(), [fn = std::move(fn), call]() mutable {
          if (!call->answered.load()) call->answer(invoke_catching(fn));
        });
      },
      token, std::move(f));
}

template <class F, class Token>
auto async_run_blocking(F f, Token&& token) {
  return async_run_on(blocking_pool(), std::move(f), std::forward<Token>(token));
}

template <class F>
asio::awaitable<BlockingResult<F>> run_blocking(F f) {
  return async_run_on(blocking_pool(), std::move(f), asio::use_awaitable);
}

template <class F>
asio::awaitable<BlockingResult<F>> run_decoding(F f) {
  return async_run_on(decode_pool(), std::move(f), asio::use_awaitable);
}

}  // namespace tarn::async
