// The only road from the host to the research core: one bounded HTTP/1.1
// request per connection, sent only after the listener at the other end was
// proved to belong to the core process the supervisor started, so that the
// control token never reaches anybody else. No proxies, no redirects, no
// chunked answers; a retry only where repeating cannot do harm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/endpoint.hpp"
#include "core/response_head.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace tarn::core {

inline constexpr std::size_t kMaxCoreHeadBytes = 65'536;
inline constexpr unsigned kMaxCoreAttempts = 6;
inline constexpr unsigned kMaxListenerProofTries = 100;

// One answer of the core: status 100 to 599 and never a redirect, and
// exactly Content-Length bytes of body.
struct CoreHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// How far a failed attempt got, which decides whether it may be repeated.
enum class RetryClass {
  any_method,  // nothing reached the core
  get_only,    // the request may have reached the core
  never,       // a refusal or a broken answer
};

struct CoreExchangeError {
  RetryClass retry = RetryClass::never;
  std::string message;
};

// A request's body as JSON text, written once before the first attempt and
// sent alike by every attempt. A value that cannot be written (a string that
// is not UTF-8) or text beyond 64 MiB fails each attempt at its body step,
// after the listener was proved and before anything is sent, as writing it
// there would.
class RequestBody {
 public:
  RequestBody() = default;  // no body: an empty one is sent
  // Compact JSON of `value`, written now; the value is not kept.
  static RequestBody from_value(const nlohmann::json& value);

  // The text to send (empty for no body), or the attempt's failure.
  Result<std::string_view, CoreExchangeError> text() const;

 private:
  enum class State { empty, text, unwritable, too_large };
  State state_ = State::empty;
  std::string text_;
};

// True only when `identity.pid` can be read now and has the same start time.
bool is_same_process(const ProcessIdentity& identity);

// Sends `method` to `url` (http://127.0.0.1:<endpoint port><path>[?query];
// port 0 for a socket endpoint) with `body` as compact JSON (none: an empty
// body). `deadline` covers every attempt and wait; `max_response_bytes` caps
// the answer's body (never above 64 MiB). The error is one fixed sentence,
// never the token. Cancelling the awaiting coroutine closes the connection at
// once. `on_attempt` (for tests) is told the number of each attempt.
asio::awaitable<Result<CoreHttpResponse>> send_trusted_core_request(
    CoreEndpoint endpoint, std::string method, url::Url url, std::optional<nlohmann::json> body,
    std::chrono::steady_clock::duration deadline, std::uint64_t max_response_bytes,
    std::function<void(unsigned attempt)> on_attempt = {});

// The same with the body already written.
asio::awaitable<Result<CoreHttpResponse>> send_trusted_core_request(
    CoreEndpoint endpoint, std::string method, url::Url url, RequestBody body,
    std::chrono::steady_clock::duration deadline, std::uint64_t max_response_bytes,
    std::function<void(unsigned attempt)> on_attempt = {});

// One attempt: check the process, connect, prove the listener, send, read.
// Used by send_trusted_core_request; the arguments must outlive the call.
asio::awaitable<Result<CoreHttpResponse, CoreExchangeError>> exchange_core_http(
    const CoreEndpoint& endpoint, std::string_view method, const url::Url& url, const RequestBody& body,
    std::uint64_t max_response_bytes);

// Whether attempt number `attempt` that failed with `error` is repeated.
bool should_retry_core_request(const CoreExchangeError& error, std::string_view method, unsigned attempt);

// The wait before the retry after attempt `attempt`: 10·n + (random mod 30·n) ms.
std::chrono::milliseconds core_retry_delay(unsigned attempt, std::uint64_t random);

// The pause after `failed_tries` (1 to 99) failed tries of the TCP listener
// proof: 50 us doubling up to 6.4 ms, then 10 ms, so that a core that
// accepts a little late is proved within a fraction of a millisecond, and
// all 99 pauses together stay within one second.
std::chrono::microseconds listener_proof_pause(unsigned failed_tries);

// The listener proof's look at the core's connection table: true when
// `table` (the text of /proc/<core pid>/net/tcp) holds an established
// connection (state 01) from 127.0.0.1:`our_port` to 127.0.0.1:`core_port`
// whose socket inode is one of `core_socket_inodes` (the sockets the core
// holds open). Exposed for tests.
bool tcp_table_shows_core_connection(std::string_view table, const std::set<std::string>& core_socket_inodes,
                                     std::uint16_t core_port, std::uint16_t our_port);

}  // namespace tarn::core
