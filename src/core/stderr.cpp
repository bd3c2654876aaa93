/*
 * Keeps the newest 32,768 bytes of the core's stderr and pumps the pipe into them from a detached
 * coroutine. The pump handle and the task share a State: the task sets `finished` when it ends,
 * and the handle sets `stop` when destroyed. close_core_stderr takes the handle, so the pump is
 * stopped when it returns.
 */
#include "core/stderr.hpp"

#include <array>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "util/text.hpp"

namespace tarn::core {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr auto kCloseWindow = std::chrono::seconds(2);
constexpr std::string_view kNotClosed = "Core stderr did not close after tree cleanup; restart refused.";

}  // namespace

void StderrRing::append(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  // Oversized chunk: keep only its last kCapacity bytes. An exactly 32,768-byte chunk into an
  // empty buffer keeps everything, so `dropped_` stays false.
  if (chunk.size() >= kCapacity) {
    dropped_ = dropped_ || chunk.size() > kCapacity || !buffer_.empty();
    buffer_.assign(chunk.substr(chunk.size() - kCapacity));
    return;
  }
  buffer_.append(chunk);
  // Example: 32,000 held plus 1,000 appended is 33,000, so the first 232 bytes are erased.
  if (buffer_.size() > kCapacity) {
    buffer_.erase(0, buffer_.size() - kCapacity);
    dropped_ = true;
  }
}

std::string StderrRing::bytes() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

std::string StderrRing::text() const {
  std::string held;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // Copy under the lock and decode outside it, so a slow conversion never blocks append.
    held = buffer_;
    dropped = dropped_;
  }
  const std::string text = utf8_lossy(held);
  return dropped ? std::string(without_partial_first_line(text)) : text;
}

struct StderrPump::State {
  async::OneShot<> finished;  // set when the pump task has ended
  async::OneShot<> stop;      // set to end the pump early
};

StderrPump::~StderrPump() {
  if (state_) state_->stop.set();
}

bool StderrPump::finished() const { return state_ && state_->finished.is_set(); }

namespace {

// The pump task. A named coroutine: it outlives the call that started it.
asio::awaitable<void> run_pump(std::shared_ptr<StderrPump::State> state, UniqueFd fd,
                               std::shared_ptr<StderrRing> ring) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  // The guard sets `finished` on every exit from the coroutine, including an exception or its
  // destruction.
  struct Finish {
    StderrPump::State& state;
    ~Finish() { state.finished.set(); }
  } finish{*state};

  // The stream descriptor takes over the fd and closes it when the pump ends.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::array<char, kChunk> chunk{};
  for (;;) {
    auto got = co_await (pipe.async_read_some(asio::buffer(chunk), tuple) || state->stop.async_wait(tuple));
    if (got.index() == 1) co_return;  // stopped
    const auto [ec, n] = std::get<0>(got);
    // Bytes are kept before the error is checked, so data read together with an error is not lost.
    if (n > 0) ring->append(std::string_view(chunk.data(), n));
    if (ec) co_return;  // end of input, or a read error (dropped)
  }
}

}  // namespace

StderrPump pump_core_stderr(const asio::any_io_executor& executor, UniqueFd stderr_fd,
                            std::shared_ptr<StderrRing> ring) {
  auto state = std::make_shared<StderrPump::State>();
  async::spawn_detached(executor, run_pump(state, std::move(stderr_fd), std::move(ring)), "core::stderr");
  return StderrPump(std::move(state));
}

asio::awaitable<Status> close_core_stderr(StderrPump pump) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  // A moved-from handle has no state and cannot prove anything, so it fails.
  if (!pump.state_) co_return fail(std::string(kNotClosed));
  asio::steady_timer timer(co_await asio::this_coro::executor, kCloseWindow);
  const auto first = co_await (pump.state_->finished.async_wait(tuple) || timer.async_wait(tuple));
  // Success only when `finished` won the race and its wait reported no error. A timeout after 2 s
  // fails, and the moved-in handle's destructor then sets `stop`.
  if (first.index() == 0 && !std::get<0>(std::get<0>(first))) co_return Ok{};
  co_return fail(std::string(kNotClosed));
}

}  // namespace tarn::core
