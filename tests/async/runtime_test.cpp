#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "async/blocking.hpp"
#include "helpers.hpp"

namespace tarn::async {
namespace {

std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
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
  EXPECT_TRUE(test::eventually([] { return threads_named("tarn-host-") == 2; }));
  // Both threads really serve the loop: two handlers can block at once.
  std::promise<void> both;
  std::atomic<int> arrived{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(rt.executor(), [&] {
      if (++arrived == 2) both.set_value();
      while (arrived < 2) std::this_thread::yield();
    });
  }
  EXPECT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Runtime, ThreadNamesAreCutToFifteenBytes) {
  Runtime rt("a-very-long-runtime-name", 1);
  EXPECT_TRUE(test::eventually([] { return threads_named("a-very-long-run") == 1; }));
  rt.stop();
  EXPECT_EQ(threads_named("a-very-long-run"), 0u);
}

TEST(RunBlocking, ValueThrowAndVoid) {
  auto r = test::run_on(shell_runtime(), []() -> asio::awaitable<std::string> {
    auto ok = co_await run_blocking([] { return 7; });
    auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto opaque = co_await run_blocking([]() -> int { throw 42; });
    bool ran = false;
    auto nothing = co_await run_blocking([&] { ran = true; });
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

}  // namespace
}  // namespace tarn::async
