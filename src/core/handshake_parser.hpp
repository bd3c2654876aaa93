// The rules for the lines of the core's handshake: a control token and a
// port or a socket path, closed by a ready line. Pure, so it can be tested
// and fuzzed without a process or an event loop.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/endpoint.hpp"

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

}  // namespace tarn::core
