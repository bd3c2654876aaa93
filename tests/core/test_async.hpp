// Runs a coroutine on the host runtime and blocks the test until it ends.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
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

}  // namespace tarn::core::test
