// The core's handshake on its standard output: a control token and a port or
// a socket path, closed by a ready line, within a deadline and 8,193 bytes.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/endpoint.hpp"
#include "core/handshake_parser.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::core {

// Reads the handshake from `stdout_fd` within `timeout` (counted from the
// call). `stdout_fd` is given back for drain_core_stdout; bytes read beyond
// the ready line are discarded.
asio::awaitable<Result<CoreHandshake, HandshakeFailure>> read_core_handshake(
    UniqueFd& stdout_fd, std::chrono::steady_clock::duration timeout);

// Starts a task that reads the rest of standard output to its end and
// discards it, so the core never blocks on a full pipe.
void drain_core_stdout(const asio::any_io_executor& executor, UniqueFd stdout_fd);

}  // namespace tarn::core
