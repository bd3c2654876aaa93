/*
 * Exercises the coroutine primitives OneShot, AsyncMutex, StopChannel, Notify, Watch and Semaphore
 * across the host_runtime and shell_runtime threads. Most tests race a primitive's wait against a
 * timer with the || operator. They then check waiter_count to show the losing waiter was withdrawn
 * rather than left parked. Others pin down ordering, such as FIFO lock hand-off and stop before
 * closed, or which waiters a signal reaches.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>
#include <vector>

#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "async/one_shot.hpp"
#include "async/semaphore.hpp"
#include "async/stop_channel.hpp"
#include "async/watch.hpp"
#include "helpers.hpp"

namespace tarn::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs on the awaiting coroutine's own executor, so it can be raced with || inside that coroutine.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(OneShot, RaceWithTimerCancelsTheLoser) {
  // The timer wins: the one-shot's waiter is withdrawn, not left parked.
  OneShot<int> never;
  const auto r1 = test::run_on(host_runtime(), [&]() -> asio::awaitable<int> {
    // `never` is never set, so the 20 ms sleep wins with index 1.
    auto v = co_await (never.wait() || sleep_for(20ms));
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(r1, 1);
  // Zero waiters shows the cancelled wait took itself off the one-shot's list.
  EXPECT_EQ(never.waiter_count(), 0u);

  // The one-shot wins: the long timer is cancelled at once.
  OneShot<int> soon;
  std::thread setter([&] {
    // The setter waits until the coroutine is parked, so set() has to wake a waiter rather than
    // leave a value that is read later.
    ASSERT_TRUE(test::eventually([&] { return soon.waiter_count() == 1; }));
    soon.set(5);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto r2 = test::run_on(host_runtime(), [&]() -> asio::awaitable<int> {
    auto v = co_await (soon.wait() || sleep_for(30s));
    co_return std::get<0>(v);
  }());
  setter.join();
  EXPECT_EQ(r2, 5);
  // The whole run takes far less than the 30 s sleep, so the || cancelled the timer instead of
  // waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A one-shot takes a value once: a second set returns false.
  EXPECT_FALSE(soon.set(6));
}

TEST(OneShot, AllWaitersGetTheValueAndLateWaitersToo) {
  OneShot<std::string> shot;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(asio::co_spawn(shell_runtime().executor(), shot.wait(), asio::use_future));
  }
  // All four must be parked before set(), so this checks waking. The final wait after set() checks
  // that a late waiter completes at once with the same value.
  ASSERT_TRUE(test::eventually([&] { return shot.waiter_count() == 4; }));
  EXPECT_TRUE(shot.set("v"));
  for (auto& f : waiting) EXPECT_EQ(f.get(), "v");
  EXPECT_EQ(test::run_on(shell_runtime(), shot.wait()), "v");
}

// Coroutines that outlive the statement that starts them take what they use
// as parameters: a coroutine lambda's captures die with the lambda object.
asio::awaitable<void> take_turn(AsyncMutex& mutex, std::mutex& order_mutex, std::vector<int>& order, int i) {
  // The guard lives until the coroutine returns, across the sleep below, so no other waiter can
  // enter during that suspension.
  auto guard = co_await mutex.lock();
  {
    std::lock_guard lock(order_mutex);
    order.push_back(i);
  }
  co_await sleep_for(1ms);  // hold it across a suspension
}

asio::awaitable<bool> lock_and_report(AsyncMutex& mutex) {
  auto guard = co_await mutex.lock();
  co_return guard.owns_lock();
}

TEST(AsyncMutex, ServesWaitersInFifoOrderAcrossThreads) {
  AsyncMutex mutex;
  // Holding the lock up front makes every spawned waiter park in the queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  constexpr int kWaiters = 12;
  for (int i = 0; i < kWaiters; ++i) {
    // Alternate runtimes so the waiters live on different threads.
    Runtime& rt = i % 2 ? host_runtime() : shell_runtime();
    done.push_back(asio::co_spawn(rt.executor(), take_turn(mutex, order_mutex, order, i), asio::use_future));
    // Enqueue strictly one after another so the expected order is known.
    ASSERT_TRUE(test::eventually([&] { return mutex.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  // Releasing hands the lock to the first queued waiter. Each take_turn passes it on when its
  // guard is destroyed.
  held.reset();
  for (auto& f : done) f.get();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.is_locked());
  // The lock is free and can be taken again once every waiter has finished.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockPassesOn) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  // A waiter that gives up after 20 ms.
  const bool gave_up = test::run_on(shell_runtime(), [&]() -> asio::awaitable<bool> {
    auto r = co_await (mutex.lock() || sleep_for(20ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(gave_up);
  // The cancelled waiter left the queue. Otherwise the release below could hand the lock to it,
  // and `next` would never get it.
  EXPECT_EQ(mutex.waiter_count(), 0u);
  auto next = asio::co_spawn(shell_runtime().executor(), lock_and_report(mutex), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return mutex.waiter_count() == 1; }));
  held.reset();
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(StopChannel, StopIsReceivedBeforeClosed) {
  StopChannel chan;
  chan.stop();
  chan.close();
  // With a stop already pending and the channel closed, another stop() is refused.
  EXPECT_FALSE(chan.stop());
  auto r = test::run_on(shell_runtime(), [&]() -> asio::awaitable<std::vector<StopMessage>> {
    std::vector<StopMessage> got;
    got.push_back(co_await chan.receive());
    got.push_back(co_await chan.receive());
    co_return got;
  }());
  // The stop is received first and then closed, even though close() came after it.
  EXPECT_EQ(r, (std::vector<StopMessage>{StopMessage::stop, StopMessage::closed}));
}

TEST(StopChannel, WakesAParkedReceiverAndRacesATimer) {
  StopChannel chan;
  auto waiting = asio::co_spawn(host_runtime().executor(), chan.receive(), asio::use_future);
  // The sleep lets receive() park first, so stop() wakes a parked receiver rather than leaving a
  // pending stop.
  std::this_thread::sleep_for(10ms);
  chan.stop();
  EXPECT_EQ(waiting.get(), StopMessage::stop);

  // Back-off style wait: the timer ends it, and the channel holds no waiter.
  StopChannel quiet;
  auto idx = test::run_on(host_runtime(), [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (sleep_for(10ms) || quiet.receive());
    co_return r.index();
  }());
  EXPECT_EQ(idx, 0u);
  quiet.stop();  // a stop sent now stays pending for the next receive
  EXPECT_EQ(test::run_on(host_runtime(), quiet.receive()), StopMessage::stop);
}

TEST(Notify, WakesOnlyThePresentWaiters) {
  Notify n;
  auto a = asio::co_spawn(shell_runtime().executor(), n.wait(), asio::use_future);
  auto b = asio::co_spawn(host_runtime().executor(), n.wait(), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return n.waiter_count() == 2; }));
  n.notify_all();
  a.get();
  b.get();
  // A raise with nobody waiting is not remembered.
  n.notify_all();
  auto late = test::run_on(shell_runtime(), [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (n.wait() || sleep_for(20ms));
    co_return r.index();
  }());
  // Index 1 is the timer: the earlier notify_all with nobody waiting did not wake this later wait.
  EXPECT_EQ(late, 1u);
  EXPECT_EQ(n.waiter_count(), 0u);
}

TEST(Watch, ReaderSeesTheLatestValueAndEveryChange) {
  Watch<int> w(0);
  const auto first = w.current();
  // Waits for any version newer than the initial snapshot's.
  auto next = asio::co_spawn(shell_runtime().executor(), w.changed(first.version), asio::use_future);
  std::this_thread::sleep_for(5ms);
  w.set(1);
  w.set(2);
  const auto snap = next.get();
  // At least 1, because the reader may wake after either set, and it can skip the intermediate
  // value.
  EXPECT_GE(snap.value, 1);
  EXPECT_EQ(w.current().value, 2);
  // A version already passed completes at once.
  EXPECT_EQ(test::run_on(shell_runtime(), w.changed(first.version)).value, 2);
}

TEST(Semaphore, TryAcquireAndRelease) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  EXPECT_TRUE(a && b);
  // Both of the two permits are taken, so a third try fails.
  EXPECT_FALSE(sem.try_acquire());
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  auto c = sem.try_acquire();
  EXPECT_TRUE(c);
  // The permit is moved out of the optional, so resetting the emptied optional releases nothing,
  // and available stays 0 while `moved` holds it.
  auto moved = std::move(*c);
  c.reset();
  EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
}  // namespace tarn::async
