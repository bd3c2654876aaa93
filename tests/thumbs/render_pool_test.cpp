// Renders of costly story images against everything else on the runtimes:
// the blocking pool also carries transfers, name resolution and the vault,
// so no number of pending renders may keep its work from running.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "support/run_task.hpp"
#include "thumbs/fetch.hpp"
#include "thumbs/images.hpp"

namespace tarn::thumbs {
namespace {

using namespace std::chrono_literals;

TEST(ThumbnailSecurity, PendingBombRendersLeaveTheBlockingPoolFree) {
  const std::string bomb = fixtures::scan_bomb_jpeg(2048, 2048, 12'900);
  ASSERT_LE(bomb.size(), kMaxImageBytes) << "a fetch takes the bomb whole";
  // Enough renders to take every thread of the blocking pool if they ran there.
  const std::size_t renders = std::max<std::size_t>(8, async::blocking_pool().thread_count());

  // One thread of the test's own starts every render before the trivial
  // task, so the renders are first in line wherever they are queued.
  asio::io_context starter(1);
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> refused{0};
  std::promise<void> all_finished;
  for (std::size_t i = 0; i < renders; ++i) {
    asio::co_spawn(starter, test::as_optional(render_off_runtime(bomb)),
                   [&](std::exception_ptr error, std::optional<Result<std::string>> png) {
                     if (!error && png && !png->ok() && png->error() == kNotSupportedImage) ++refused;
                     if (++finished == renders) all_finished.set_value();
                   });
  }
  std::promise<void> trivial_ran;
  asio::co_spawn(
      starter,
      [&]() -> asio::awaitable<void> {
        auto trivial = [] { return 1; };
        auto ran = co_await async::run_blocking(std::move(trivial));
        if (ran.ok()) trivial_ran.set_value();
      },
      asio::detached);
  std::thread runner([&] { starter.run(); });

  const bool trivial_in_time = trivial_ran.get_future().wait_for(10s) == std::future_status::ready;
  const std::size_t finished_then = finished.load();
  // The bound on the renders only keeps a broken build from hanging here.
  const bool renders_in_time = all_finished.get_future().wait_for(300s) == std::future_status::ready;
  EXPECT_TRUE(trivial_in_time) << "a blocking task waited behind " << renders - finished_then << " pending renders";
  EXPECT_TRUE(renders_in_time);
  EXPECT_EQ(refused.load(), renders) << "every bomb is refused";
  if (!renders_in_time) starter.stop();
  runner.join();
}

}  // namespace
}  // namespace tarn::thumbs
