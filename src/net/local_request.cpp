#include "net/local_request.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/text.hpp"

namespace tarn::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- the request line ----

// Collects up to the first line feed, the read cap, or the peer's end; none
// on an I/O error. What is collected is judged by the caller.
asio::awaitable<std::optional<std::string>> collect_line(asio::ip::tcp::socket& conn) {
  std::string collected;
  std::array<char, kLocalRequestLineBytes> buffer;
  while (collected.size() < kLocalRequestReadBytes) {
    const std::size_t want = std::min(buffer.size(), kLocalRequestReadBytes - collected.size());
    const auto [ec, count] = co_await conn.async_read_some(asio::buffer(buffer.data(), want), kTuple);
    const std::string_view got(buffer.data(), count);
    const std::size_t line_feed = got.find('\n');
    if (line_feed != std::string_view::npos) {
      // Whatever came after the line feed in the same read is dropped.
      collected.append(got.substr(0, line_feed + 1));
      break;
    }
    collected.append(got);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  co_return collected;
}

bool is_request_line(std::string_view line) {
  return !line.empty() && line.size() <= kLocalRequestLineBytes && line.back() == '\n' && is_valid_utf8(line);
}

// ---- the deadline ----

// On the strand of the caller's sleep_until_deadline, so that the timer's
// cancellation of `op` never runs beside `op` itself.
asio::awaitable<bool> race(Clock::time_point deadline, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  const auto first = co_await (std::move(op) || timer.async_wait(kTuple));
  co_return first.index() == 0;
}

}  // namespace

Clock::time_point deadline_after(Clock::duration duration) {
  const Clock::time_point now = Clock::now();
  if (duration <= Clock::duration::zero()) return now;
  if (duration > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + duration;
}

asio::awaitable<bool> sleep_until_deadline(Clock::duration duration, asio::awaitable<void> op) {
  const Clock::time_point deadline = deadline_after(duration);
  if (deadline == Clock::time_point::max()) {
    // A deadline that never passes needs no timer.
    co_await std::move(op);
    co_return true;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = race(deadline, std::move(op));
  co_return co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> read_local_http_request(asio::ip::tcp::socket& conn,
                                                                    Clock::duration limit) {
  auto collecting = collect_line(conn);
  auto bounded = sleep_until_deadline(limit, std::move(collecting));
  auto line = co_await std::move(bounded);
  if (!line || !*line || !is_request_line(**line)) co_return std::nullopt;
  co_return std::move(**line);
}

}  // namespace tarn::net
