// run_blocking: runs a blocking function on the blocking pool and awaits its
// result; run_decoding does the same on the decode pool, for decoding
// untrusted images, with a bounded queue. A thrown exception becomes a
// failure value, never a throw.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "async/semaphore.hpp"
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

namespace detail {

// A function on its way to a pool. It is held until it starts or its wait
// is cancelled, whichever comes first; then the function, with all it
// holds, and its place in a bounded queue are let go.
template <class F, class Answer>
struct PoolJob {
  std::mutex mutex;
  std::optional<F> fn;
  std::optional<Semaphore::Permit> place;
  std::unique_ptr<Waiter<Answer>> waiter;

  // The function, once: to run it, or to drop it.
  std::optional<F> take() {
    std::optional<F> taken;
    std::optional<Semaphore::Permit> left;
    std::lock_guard lock(mutex);
    if (fn) taken.emplace(std::move(*fn));
    fn.reset();
    left.swap(place);
    return taken;
  }

  // The first answer goes to the waiter; later ones are dropped.
  void answer(Answer a) {
    std::unique_ptr<Waiter<Answer>> w;
    {
      std::lock_guard lock(mutex);
      w = std::move(waiter);
    }
    if (w) w->complete(std::move(a));
  }
};

// Hands `fn` to `pool`; `handler` takes an Answer made from the function's
// BlockingResult, or from "cancelled".
template <class F, class Answer, class Handler>
void start_on(Runtime& pool, F fn, std::optional<Semaphore::Permit> place, Handler handler) {
  using R = BlockingResult<F>;
  auto job = std::make_shared<PoolJob<F, Answer>>();
  job->fn.emplace(std::move(fn));
  job->place = std::move(place);
  auto slot = asio::get_associated_cancellation_slot(handler);
  job->waiter = make_waiter<Answer>(std::move(handler));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(job)](asio::cancellation_type) {
      const auto j = weak.lock();
      if (!j) return;
      j->take();  // dropped here, not when its turn comes
      j->answer(Answer(R(fail("cancelled"))));
    });
  }
  asio::post(pool.executor(), [job] {
    auto taken = job->take();
    if (taken) job->answer(Answer(invoke_catching(*taken)));
  });
}

}  // namespace detail

// Runs `f` on `pool`. Completion signature void(BlockingResult<F>).
// Cancelling the wait answers "cancelled" at once; the function itself still
// runs to its end on the pool, unless the wait was cancelled before its turn,
// in which case it is destroyed then and there and never runs.
template <class F, class Token>
auto async_run_on(Runtime& pool, F f, Token&& token) {
  using R = BlockingResult<F>;
  return asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, F fn) { detail::start_on<F, R>(pool, std::move(fn), std::nullopt, std::move(handler)); },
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

// At most this many decodes wait for a thread of the decode pool; the ones
// running there do not count.
inline constexpr std::size_t kMaxWaitingDecodes = 8;

namespace detail {
inline Semaphore& waiting_decodes() {
  static Semaphore places(kMaxWaitingDecodes);
  return places;
}
}  // namespace detail

// A place among the kMaxWaitingDecodes, given back when it is dropped. A
// decode whose input still has to be gathered (an image fetched from the
// network) takes its place first, so no input is gathered for a decode that
// would be refused; it holds the place until it hands it to run_decoding.
using DecodePlace = Semaphore::Permit;

// A free place, or none when kMaxWaitingDecodes are taken.
inline std::optional<DecodePlace> reserve_decode_place() { return detail::waiting_decodes().try_acquire(); }

// run_blocking on the decode pool, for a decode that holds its place. The
// place is given back when the decode starts, or at once when its wait is
// cancelled; `f` is let go then too.
template <class F>
asio::awaitable<BlockingResult<F>> run_decoding(DecodePlace place, F f) {
  using Answer = BlockingResult<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      [](auto handler, DecodePlace held, F fn) {
        detail::start_on<F, Answer>(decode_pool(), std::move(fn), std::optional(std::move(held)), std::move(handler));
      },
      asio::use_awaitable, std::move(place), std::move(f));
}

// run_decoding for a decode that finds a place when it asks. When none is
// free it answers none at once, and `f`, with the input it holds, is let go:
// a flood of decodes cannot pile up inputs behind two busy threads.
template <class F>
asio::awaitable<std::optional<BlockingResult<F>>> run_decoding(F f) {
  auto place = reserve_decode_place();
  if (!place) co_return std::nullopt;  // `f` goes with this frame, with its input
  co_return co_await run_decoding(std::move(*place), std::move(f));
}

}  // namespace tarn::async
