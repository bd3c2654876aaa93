/*
 * Reads the core's handshake from its standard output by racing a line reader against a deadline
 * timer. read_lines gathers bytes, cuts them into lines and feeds each one to a HandshakeParser
 * until the parser decides. read_core_handshake lends the descriptor to an asio stream and takes
 * it back whichever side wins, so drain_core_stdout can then keep reading and discarding the rest.
 */
#include "core/handshake.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace tarn::core {

namespace {

constexpr std::size_t kReadBuffer = 8192;

// Reads lines until the parser decides, the stream ends or the budget is
// used up. A last line without "\n" at the end of input is judged too.
asio::awaitable<Result<CoreHandshake, HandshakeFailure>> read_lines(asio::posix::stream_descriptor& pipe,
                                                                    HandshakeParser& parser) {
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<char, kReadBuffer> buffer{};
  std::string pending;
  std::size_t total = 0;
  bool at_end = false;
  while (!at_end) {
    // Each read is capped so that the total never passes kHandshakeBudget; after 8,000 bytes only
    // 193 more are asked for.
    const std::size_t room = std::min(buffer.size(), kHandshakeBudget - total);
    const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), room), tuple);
    total += n;
    pending.append(buffer.data(), n);
    // A full budget counts as the end of input, so a last partial line is still judged, and then
    // end_of_input follows.
    if (ec == asio::error::eof || total >= kHandshakeBudget) {
      at_end = true;
    } else if (ec) {
      co_return Failure<HandshakeFailure>{HandshakeFailure::read_error};
    }
    std::size_t start = 0;
    for (;;) {
      const std::size_t newline = pending.find('\n', start);
      std::string_view line;
      if (newline != std::string::npos) {
        line = std::string_view(pending).substr(start, newline - start);
        start = newline + 1;
      } else if (at_end && start < pending.size()) {
        line = std::string_view(pending).substr(start);
        start = pending.size();
      } else {
        break;
      }
      switch (parser.judge_line(line)) {
        case HandshakeParser::Step::complete: co_return parser.take();
        case HandshakeParser::Step::failed: co_return Failure<HandshakeFailure>{parser.failure()};
        case HandshakeParser::Step::more: break;
      }
    }
    // Only whole lines that were judged are dropped; a partial line stays pending and is joined
    // with the next read.
    pending.erase(0, start);
  }
  co_return Failure<HandshakeFailure>{HandshakeFailure::end_of_input};
}

asio::awaitable<void> drain(UniqueFd fd) {
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadBuffer> sink{};
  for (;;) {
    const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(sink), tuple);
    // Any error, end of file included, ends the drain; the stream's destructor then closes the
    // descriptor.
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<Result<CoreHandshake, HandshakeFailure>> read_core_handshake(
    UniqueFd& stdout_fd, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  asio::posix::stream_descriptor pipe(executor, stdout_fd.release());
  HandshakeParser parser;
  // The || operator cancels whichever side loses. Index 1 means the timer finished first.
  auto first =
      co_await (read_lines(pipe, parser) || deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // The descriptor goes back to the caller on every outcome, the deadline included, so the pipe
  // can still be drained.
  stdout_fd.reset(pipe.release());
  if (first.index() == 1) co_return Failure<HandshakeFailure>{HandshakeFailure::deadline};
  co_return std::move(std::get<0>(first));
}

void drain_core_stdout(const asio::any_io_executor& executor, UniqueFd stdout_fd) {
  async::spawn_detached(executor, drain(std::move(stdout_fd)), "core::stdout");
}

}  // namespace tarn::core
