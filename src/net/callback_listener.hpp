// The one accept loop of the host's loopback callback ports: the Google
// sign-in's ephemeral port and the broker logins' fixed ones. A browser ends
// a sign-in by loading an address on 127.0.0.1; the loop takes connections on
// the caller's listener, reads the request line of each, lets the caller's
// judge decide what it is, answers the browser, and ends the wait once the
// judge has met the callback it waits for.
//
// What it promises against the other programs on this computer:
// - A connection whose client socket belongs to another user id (the kernel's
//   socket table tells) is closed unread: another account that read our
//   authorize address from a command line cannot deliver its own code here.
// - Connections are read side by side, never one after another: a client
//   that connects and sends nothing is closed after kCallbackFirstByteLimit,
//   and every request line must be complete within kLocalRequestReadLimit,
//   but neither holds up the others.
// - At most kCallbackMaxOpenConnections are read at once; more wait in the
//   listening socket's backlog until one ends (within the first-byte limit
//   when they are idle).
// - When the wait ends, for whatever reason, the listening socket and every
//   connection still open are closed before serve_callbacks answers; so a
//   connect after that is refused.
//
// Everything runs as tasks on a strand of the caller's executor, so the
// caller may run on a multi-threaded pool. Nothing here logs or locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/callback_stop.hpp"
#include "net/local_request.hpp"
#include "net/socket_table.hpp"

namespace tarn::net {

inline constexpr std::size_t kCallbackMaxOpenConnections = 16;
inline constexpr std::chrono::seconds kCallbackFirstByteLimit{2};

// How the loop meets one request line.
struct CallbackVerdict {
  std::string answer;      // written before the connection is closed; empty: closed unanswered
  bool ends_wait = false;  // the callback the wait is for: it ends once `answer` was written
};

// Judges one request line (its line end included). Runs on the loop's strand,
// one line at a time, and never again after a line ended the wait.
using CallbackJudge = std::function<CallbackVerdict(std::string_view request_line)>;

struct CallbackWait {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Asked at the start and then at least every `turn`; true ends the wait.
  std::function<bool()> stop_when;
  std::chrono::steady_clock::duration turn = std::chrono::hours(24);
  CallbackStop stop;
  // A failed accept ends the wait when true; otherwise the loop tries again
  // one turn later.
  bool end_on_accept_failure = true;
  std::size_t max_open = kCallbackMaxOpenConnections;
  std::chrono::steady_clock::duration first_byte_limit = kCallbackFirstByteLimit;
  std::chrono::steady_clock::duration line_limit = kLocalRequestReadLimit;
};

enum class CallbackWaitEnd {
  answered,       // the judge met the callback and its answer was written (or the client was gone)
  deadline,       // `deadline` passed first
  stopped,        // `stop_when`, `stop`, or the cancellation of the awaiting task
  accept_failed,  // accepting failed, with `end_on_accept_failure`
};

struct CallbackWaitResult {
  CallbackWaitEnd end = CallbackWaitEnd::stopped;
  std::error_code accept_error;  // with accept_failed
};

// Serves `listener` (bound and listening on a loopback address; owned from
// here on, and closed on every way out) until the wait ends.
asio::awaitable<CallbackWaitResult> serve_callbacks(asio::ip::tcp::acceptor listener, CallbackJudge judge,
                                                    CallbackWait wait);

namespace testing {
// When set, answered in place of the kernel's socket table for the user id
// behind each accepted connection (arguments: our end, the peer's end; none:
// it cannot be told). Read at each accept, on the loop's strand. Only test
// targets call this; an empty function restores the table.
void set_peer_uid_lookup(std::function<std::optional<std::uint32_t>(TcpAddress ours, TcpAddress peer)> lookup);
}  // namespace testing

}  // namespace tarn::net
