/*
 * Tests on_main and post_main. A coroutine on shell_runtime hands a function to the GLib default
 * main context, which the test thread iterates, and gets back its value or exception. Further
 * checks cover work cancelled before the main context runs it, and post_main deferring even when
 * called on the main thread itself.
 */
#include "async/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "helpers.hpp"

namespace tarn::async {
namespace {

using namespace asio::experimental::awaitable_operators;

// The test thread plays the GTK thread: it iterates the default main context
// until the worker's coroutine reports back.
template <class T>
T iterate_main_until(std::future<T>& f) {
  // Polls without blocking and runs at most one pending dispatch per pass. Without this iteration
  // the queued function would never run and the future would never be ready.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return f.get();
}

TEST(OnMain, RunsOnTheMainContextThreadAndReturnsItsValue) {
  const auto main_id = std::this_thread::get_id();
  auto f = asio::co_spawn(shell_runtime().executor(), []() -> asio::awaitable<std::pair<bool, int>> {
    const auto worker = std::this_thread::get_id();
    const auto ran_on = co_await on_main([] { return std::this_thread::get_id(); });
    const int v = co_await on_main([] { return 41 + 1; });
    co_await on_main([] {});
    // ran_on differing from the worker's id shows the function left the shell runtime thread.
    co_return std::pair{ran_on != worker, v};
  }(), asio::use_future);
  const auto [moved, value] = iterate_main_until(f);
  EXPECT_TRUE(moved);
  EXPECT_EQ(value, 42);

  auto g = asio::co_spawn(shell_runtime().executor(), []() -> asio::awaitable<std::thread::id> {
    co_return co_await on_main([] { return std::this_thread::get_id(); });
  }(), asio::use_future);
  // The function must run on exactly the thread that iterates the main context, here the test
  // thread.
  EXPECT_EQ(iterate_main_until(g), main_id);
}

TEST(OnMain, ExceptionReachesTheAwaitingCoroutine) {
  auto f = asio::co_spawn(shell_runtime().executor(), []() -> asio::awaitable<std::string> {
    try {
      co_await on_main([]() -> int { throw std::runtime_error("no window"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }(), asio::use_future);
  EXPECT_EQ(iterate_main_until(f), "no window");
}

TEST(OnMain, CancelledBeforeItRunsNeverRuns) {
  // Nobody iterates the main context while the race runs, so the timer wins.
  std::atomic<bool> ran{false};
  const auto idx = test::run_on(shell_runtime(), [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    // run_on blocks the test thread, so the main context is not iterated during the race. on_main
    // cannot finish, and the timer wins with index 1.
    auto r = co_await (on_main([&] { ran = true; }) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(idx, 1u);
  // Dispatches everything still pending until an iteration finds nothing to do. The cancelled
  // function got every chance to run, and it must not have.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

TEST(PostMain, DefersEvenOnTheMainThread) {
  int step = 0;
  // post_main must not run inline even on the main thread: step stays 0 until the loop below.
  post_main([&] { step = 2; });
  EXPECT_EQ(step, 0);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(step, 2);
}

}  // namespace
}  // namespace tarn::async
