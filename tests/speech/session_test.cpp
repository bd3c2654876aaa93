// Speech sessions without any child process: which begins a stop refuses,
// what a stop signals and how long it waits, and the host's stop of
// whatever runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "speech/session.hpp"
#include "support/run_task.hpp"

namespace tarn::speech {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This id sits one above the largest valid id.
constexpr std::uint64_t kTooLarge = kMaxSpeechRequestId + 1;  // 9,007,199,254,740,992

// A successful stop reads "null" and a failure reads its error sentence, matching the strings in
// the tables.
std::string stop_text(const Status& done) { return done ? "null" : done.error(); }

// The default wait is the program's own kStopWait, and a caller can pass 0ms to keep the stop from
// blocking.
std::string stop(SpeechState& state, std::uint64_t id, std::chrono::milliseconds wait = kStopWait) {
  return stop_text(test::on_shell(stop_speech_request(state, id, wait)));
}

std::string begin_text(const Result<SpeechSession>& session) { return session ? "began" : session.error(); }

// A session owner that ends its session once it is told to stop, `delay`
// after the signal.
std::thread end_on_stop(SpeechState& state, SpeechSession session, std::chrono::milliseconds delay = 0ms) {
  // The thread captures state by reference, so the caller must keep state alive until it joins the
  // thread. The thread blocks until the stop signal arrives, waits `delay`, and then ends the
  // session.
  return std::thread([&state, session = std::move(session), delay]() mutable {
    CancelReceiver cancel = session.take_cancel_receiver();
    auto received = asio::co_spawn(async::shell_runtime().executor(), cancel.receive(), asio::use_future);
    received.wait();
    std::this_thread::sleep_for(delay);
    end_speech_session(state, std::move(session));
  });
}

// ---- which begins a stop refuses ----

struct InterleavingRow {
  const char* name;
  std::vector<std::uint64_t> stops_before;
  std::uint64_t begin;
  std::string answer;
};

// Each valid stop raises highest_retired to the largest valid id stopped so far, and a begin at or
// below that bound is refused. For example, stops of 9 and then 5 leave the bound at 9, so a begin
// for 8 is refused. A begin for 0, or for any id above the largest valid id, is refused as stopped
// even when nothing was retired.
TEST(SpeechSessions, InterleavingTable) {
  const InterleavingRow rows[] = {
      {"StopFiveThenBeginFour", {5}, 4, std::string(kSpeechRequestStopped)},
      {"StopFiveThenBeginFive", {5}, 5, std::string(kSpeechRequestStopped)},
      {"StopFiveThenBeginSix", {5}, 6, "began"},
      {"StopsOnlyRaiseTheBound", {9, 5}, 8, std::string(kSpeechRequestStopped)},
      {"BeginZero", {}, 0, std::string(kSpeechRequestStopped)},
      {"BeginAboveTheLargestId", {}, kTooLarge, std::string(kSpeechRequestStopped)},
      {"BeginTheLargestId", {}, kMaxSpeechRequestId, "began"},
      {"InvalidStopsChangeNothing", {0, kTooLarge}, 1, "began"},
  };
  for (const InterleavingRow& row : rows) {
    SpeechState state;
    std::uint64_t highest = 0;
    for (const std::uint64_t id : row.stops_before) {
      // This mirrors the valid range of 1 through kMaxSpeechRequestId: invalid stops answer
      // kInvalidSpeechRequest and leave the bound untouched.
      const bool valid = id >= 1 && id <= kMaxSpeechRequestId;
      EXPECT_EQ(stop(state, id), valid ? "null" : std::string(kInvalidSpeechRequest)) << row.name << " stop " << id;
      if (valid) highest = std::max(highest, id);
    }
    EXPECT_EQ(state.highest_retired.load(), highest) << row.name;
    auto session = begin_speech_session(state, row.begin);
    EXPECT_EQ(begin_text(session), row.answer) << row.name;
    // A session that began holds the single permit until it ends.
    EXPECT_EQ(state.permit.available(), session ? 0u : 1u) << row.name;
    EXPECT_EQ(state.has_active_session(), session.ok()) << row.name;
    if (session) end_speech_session(state, std::move(session).value());
    EXPECT_EQ(state.permit.available(), 1u) << row.name;
    EXPECT_FALSE(state.has_active_session()) << row.name;
  }
}

// A stop below the running id raises the bound but sends no signal to session 10, and it answers
// without waiting.
TEST(SpeechSessions, AStopWithALowerIdLeavesTheSessionRunning) {
  SpeechState state;
  auto session = begin_speech_session(state, 10);
  ASSERT_TRUE(session.ok());
  CancelReceiver cancel = session.value().take_cancel_receiver();
  const auto started = Clock::now();
  EXPECT_EQ(stop(state, 9), "null");
  EXPECT_LT(Clock::now() - started, 2s) << "answers at once";
  EXPECT_FALSE(cancel.try_receive().has_value());
  EXPECT_TRUE(state.has_active_session());
  EXPECT_EQ(state.permit.available(), 0u);
  end_speech_session(state, std::move(session).value());
}

TEST(SpeechSessions, OnlyOneOfConcurrentBeginsRuns) {
  SpeechState state;
  auto first = begin_speech_session(state, 1);
  ASSERT_TRUE(first.ok());
  const auto started = Clock::now();
  // A begin while another session runs is refused at once rather than queued.
  EXPECT_EQ(begin_text(begin_speech_session(state, 2)), kSpeechAlreadyActive);
  EXPECT_LT(Clock::now() - started, 1s) << "refused without waiting";
  end_speech_session(state, std::move(first).value());

  // Many begins at the same moment: exactly one runs.
  std::atomic<int> began{0};
  std::atomic<int> refused{0};
  // The slots keep the winning session alive until the end of the test, so no loser can begin
  // after the winner ends.
  std::vector<std::optional<SpeechSession>> held(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < held.size(); ++i) {
    threads.emplace_back([&, i] {
      // The ids 100 to 107 are all distinct and none is retired, so a refusal can come only from
      // the permit.
      auto session = begin_speech_session(state, 100 + i);
      if (session) {
        ++began;
        held[i].emplace(std::move(session).value());
      } else if (session.error() == kSpeechAlreadyActive) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(began.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// A stop and the beginning of its own id at the same moment: either the
// beginning is refused or the session receives the stop.
TEST(SpeechSessions, AStopNeverMissesASessionBeginningAtTheSameMoment) {
  // The 300 rounds give the race many chances to interleave, and the shared future releases both
  // threads together.
  for (int round = 0; round < 300; ++round) {
    SpeechState state;
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::optional<Result<SpeechSession>> session;
    std::thread beginner([&] {
      ready.wait();
      session.emplace(begin_speech_session(state, 42));
    });
    std::thread stopper([&] {
      ready.wait();
      (void)stop(state, 42, 0ms);
    });
    go.set_value();
    beginner.join();
    stopper.join();
    if (!session->ok()) {
      ASSERT_EQ(session->error(), kSpeechRequestStopped) << "round " << round;
      continue;
    }
    CancelReceiver cancel = session->value().take_cancel_receiver();
    // If the begin won the race, the stop must have found the session and queued its signal; an
    // empty receiver would mean the stop missed it.
    ASSERT_TRUE(cancel.try_receive().has_value()) << "round " << round << ": the running session was not stopped";
  }
}

// ---- how long a stop waits ----

TEST(SpeechSessions, AStopWaitsForTheSessionToEnd) {
  SpeechState state;
  auto session = begin_speech_session(state, 5);
  ASSERT_TRUE(session.ok());
  // The owner ends the session 300 ms after the signal, so the stop must block for about that
  // long.
  std::thread owner = end_on_stop(state, std::move(session).value(), 300ms);
  const auto started = Clock::now();
  EXPECT_EQ(stop(state, 5), "null");
  const auto waited = Clock::now() - started;
  owner.join();
  EXPECT_GE(waited, 250ms) << "it waited for the end";
  EXPECT_LT(waited, 2500ms) << "the end woke it before the limit";
  EXPECT_EQ(state.permit.available(), 1u);
  EXPECT_FALSE(state.has_active_session());
}

TEST(SpeechSessions, ASessionThatIgnoresItsStop) {
  SpeechState state;
  auto session = begin_speech_session(state, 5);
  ASSERT_TRUE(session.ok());
  CancelReceiver cancel = session.value().take_cancel_receiver();
  const auto started = Clock::now();
  // Nothing ends this session, so the stop gives up after its wait and answers
  // kSpeechStillStopping. The timing bounds put the default wait at no less than 2.9 s.
  EXPECT_EQ(stop(state, 5), kSpeechStillStopping);
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 8s);
  EXPECT_TRUE(cancel.try_receive().has_value()) << "the stop was sent";

  EXPECT_EQ(begin_text(begin_speech_session(state, 6)), kSpeechAlreadyActive) << "the old session still runs";
  end_speech_session(state, std::move(session).value());
  // Ending the session does not forget the stop: id 5 stays retired, while 6 now begins.
  EXPECT_EQ(begin_text(begin_speech_session(state, 5)), kSpeechRequestStopped) << "its id stays retired";
  EXPECT_EQ(begin_text(begin_speech_session(state, 6)), "began");
}

// A session owner dropped without ending (its task destroyed) gives the
// permit back and wakes a waiting stop.
TEST(SpeechSessions, ADroppedOwnerReleasesThePermit) {
  SpeechState state;
  // The optional lets another thread destroy the session without ending it, as a destroyed task
  // would.
  auto session = std::make_optional(begin_speech_session(state, 5));
  ASSERT_TRUE(session->ok());
  std::thread dropper([&] {
    std::this_thread::sleep_for(200ms);
    session.reset();
  });
  const auto started = Clock::now();
  // Dropping the owner wakes the waiting stop well before its limit, and the stop answers null.
  EXPECT_EQ(stop(state, 5), "null");
  EXPECT_LT(Clock::now() - started, 2500ms);
  dropper.join();
  EXPECT_EQ(state.permit.available(), 1u);
  EXPECT_EQ(begin_text(begin_speech_session(state, 6)), "began");
}

// ---- the host's stop ----

TEST(SpeechSessions, StopActiveSpeechWhenIdle) {
  SpeechState state;
  // The bound is taken before the call, so any bound that stop_active_speech sets from a later
  // clock reading is at least this large.
  const std::uint64_t before = retirement_bound(std::chrono::system_clock::now());
  const auto started = Clock::now();
  test::on_shell(stop_active_speech(state));
  EXPECT_LT(Clock::now() - started, 1s) << "returns at once";
  EXPECT_GE(state.highest_retired.load(), before);
  EXPECT_EQ(begin_text(begin_speech_session(state, before - 1)), kSpeechRequestStopped);
  EXPECT_EQ(state.permit.available(), 1u);
}

// Even a session whose id lies above the clock-derived bound is stopped. The retired bound then
// ends at that id, kMaxSpeechRequestId.
TEST(SpeechSessions, StopActiveSpeechStopsASessionAboveTheBound) {
  SpeechState state;
  auto session = begin_speech_session(state, kMaxSpeechRequestId);
  ASSERT_TRUE(session.ok());
  std::thread owner = end_on_stop(state, std::move(session).value());
  test::on_shell(stop_active_speech(state));
  owner.join();
  EXPECT_EQ(state.highest_retired.load(), kMaxSpeechRequestId);
  EXPECT_EQ(state.permit.available(), 1u);
  EXPECT_FALSE(state.has_active_session());
}

// The bound is (milliseconds since the epoch + 1) × 1000. For 1'700'000'000'123 ms that gives
// 1'700'000'000'124'000, the epoch itself gives 1000, and times before the epoch give 0.
TEST(SpeechSessions, RetirementBound) {
  using std::chrono::system_clock;
  EXPECT_EQ(retirement_bound(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))),
            1'700'000'000'124'000ull);
  EXPECT_EQ(retirement_bound(system_clock::time_point()), 1000u);
  EXPECT_EQ(retirement_bound(system_clock::time_point(-5s)), 0u) << "before the epoch";
}

}  // namespace
}  // namespace tarn::speech
