#include "speech/session.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarn::speech {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool valid_request_id(std::uint64_t id) { return id >= 1 && id <= kMaxSpeechRequestId; }

void raise_retired(SpeechState& state, std::uint64_t id) {
  std::uint64_t seen = state.highest_retired.load(std::memory_order_acquire);
  while (seen < id && !state.highest_retired.compare_exchange_weak(seen, id, std::memory_order_acq_rel)) {
  }
}

// The permit taken and given back at once, as proof that no session holds it.
bool permit_free(SpeechState& state) { return state.permit.try_acquire().has_value(); }

// Waits until the permit is free or `until` passes; true when it is free. On
// a strand of its own, so the timer and the end signal never race each other.
asio::awaitable<bool> wait_for_end(SpeechState& state, std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  for (;;) {
    // The version is read before the permit is tried, so an end between the
    // two still wakes the wait below.
    const std::uint64_t seen = state.session_ended.current().version;
    if (permit_free(state)) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    auto ended = state.session_ended.async_changed(seen, kTuple);
    co_await (std::move(ended) || timer.async_wait(kTuple));
  }
}

}  // namespace

// ---- the session ----

SpeechSession::SpeechSession(async::Semaphore::Permit permit, CancelReceiver receiver,
                             async::Watch<std::uint64_t> ended)
    : permit_(std::move(permit)), receiver_(std::move(receiver)), ended_(std::move(ended)) {}

// The moved-from session holds nothing, so its end does nothing.
SpeechSession::SpeechSession(SpeechSession&& other) noexcept
    : permit_(std::exchange(other.permit_, std::nullopt)),
      receiver_(std::exchange(other.receiver_, std::nullopt)),
      ended_(other.ended_) {}

SpeechSession::~SpeechSession() { release(); }

void SpeechSession::release() {
  if (!permit_) return;
  permit_.reset();
  // After the permit is back, so that a woken stop finds it free.
  ended_.set(ended_.current().value + 1);
}

CancelReceiver SpeechSession::take_cancel_receiver() {
  CancelReceiver receiver = std::move(*receiver_);
  receiver_.reset();
  return receiver;
}

Result<SpeechSession> begin_speech_session(SpeechState& state, std::uint64_t request_id) {
  auto permit = state.permit.try_acquire();
  if (!permit) return fail(std::string(kSpeechAlreadyActive));
  std::optional<CancelSender> replaced;  // dropped after the lock
  {
    std::lock_guard lock(state.mutex);
    // Read only now, under the lock: see the ordering note in the header.
    if (!valid_request_id(request_id) || request_id <= state.highest_retired.load(std::memory_order_acquire)) {
      return fail(std::string(kSpeechRequestStopped));  // the permit goes back with `permit`
    }
    auto [sender, receiver] = async::Channel<CancelSignal>::make();
    if (state.active) replaced = std::move(state.active->cancel_sender);
    state.active = ActiveSpeech{request_id, std::move(sender)};
    return SpeechSession(std::move(*permit), std::move(receiver), state.session_ended);
  }
}

void end_speech_session(SpeechState& state, SpeechSession session) {
  std::optional<CancelSender> sender;
  {
    std::lock_guard lock(state.mutex);
    if (state.active) sender = std::move(state.active->cancel_sender);
    state.active.reset();
  }
  sender.reset();
  session.release();
}

// ---- stops ----

asio::awaitable<Status> stop_speech_request(SpeechState& state, std::uint64_t request_id,
                                            std::chrono::milliseconds wait) {
  if (!valid_request_id(request_id)) co_return fail(std::string(kInvalidSpeechRequest));
  // Raised before the lock: see the ordering note in the header.
  raise_retired(state, request_id);
  std::optional<CancelSender> sender;
  {
    std::lock_guard lock(state.mutex);
    if (!state.active || state.active->request_id > request_id) co_return Ok{};
    sender = std::move(state.active->cancel_sender);
    state.active.reset();
  }
  if (sender) sender->send(CancelSignal{});
  sender.reset();

  const auto until = std::chrono::steady_clock::now() + wait;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool ended = co_await asio::co_spawn(strand, wait_for_end(state, until), asio::use_awaitable);
  if (!ended) co_return fail(std::string(kSpeechStillStopping));
  co_return Ok{};
}

std::uint64_t retirement_bound(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return 0;
  return (static_cast<std::uint64_t>(since_epoch) + 1) * 1000;
}

asio::awaitable<void> stop_active_speech(SpeechState& state, std::chrono::milliseconds wait) {
  const std::uint64_t bound = retirement_bound(std::chrono::system_clock::now());
  std::uint64_t running = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.active) running = state.active->request_id;
  }
  auto stop = stop_speech_request(state, std::max(bound, running), wait);
  (void)co_await std::move(stop);
}

}  // namespace tarn::speech
