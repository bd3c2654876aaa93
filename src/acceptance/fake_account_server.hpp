// The acceptance run's own account server: a loopback listener that answers
// the two account requests an acceptance run makes (session check and
// logout) from the first bytes of each request, counts them, and answers
// everything else 404. It runs on an operating-system thread of its own,
// serves each connection on a short-lived thread of its own (so a client
// that connects and stays silent holds up no one), and never parses a body.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::acceptance {

// The placeholder account of the loopback server and of the seeded session:
// a reserved name that reaches no mailbox.
inline constexpr std::string_view kAcceptanceEmail = "acceptance@tarnagent.invalid";

// Raised by the server thread, read by the runner.
struct AccountRequestCounters {
  std::atomic<std::uint64_t> session_requests{0};
  std::atomic<std::uint64_t> logout_requests{0};
};

// The whole answer to `request` (the bytes one read gave), raising the
// matching counter: "POST /v1/auth/logout " → 204 with no body;
// "POST /v1/auth/session " → 200 with {"provider":"google","email":…,
// "expires_at": now_unix + 86400}; anything else, and any request of 20 bytes
// or fewer, → 404 with no body. Each answer carries Content-Type,
// Content-Length and Connection: close.
std::string fake_account_answer(std::string_view request, std::int64_t now_unix, AccountRequestCounters& counters);

struct BoundListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// A TCP listener on 127.0.0.1 with an ephemeral port, address reuse on,
// backlog 128. The error is the system's text.
Result<BoundListener> bind_loopback_listener();

// The server loop: accept (interrupted accepts retried, failed ones
// skipped) and serve each connection on a thread of its own, at most 64 at
// once: wait at most 5 seconds for the request, read once at most 8192 bytes
// (nothing when the wait ran out), write the whole answer, shut the sending
// side, read briefly what the client still sends, close. Returns only when
// the listener stops being a listening socket (it was shut down), and only
// after every connection's thread has ended; connections still waiting for
// their request then are closed unanswered. `counters` is touched by no
// thread once it has returned.
void serve_fake_account_api(int listener, AccountRequestCounters& counters);

}  // namespace tarn::acceptance
