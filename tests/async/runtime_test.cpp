/*
 * Tests Runtime threading and run_blocking. Thread names are read from /proc/self/task to count
 * the host runtime's threads and to show that long names are cut. The other checks are that both
 * threads really run handlers, that run_blocking turns a value, a thrown exception or void into
 * its result type, that it runs off the calling thread, and that a cancelled wait returns while
 * the job is still blocked.
 */
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <fstream>
#include <string>

#include "async/blocking.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include "helpers.hpp"

namespace tarn::async {
namespace {

std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(Runtime, HostRuntimeRunsOnExactlyTwoNamedThreads) {
  Runtime& rt = host_runtime();
  EXPECT_EQ(rt.thread_count(), 2u);
  // Polled, because the threads may get their names only shortly after the runtime starts them.
  EXPECT_TRUE(test::eventually([] { return threads_named("tarn-host-") == 2; }));
  // Both threads really serve the loop: two handlers can block at once.
  struct Meeting {
    std::atomic<int> arrived{0};
    std::promise<void> both;
  };
  auto meeting = std::make_shared<Meeting>();
  // The latch keeps the test from returning until both handlers have left their loops.
  auto finished = std::make_shared<std::latch>(2);
  for (int i = 0; i < 2; ++i) {
    // Each handler spins until the other has arrived. With only one serving thread, the first
    // handler would spin for its full 5 s before the second could set the promise, and the 5 s
    // wait below would time out.
    asio::post(rt.executor(), [meeting, finished] {
      if (++meeting->arrived == 2) meeting->both.set_value();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (meeting->arrived < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      finished->count_down();
    });
  }
  EXPECT_EQ(meeting->both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  finished->wait();
}

TEST(Runtime, ThreadNamesAreCutToFifteenBytes) {
  Runtime rt("a-very-long-runtime-name", 1);
  // "a-very-long-run" is the first 15 bytes of the name: Linux thread names hold at most 15 bytes
  // plus a terminator.
  EXPECT_TRUE(test::eventually([] { return threads_named("a-very-long-run") == 1; }));
  rt.stop();
  // The test expects stop() to have ended the runtime's threads by the time it returns.
  EXPECT_EQ(threads_named("a-very-long-run"), 0u);
}

TEST(RunBlocking, ValueThrowAndVoid) {
  auto r = test::run_on(shell_runtime(), []() -> asio::awaitable<std::string> {
    auto ok = co_await run_blocking([] { return 7; });
    auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto opaque = co_await run_blocking([]() -> int { throw 42; });
    bool ran = false;
    auto nothing = co_await run_blocking([&] { ran = true; });
    // A value comes through as *ok (7). A std exception's message becomes error(). A thrown
    // non-exception such as 42 becomes "unknown failure". A void job gives ok() once it has run.
    std::string out = std::to_string(*ok) + "|" + thrown.error() + "|" + opaque.error() + "|" +
                      (nothing.ok() && ran ? "void ok" : "void failed");
    co_return out;
  }());
  EXPECT_EQ(r, "7|disk on fire|unknown failure|void ok");
}

TEST(RunBlocking, RunsOffTheCallingRuntime) {
  auto r = test::run_on(shell_runtime(), []() -> asio::awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    auto where = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return *where != caller;
  }());
  EXPECT_TRUE(r);
}

asio::awaitable<std::string> race_blocking_with_timer(std::shared_future<void> gate) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  // The job blocks until the gate is released, so only the 20 ms timer can finish first.
  auto job = [gate] {
    gate.wait();
    return 1;
  };
  auto v = co_await (run_blocking(std::move(job)) || t.async_wait(asio::use_awaitable));
  co_return v.index() == 1 ? "timer" : "blocking";
}

TEST(RunBlocking, CancelledWaitAnswersAtOnce) {
  std::promise<void> release;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::run_on(shell_runtime(), race_blocking_with_timer(release.get_future().share())), "timer");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Released only after the race, so the blocked job can finish instead of keeping a blocking
  // thread stuck.
  release.set_value();
}

}  // namespace
}  // namespace tarn::async
