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
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::core {

namespace {

constexpr std::string_view kTokenPrefix = "TARNAGENT_CONTROL_TOKEN=";
constexpr std::string_view kPortPrefix = "TARNAGENT_PORT=";
constexpr std::string_view kSocketPrefix = "TARNAGENT_SOCKET=";
constexpr std::string_view kReady = "TARNAGENT_READY";
constexpr std::size_t kReadBuffer = 8192;

bool is_token(std::string_view text) {
  return text.size() >= 32 && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = parse_int<std::uint64_t>(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

bool is_socket_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  return text.substr(text.rfind('/') + 1) == "core.sock";
}

}  // namespace

std::string_view handshake_failure_name(HandshakeFailure failure) {
  switch (failure) {
    case HandshakeFailure::end_of_input: return "end of input";
    case HandshakeFailure::deadline: return "deadline";
    case HandshakeFailure::read_error: return "read error";
    case HandshakeFailure::invalid_utf8: return "invalid UTF-8";
    case HandshakeFailure::line_too_long: return "line too long";
    case HandshakeFailure::bad_token: return "bad token line";
    case HandshakeFailure::bad_port: return "bad port line";
    case HandshakeFailure::bad_socket: return "bad socket line";
    case HandshakeFailure::early_ready: return "ready line too early";
  }
  return "unknown";
}

HandshakeParser::Step HandshakeParser::judge_line(std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (!is_valid_utf8(raw)) return failed(HandshakeFailure::invalid_utf8);
  const std::string_view line = trim(raw);
  if (line.size() > kHandshakeMaxLine) return failed(HandshakeFailure::line_too_long);

  if (line.starts_with(kTokenPrefix)) {
    const std::string_view token = line.substr(kTokenPrefix.size());
    if (have_token_ || !is_token(token)) return failed(HandshakeFailure::bad_token);
    handshake_.token = std::string(token);
    have_token_ = true;
    return Step::more;
  }
  if (line.size() < 15) return Step::more;
  if (line.starts_with(kPortPrefix)) {
    const auto port = parse_port(line.substr(kPortPrefix.size()));
    if (handshake_.port || !port) return failed(HandshakeFailure::bad_port);
    handshake_.port = *port;
    return Step::more;
  }
  if (line.size() > 16 && line.starts_with(kSocketPrefix)) {
    const std::string_view path = line.substr(kSocketPrefix.size());
    if (handshake_.socket_path || handshake_.port || !is_socket_path(path)) return failed(HandshakeFailure::bad_socket);
    handshake_.socket_path = std::filesystem::path(std::string(path));
    return Step::more;
  }
  if (line == kReady) {
    const bool one_address = handshake_.port.has_value() != handshake_.socket_path.has_value();
    if (!have_token_ || !one_address) return failed(HandshakeFailure::early_ready);
    return Step::complete;
  }
  return Step::more;
}

namespace {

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
    const std::size_t room = std::min(buffer.size(), kHandshakeBudget - total);
    const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), room), tuple);
    total += n;
    pending.append(buffer.data(), n);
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
  auto first =
      co_await (read_lines(pipe, parser) || deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  stdout_fd.reset(pipe.release());
  if (first.index() == 1) co_return Failure<HandshakeFailure>{HandshakeFailure::deadline};
  co_return std::move(std::get<0>(first));
}

void drain_core_stdout(const asio::any_io_executor& executor, UniqueFd stdout_fd) {
  async::spawn_detached(executor, drain(std::move(stdout_fd)), "core::stdout");
}

}  // namespace tarn::core
