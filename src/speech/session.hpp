// Speech sessions: at most one local speech session runs in the whole host,
// each bound to the interface's request id, and a stop may come before its
// session has begun.
//
// Ordering that makes an early stop stick: a stop raises highest_retired
// before it locks `active`; a beginning session reads it after locking. So a
// stop for N either finds session N stored (and signals it) or makes its
// later beginning fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "speech/state.hpp"
#include "util/result.hpp"

namespace tarn::speech {

inline constexpr std::string_view kSpeechAlreadyActive = "Speech is already active. Stop it first.";
inline constexpr std::string_view kSpeechRequestStopped = "Speech request was stopped.";
inline constexpr std::string_view kInvalidSpeechRequest = "Invalid speech request identity.";
inline constexpr std::string_view kSpeechStillStopping = "Local speech is still stopping.";

// The largest request id: the largest integer a JSON number carries exactly.
inline constexpr std::uint64_t kMaxSpeechRequestId = (std::uint64_t{1} << 53) - 1;

// How long a stop waits for its session to end.
inline constexpr std::chrono::milliseconds kStopWait{3000};

// What a session's owner holds: the taken permit and the receiving side of
// the stop signal. Move-only. Dropping it without end_speech_session (a
// command task destroyed mid-session) still gives the permit back.
class SpeechSession {
 public:
  SpeechSession(SpeechSession&& other) noexcept;
  SpeechSession& operator=(SpeechSession&&) noexcept = delete;
  SpeechSession(const SpeechSession&) = delete;
  SpeechSession& operator=(const SpeechSession&) = delete;
  ~SpeechSession();

  // The stop signal, for the child process; once.
  CancelReceiver take_cancel_receiver();

 private:
  friend Result<SpeechSession> begin_speech_session(SpeechState& state, std::uint64_t request_id);
  friend void end_speech_session(SpeechState& state, SpeechSession session);
  SpeechSession(async::Semaphore::Permit permit, CancelReceiver receiver, async::Watch<std::uint64_t> ended);
  void release();

  std::optional<async::Semaphore::Permit> permit_;
  std::optional<CancelReceiver> receiver_;
  async::Watch<std::uint64_t> ended_;
};

// Takes the permit without waiting (kSpeechAlreadyActive when it is taken)
// and stores the session for stops, unless the id is out of 1..2^53-1 or
// already retired (kSpeechRequestStopped, permit given back). Any thread.
Result<SpeechSession> begin_speech_session(SpeechState& state, std::uint64_t request_id);

// Drops the stored sender without sending and gives the permit back. Never fails.
void end_speech_session(SpeechState& state, SpeechSession session);

// Retires every id up to `request_id` and signals the stored session when
// its id is not above it, then waits up to `wait` for that session to end.
// kInvalidSpeechRequest for 0 or an id above 2^53-1 (nothing changes);
// kSpeechStillStopping when the session outlasts the wait (it stays retired
// and ends on its own). Runs its timer on the calling coroutine's executor.
asio::awaitable<Status> stop_speech_request(SpeechState& state, std::uint64_t request_id,
                                            std::chrono::milliseconds wait = kStopWait);

// (milliseconds since the epoch + 1) x 1000 for `now`; 0 before the epoch.
// The interface's ids are microseconds since the epoch, so every id handed
// out until `now` lies at or below it.
std::uint64_t retirement_bound(std::chrono::system_clock::time_point now);

// Stops whatever runs: retires every id up to the wall clock's bound, stops
// the running session whatever its id and waits up to `wait` for it. With
// nothing running it returns at once. Never fails.
asio::awaitable<void> stop_active_speech(SpeechState& state, std::chrono::milliseconds wait = kStopWait);

}  // namespace tarn::speech
