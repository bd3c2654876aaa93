// Runs a coroutine on the host runtime and blocks the test until it ends.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.hpp"

namespace tarn::core::test {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Works for results that have no default value (use_future needs one).
template <class T>
T on_host(asio::awaitable<T> task) {
  auto answer = asio::co_spawn(async::host_runtime().executor(), as_optional(std::move(task)), asio::use_future).get();
  return std::move(*answer);
}

// The task's result, or nothing when `bound` passed first (the task is then
// cancelled and awaited).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto first = co_await (std::move(task) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// on_host for a wait that must end by itself (a deadline under test): after
// `bound`, which should be several times that deadline, the task is cancelled
// and nothing is answered, so that a deadline that is not kept fails the
// test in seconds rather than at ctest's time-out. A task that does not end
// even when cancelled stops the test program: it may still be using the
// test's objects. The race runs on a strand of its own, as the host runtime
// has two threads.
template <class T>
std::optional<T> on_host_within(asio::awaitable<T> task, std::chrono::steady_clock::duration bound) {
  auto answer = asio::co_spawn(asio::make_strand(async::host_runtime().executor()), within(std::move(task), bound),
                               asio::use_future);
  if (answer.wait_for(2 * bound) != std::future_status::ready) {
    std::fprintf(stderr, "a bounded wait did not end when cancelled after its bound\n");
    std::abort();
  }
  return answer.get();
}

}  // namespace tarn::core::test
