// What the host's loopback callback listeners share: reading the request line
// of one browser connection under tight limits, and bounding a wait (for the
// next connection, say) by a deadline.
//
// Neither writes to the connection: answering the browser and closing belong
// to the caller. Neither logs. Both run inside the calling task and hold no
// lock; each races its work against a timer on a strand of its own, so the
// caller may run on a multi-threaded executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tarn::net {

// The read buffer, and the most a request line may take (line feed included).
inline constexpr std::size_t kLocalRequestLineBytes = 8192;
// The most one call reads: one byte past the longest line, to tell it apart.
inline constexpr std::size_t kLocalRequestReadBytes = kLocalRequestLineBytes + 1;
// How long a connection may take to send its request line.
inline constexpr std::chrono::seconds kLocalRequestReadLimit{5};

// Now plus `duration`; a sum the clock cannot hold saturates to the latest
// instant, which never passes.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration);

// The request line of `conn` (borrowed; only read from): the bytes up to and
// including the first line feed (a carriage return before it kept), when
// they are 1 to kLocalRequestLineBytes bytes of valid UTF-8 that arrived
// within `limit`. Nothing otherwise: a time-out, an I/O error, a close before
// the line feed, an empty connection, an overlong or malformed line. Bytes
// after the line feed are read at most as far as one read went, and dropped.
// The product passes kLocalRequestReadLimit.
asio::awaitable<std::optional<std::string>> read_local_http_request(asio::ip::tcp::socket& conn,
                                                                    std::chrono::steady_clock::duration limit);

// Runs `op` against a deadline of now plus `duration` (saturating: a duration
// too large for the clock never elapses). True when `op` finished first;
// false when the deadline passed first, in which case `op` was cancelled and
// has ended (it ran to completion of its cancellation) before this answers.
asio::awaitable<bool> sleep_until_deadline(std::chrono::steady_clock::duration duration, asio::awaitable<void> op);

namespace detail {
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::optional<T>& result) {
  result.emplace(co_await std::move(op));
}
}  // namespace detail

// The same for an operation with a result: the result, or none when the
// deadline passed first.
template <class T>
asio::awaitable<std::optional<T>> sleep_until_deadline(std::chrono::steady_clock::duration duration,
                                                       asio::awaitable<T> op) {
  std::optional<T> result;
  auto kept = detail::keep_result(std::move(op), result);
  auto raced = sleep_until_deadline(duration, std::move(kept));
  if (!co_await std::move(raced)) co_return std::nullopt;
  co_return result;
}

}  // namespace tarn::net
