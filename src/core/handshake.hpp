// The core's handshake on its standard output: a control token and a port or
// a socket path, closed by a ready line, within a deadline and 8,193 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/endpoint.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::core {

// Why a handshake failed. The supervisor reports every one of them the same
// way; the kind is for the process log and for tests. No kind carries text
// read from the core (a rejected line may hold the token).
enum class HandshakeFailure {
  end_of_input,  // the stream ended, or the byte budget was used up, before the ready line
  deadline,      // the ready line did not come in time
  read_error,
  invalid_utf8,   // a line that is not UTF-8
  line_too_long,  // a line over 4,096 bytes after trimming
  bad_token,      // a second token, or a wrong length or character
  bad_port,       // a second port, or a value that is not 1 to 65,535
  bad_socket,     // a socket after a port or socket, or not an absolute ".../core.sock"
  early_ready,    // ready without a token or without exactly one of port and socket
};

std::string_view handshake_failure_name(HandshakeFailure failure);

inline constexpr std::size_t kHandshakeBudget = 8193;
inline constexpr std::size_t kHandshakeMaxLine = 4096;

// The rules for one line, in order. Pure; fed by read_core_handshake.
class HandshakeParser {
 public:
  enum class Step { more, complete, failed };

  // `line` is one line without its "\n".
  Step judge_line(std::string_view line);

  HandshakeFailure failure() const { return failure_; }
  // The result after Step::complete.
  CoreHandshake take() { return std::move(handshake_); }

 private:
  Step failed(HandshakeFailure failure) {
    failure_ = failure;
    return Step::failed;
  }

  CoreHandshake handshake_;
  bool have_token_ = false;
  HandshakeFailure failure_ = HandshakeFailure::end_of_input;
};

// Reads the handshake from `stdout_fd` within `timeout` (counted from the
// call). `stdout_fd` is given back for drain_core_stdout; bytes read beyond
// the ready line are discarded.
asio::awaitable<Result<CoreHandshake, HandshakeFailure>> read_core_handshake(
    UniqueFd& stdout_fd, std::chrono::steady_clock::duration timeout);

// Starts a task that reads the rest of standard output to its end and
// discards it, so the core never blocks on a full pipe.
void drain_core_stdout(const asio::any_io_executor& executor, UniqueFd stdout_fd);

}  // namespace tarn::core
