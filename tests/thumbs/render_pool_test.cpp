// Renders of costly story images against everything else on the runtimes:
// the blocking pool also carries transfers, name resolution and the vault,
// so no number of pending renders may keep its work from running.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "support/run_task.hpp"
#include "thumbs/calls.hpp"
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

  // Which pool ran each render: the bombs are refused by the scan cap within
  // milliseconds, so only this tells the pools apart.
  std::atomic<std::size_t> on_decode_pool{0};
  std::atomic<std::size_t> elsewhere{0};
  testing::set_render_probe([&] {
    if (async::decode_pool().context().get_executor().running_in_this_thread()) {
      ++on_decode_pool;
    } else {
      ++elsewhere;
    }
  });

  // One thread of the test's own starts every render before the trivial
  // task, so the renders are first in line wherever they are queued.
  asio::io_context starter(1);
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> busy{0};
  std::promise<void> all_finished;
  for (std::size_t i = 0; i < renders; ++i) {
    asio::co_spawn(starter, test::as_optional(render_off_runtime(bomb)),
                   [&](std::exception_ptr error, std::optional<Result<std::string>> png) {
                     if (!error && png && !png->ok() && png->error() == kNotSupportedImage) ++refused;
                     if (!error && png && !png->ok() && png->error() == kDecodesBusy) ++busy;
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
  // A bomb that found no place to wait was never judged; every other one is.
  EXPECT_EQ(refused.load() + busy.load(), renders) << "every bomb is refused";
  EXPECT_GE(refused.load(), 1u) << "no bomb was judged";
  if (!renders_in_time) starter.stop();
  runner.join();
  testing::set_render_probe({});
  // Renders past the waiting few are refused before any pool sees them.
  EXPECT_EQ(elsewhere.load(), 0u) << "renders ran off the decode pool";
  EXPECT_GE(on_decode_pool.load(), 1u) << "no render reached the decode pool";
}

using test_support::Calls;
using test_support::count_busy;
using test_support::DecodeThreadsHeld;

std::size_t count_refused(const std::vector<Result<std::string>>& answers) {
  return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [](const auto& a) {
    return !a.ok() && a.error() == kNotSupportedImage;
  }));
}

std::size_t count_rendered(const std::vector<Result<std::string>>& answers) {
  return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [](const auto& a) {
    return a.ok() && sniff_image_format(*a) == ImageFormat::png;
  }));
}

constexpr std::size_t kWaiting = async::kMaxWaitingDecodes;

// The news page asks for every story's picture at once. With both decode
// threads busy, eight renders wait with their images; every one beyond them
// is answered at once that the host is busy (the image may well be fine, so
// not the sentence of a bad image) and lets its image go instead of holding
// it in a queue without end.
TEST(ThumbnailSecurity, RendersBeyondTheWaitingEightAreAnsweredBusyAtOnce) {
  struct Row {
    const char* name;
    std::size_t renders;
    std::size_t busy;
  };
  const Row rows[] = {
      {"a ninth render", 9, 1},
      {"a page of 48 stories", 48, 40},
  };
  const std::string image = fixtures::png_of(fixtures::solid(64, 32, 3));
  for (const Row& row : rows) {
    Calls calls;
    DecodeThreadsHeld held;
    for (std::size_t i = 0; i < row.renders; ++i) calls.start(render_off_runtime(image));

    const auto at_once = calls.wait_for(row.busy, 30s);
    EXPECT_EQ(at_once.size(), row.busy) << row.name << ": answered while both decode threads were held";
    EXPECT_EQ(count_busy(at_once), at_once.size()) << row.name;
    EXPECT_EQ(count_refused(at_once), 0u) << row.name << ": a valid image answered as a bad one";

    held.release();
    const auto all = calls.wait_for(row.renders);
    ASSERT_EQ(all.size(), row.renders) << row.name;
    EXPECT_EQ(count_rendered(all), 8u) << row.name << ": the renders that waited were rendered";
    EXPECT_EQ(count_busy(all), row.busy) << row.name;
  }
}

// A wait given up frees its place in the queue and the image it held.
TEST(ThumbnailSecurity, ACancelledWaitFreesItsPlaceAndItsBytes) {
  const std::string image = fixtures::png_of(fixtures::solid(64, 32, 3));
  // Gone last: every render is answered before, even when a check fails.
  std::vector<asio::cancellation_signal> signals(kWaiting - 1);
  asio::cancellation_signal payload_signal;
  std::promise<void> payload_answered;
  Calls calls;
  DecodeThreadsHeld held;
  for (auto& signal : signals) calls.start(render_off_runtime(image), &signal);
  // One more waiting decode holds bytes the test can watch.
  auto payload = std::make_shared<std::string>(image);
  const std::weak_ptr<std::string> watched = payload;
  auto decode = [payload = std::move(payload)] { return payload->size(); };
  asio::co_spawn(
      calls.io(),
      [&, decode = std::move(decode)]() mutable -> asio::awaitable<void> {
        auto decoding = async::run_decoding(std::move(decode));
        auto answered = co_await std::move(decoding);
        (void)answered;
      },
      asio::bind_cancellation_slot(payload_signal.slot(),
                                   [&](std::exception_ptr) { payload_answered.set_value(); }));

  calls.start(render_off_runtime(image));  // the queue is full
  ASSERT_EQ(count_busy(calls.wait_for(1)), 1u) << "a render past a full queue";

  asio::post(calls.io(), [&] { payload_signal.emit(asio::cancellation_type::terminal); });
  calls.cancel(signals[0]);
  calls.cancel(signals[1]);
  EXPECT_EQ(payload_answered.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(calls.wait_for(3).size(), 3u) << "both cancelled renders answered";
  EXPECT_TRUE(watched.expired()) << "the cancelled decode still holds its bytes";

  // Three places are free again: three renders wait, the fourth is refused.
  for (int i = 0; i < 4; ++i) calls.start(render_off_runtime(image));
  const auto answered = calls.wait_for(4);
  EXPECT_EQ(answered.size(), 4u);
  EXPECT_EQ(count_busy(answered), 2u) << "the first refusal and one more";

  held.release();
  const std::size_t waited = (kWaiting - 1 - 2) + 3;
  const auto all = calls.wait_for(4 + waited);
  EXPECT_EQ(count_rendered(all), waited);
}

}  // namespace
}  // namespace tarn::thumbs
