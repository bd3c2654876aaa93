// Runs a coroutine on the shell runtime, where command bodies and account
// tasks run, and blocks the test thread until it ends.
#pragma once

#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.hpp"

namespace tarn::test {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Works for results without a default value (use_future needs one).
template <class T>
T on_shell(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future).get();
  } else {
    auto answer = asio::co_spawn(async::shell_runtime().executor(), as_optional(std::move(task)), asio::use_future).get();
    return std::move(*answer);
  }
}

}  // namespace tarn::test
