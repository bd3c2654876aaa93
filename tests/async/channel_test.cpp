/*
 * Tests Channel<int>, a queue with many copyable senders and one receiver. The receiver's
 * receive() is awaited for an optional, which comes back empty once the channel has ended. The
 * tests check per-producer ordering under real threads, that sends fail once the receiver is gone,
 * that a cancelled parked receive loses no later message, and a table of states for closed().
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "helpers.hpp"

namespace tarn::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using Ints = Channel<int>;

asio::awaitable<std::vector<int>> drain(Ints::Receiver& receiver) {
  std::vector<int> got;
  while (auto message = co_await receiver.receive()) got.push_back(*message);
  co_return got;
}

TEST(Channel, ManyProducersOneOrderedReceiverThenClosed) {
  auto [sender, receiver] = Ints::make();
  // Received while the producers still run, so some receives park.
  auto drained = asio::co_spawn(shell_runtime().executor(), drain(receiver), asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns its own copy of the sender, so the channel stays open until both the
    // threads and the original sender are gone.
    producers.emplace_back([s = sender, p] {
      // Each value encodes the producer and its sequence number: producer 2's fifth message is
      // 2004.
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(s.send(p * 1000 + i));
    });
  }
  for (auto& t : producers) t.join();
  { auto last = std::move(sender); }  // the last sender goes: the channel closes after what is queued
  const std::vector<int> got = drained.get();
  ASSERT_EQ(got.size(), 1000u);
  // Each producer's messages arrive in the order it sent them.
  std::vector<int> next(4, 0);
  for (int v : got) {
    // For 3017, p is 3 and the remainder 17 must equal next[3], meaning it is the eighteenth value
    // producer 3 sent.
    const int p = v / 1000;
    EXPECT_EQ(v % 1000, next[p]++);
  }
}

TEST(Channel, SendsAfterTheReceiverIsGoneFail) {
  auto [sender, receiver] = Ints::make();
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

TEST(Channel, AParkedReceiveCanBeCancelledAndTheNextOneStillGetsTheMessage) {
  auto [sender, receiver] = Ints::make();
  auto idx = test::run_on(host_runtime(), [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // Nothing is sent, so the 10 ms timer wins (index 0) and the parked receive is cancelled.
    auto r = co_await (timer.async_wait(asio::use_awaitable) || receiver.receive());
    co_return r.index();
  }());
  EXPECT_EQ(idx, 0u);
  EXPECT_TRUE(sender.send(5));
  // The value sent after the cancellation is still queued, so the cancelled receive did not
  // swallow it.
  EXPECT_EQ(receiver.try_receive(), 5);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

// closed() answers what a receive would meet at once: "closed" only with
// every sender gone and nothing left, never while a message waits.
TEST(Channel, ClosedOnlyOnceEverySenderIsGoneAndNothingIsLeft) {
  struct Row {
    const char* name;
    bool send_one;
    bool drop_senders;
    bool drain;
    bool closed;
  };
  const Row rows[] = {
      {"fresh", false, false, false, false},
      {"a message waits", true, false, false, false},
      {"senders gone, a message still waits", true, true, false, false},
      {"senders gone, drained", true, true, true, true},
      {"senders gone, never sent", false, true, false, true},
      {"a sender left, drained", true, false, true, false},
  };
  for (const Row& row : rows) {
    auto [sender, receiver] = Ints::make();
    // A second sender is kept, so dropping "all senders" has to drop both. The "a sender left,
    // drained" row keeps this copy alive and so stays open.
    auto copy = std::optional<Ints::Sender>(sender);
    if (row.send_one) {
      EXPECT_TRUE(sender.send(7)) << row.name;
    }
    if (row.drop_senders) {
      { auto gone = std::move(sender); }
      copy.reset();
    }
    if (row.drain) {
      EXPECT_EQ(receiver.try_receive(), 7) << row.name;
    }
    EXPECT_EQ(receiver.closed(), row.closed) << row.name;
  }
}

}  // namespace
}  // namespace tarn::async
