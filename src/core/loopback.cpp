/*
 * Sends one HTTP/1.1 request to a local core process, over a Unix socket or loopback TCP, and
 * writes the bearer token only after the peer is shown to be the expected process.
 * send_trusted_core_request validates the request, writes the JSON body once, then runs
 * run_request on a strand of its own, where the retry loop in attempts races a deadline timer.
 * Each attempt in exchange_core_http rechecks the process identity, connects, proves the listener
 * (peer credentials for a Unix socket, /proc socket inodes for TCP), writes head and body, then
 * reads a bounded head and exactly Content-Length body bytes. Every failure carries a RetryClass
 * that, together with the method and attempt count, decides whether a jittered backoff and another
 * attempt follow.
 */
#include "core/loopback.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "net/socket_table.hpp"
#include "util/file.hpp"

namespace tarn::core {

namespace {

namespace fs = std::filesystem;

// Awaited operations report their error code in a tuple instead of throwing, so each step can map
// a failure to its own fixed sentence and retry class.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8192;
// One byte above the head cap. A line that reaches this size without a newline stops the reading,
// is cut off here and then fails the size check in read_head, so reads cannot grow without end.
constexpr std::size_t kMaxLineRead = kMaxCoreHeadBytes + 1;

// Fixed sentences handed to callers in place of system error text.
constexpr std::string_view kInvalidRequest = "Invalid trusted core request.";
constexpr std::string_view kDeadline = "The core request exceeded its deadline.";
constexpr std::string_view kUnavailable = "The expected core process is unavailable.";
constexpr std::string_view kConnect = "Could not connect to the core.";
constexpr std::string_view kNotProved = "The connected listener is not the expected core; credentials were withheld.";
constexpr std::string_view kNoLocalAddress = "Cannot identify the core socket.";
constexpr std::string_view kBadBody = "Invalid core request body.";
constexpr std::string_view kBodyTooLarge = "Core request body is too large.";
constexpr std::string_view kHeadNotSent = "Core request could not be sent.";
constexpr std::string_view kBodyNotSent = "Core request body could not be sent.";
constexpr std::string_view kHeadInterrupted = "Core response header was interrupted.";
constexpr std::string_view kHeadInvalidOrOversized = "Invalid or oversized core response header.";
constexpr std::string_view kIncomplete = "Incomplete core response.";

using Exchange = Result<CoreHttpResponse, CoreExchangeError>;

Failure<CoreExchangeError> exchange_error(RetryClass retry, std::string_view message) {
  return Failure<CoreExchangeError>{CoreExchangeError{retry, std::string(message)}};
}

// Only letters, digits, underscore and hyphen, so the token cannot carry a space, CR or LF into
// the Authorization header line.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valid_request(const CoreEndpoint& endpoint, std::string_view method, const url::Url& url) {
  if (url.scheme() != "http") return false;
  if (!url.parsed_host() || url.parsed_host()->serialize() != "127.0.0.1") return false;
  if (!url.port_number() || *url.port_number() != endpoint.port) return false;
  // A zero port with no socket path would leave no address to connect to.
  if (endpoint.port == 0 && !endpoint.socket_path) return false;
  if (url.has_credentials() || url.fragment()) return false;
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") return false;
  const std::string& token = endpoint.token;
  return token.size() >= 32 && token.size() <= 256 && std::all_of(token.begin(), token.end(), is_token_char);
}

// Randomness for the retry jitter; two random_device draws stand in when getrandom does not fill
// all eight bytes.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  // device() yields unsigned int, so the first draw is widened before the shift and the second is
  // XORed into the low 32 bits.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// ---- the listener proof ----

// One look at the core's sockets, in the proof's order: the sockets the
// core holds, then the connection table. Its reads are a few small system
// calls on /proc and one netlink question that never wait on a peer, so
// they run on the caller's thread: a trip to the blocking pool and back cost
// a small request more than the looks themselves.
enum class Look { proved, not_yet, gone };

// The inode of the socket that holds the core's end of our loopback
// connection from `our_port` to `core_port`, asked of the kernel by the
// connection's addresses: 0 when no established connection has them; none
// when the kernel cannot be asked, so the caller reads the whole table
// instead, which lists every socket of the namespace (thousands after many
// short requests) where this lookup is one hash probe.
std::optional<std::uint64_t> core_end_inode(std::uint16_t core_port, std::uint16_t our_port) {
  // The core's end is asked for, so the core's port is the local address and ours the remote.
  const auto asked = net::ask_tcp_socket({net::kLoopbackAddress, core_port}, {net::kLoopbackAddress, our_port});
  if (!asked) return std::nullopt;
  // No such socket, or one in any state but established, yields 0: the lookup was answered, so the
  // caller treats it as not seen instead of reading the table.
  if (!*asked || (*asked)->state != net::kTcpEstablished) return 0;
  return (*asked)->inode;
}

// The core's files are listed first, then the connection is looked up; the
// link targets are read last, and only until the connection's socket shows.
bool listener_seen(std::uint32_t pid, std::uint16_t core_port, std::uint16_t our_port) {
  const auto files = net::ProcessFiles::list(pid);
  if (!files) return false;
  // A definite answer settles the look alone: 0, or an inode the core does not hold, means not
  // seen; the table is read only when the kernel could not be asked.
  if (const auto inode = core_end_inode(core_port, our_port)) return *inode != 0 && files->holds_socket(*inode);
  // The core's view of its network namespace's TCP sockets.
  const auto table = read_file(fs::path("/proc") / std::to_string(pid) / "net" / "tcp");
  if (!table) return false;
  std::set<std::string> held;
  // Decimal strings, matching the set type tcp_table_shows_core_connection takes.
  for (const std::uint64_t inode : files->socket_inodes()) held.insert(std::to_string(inode));
  return tcp_table_shows_core_connection(*table, held, core_port, our_port);
}

// The identity is checked before and after the look, so a sighting is discarded as gone if the pid
// stopped naming the same process meanwhile.
Look look_at_core(const ProcessIdentity& identity, std::uint16_t core_port, std::uint16_t our_port) {
  if (!is_same_process(identity)) return Look::gone;
  if (listener_seen(identity.pid, core_port, our_port)) return is_same_process(identity) ? Look::proved : Look::gone;
  return is_same_process(identity) ? Look::not_yet : Look::gone;
}

// Looks up to kMaxListenerProofTries times: the first look is immediate, and after k failed looks
// it pauses listener_proof_pause(k). Example: proved on the third look after pauses of 50 and 100
// microseconds. Running out of tries, or the core being gone, answers false.
asio::awaitable<bool> prove_tcp_listener(const CoreEndpoint& endpoint, std::uint16_t our_port) {
  const auto identity = endpoint.identity();
  const std::uint16_t core_port = endpoint.port;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (unsigned tries = 0; tries < kMaxListenerProofTries; ++tries) {
    const Look seen = look_at_core(identity, core_port, our_port);
    if (seen == Look::gone) co_return false;
    if (seen == Look::proved) co_return true;
    // tries + 1 counts the failed looks so far, so the first pause is 50 microseconds.
    pause.expires_after(listener_proof_pause(tries + 1));
    const auto [ec] = co_await pause.async_wait(kTuple);
    // A cancelled wait, as when the deadline fires, ends the proof with false.
    if (ec) co_return false;
  }
  co_return false;
}

// Compares the pid the kernel records for the socket's peer with the endpoint's pid, then confirms
// that pid still has the expected start time.
bool prove_unix_listener(int fd, const CoreEndpoint& endpoint) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  // A shorter answer would leave fields unset, so it is not trusted as a match.
  if (length != sizeof credentials) return false;
  // Non-positive pids are rejected before the cast, so a negative value cannot wrap onto the
  // expected one.
  if (credentials.pid <= 0 || static_cast<std::uint32_t>(credentials.pid) != endpoint.pid) return false;
  return is_same_process(endpoint.identity());
}

// ---- the request ----

std::string request_head(const CoreEndpoint& endpoint, std::string_view method, const url::Url& url,
                         std::size_t body_length) {
  // Connection: close keeps one request per connection, which matches talk reading a single
  // response. Content-Length is always sent, 0 for no body.
  std::string head;
  head.append(method).append(" ").append(url.pathname());
  if (url.query()) head.append("?").append(*url.query());
  head.append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(endpoint.port)).append("\r\n");
  head.append("Connection: close\r\n");
  head.append("Authorization: Bearer ").append(endpoint.token).append("\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n\r\n");
  return head;
}

// ---- the response ----

// Reads the head line by line. Answers the stored lines (each with its
// CR LF, the closing empty line left out) and leaves what was read beyond
// the head in `pending`.
template <class Socket>
asio::awaitable<Result<std::string, CoreExchangeError>> read_head(Socket& socket, std::string& pending) {
  // The lines kept so far; their size plus the next line's is checked against kMaxCoreHeadBytes.
  std::string stored;
  std::array<char, kReadBuffer> buffer;
  // Before any line arrived a failure may be repeated for GET only, as the request was already
  // sent; once part of a head arrived, never.
  const auto early = [&stored] { return stored.empty() ? RetryClass::get_only : RetryClass::never; };
  for (;;) {
    const std::size_t lf = pending.find('\n');
    // More is read only while no newline is buffered and the buffer is under the line limit.
    if (lf == std::string::npos && pending.size() < kMaxLineRead) {
      const auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (n > 0) pending.append(buffer.data(), n);
      if (!ec) continue;
      if (ec != asio::error::eof) co_return exchange_error(early(), kHeadInterrupted);
      // The stream ended before any head byte.
      if (pending.empty()) co_return exchange_error(early(), kHeadInvalidOrOversized);
      // A partial line at the end of the stream: judged below, without CR LF.
    }
    // Example: pending "HTTP/1.1 200 OK\r\nX" has its LF at index 16, so length is 17 and the line
    // is the status line with its CR LF; "X" stays pending.
    const std::size_t length = lf == std::string::npos ? std::min(pending.size(), kMaxLineRead) : lf + 1;
    const std::string_view line(pending.data(), length);
    // A bare LF line, a line without CR LF, or one pushing the head past the cap all fail.
    if (line.size() < 2 || !line.ends_with("\r\n") || stored.size() + line.size() > kMaxCoreHeadBytes) {
      co_return exchange_error(RetryClass::never, kHeadInvalidOrOversized);
    }
    // Exactly CR LF closes the head and is not stored.
    const bool end_of_head = line.size() == 2;
    if (!end_of_head) stored.append(line);
    // Consumed bytes leave pending, so after the head it holds only body bytes.
    pending.erase(0, length);
    if (end_of_head) co_return stored;
  }
}

// Writes head then body, reads the head, parses it with the response cap, and collects exactly
// Content-Length body bytes.
template <class Socket>
asio::awaitable<Exchange> talk(Socket& socket, const CoreEndpoint& endpoint, std::string_view method,
                               const url::Url& url, const RequestBody& request_body,
                               std::uint64_t max_response_bytes) {
  auto body = request_body.text();
  // An unwritable or oversized body fails here, after the proof and before any byte is sent.
  if (!body) co_return Failure<CoreExchangeError>{std::move(body).error()};

  const std::string head = request_head(endpoint, method, url, body->size());
  if (const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) {
    // Part of the head may have reached the core, so only a GET may be repeated.
    co_return exchange_error(RetryClass::get_only, kHeadNotSent);
  }
  // Nothing is written for an empty body; Content-Length 0 already says so.
  if (!body->empty()) {
    if (const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(body->data(), body->size()), kTuple); ec) {
      co_return exchange_error(RetryClass::get_only, kBodyNotSent);
    }
  }

  std::string pending;
  auto stored = co_await read_head(socket, pending);
  if (!stored) co_return Failure<CoreExchangeError>{std::move(stored).error()};
  const auto parsed = parse_core_response_head(*stored, max_response_bytes);
  // Its error text becomes the message, with no retry.
  if (!parsed) co_return exchange_error(RetryClass::never, parsed.error());

  CoreHttpResponse response;
  response.status = parsed->status;
  const auto length = static_cast<std::size_t>(parsed->content_length);
  // Body bytes read along with the head count first; any beyond Content-Length are dropped.
  // Example: length 10 with 4 pending reads 6 more.
  response.body = pending.substr(0, std::min(length, pending.size()));
  if (response.body.size() < length) {
    const std::size_t have = response.body.size();
    response.body.resize(length);
    const auto [ec, n] =
        co_await asio::async_read(socket, asio::buffer(response.body.data() + have, length - have), kTuple);
    // A stream ending short of Content-Length is not retried, as the core already answered.
    if (ec || n != length - have) co_return exchange_error(RetryClass::never, kIncomplete);
  }
  co_return response;
}

// Reaches the core by its socket path; proof is by peer credentials.
asio::awaitable<Exchange> exchange_over_unix(const CoreEndpoint& endpoint, std::string_view method,
                                             const url::Url& url, const RequestBody& body,
                                             std::uint64_t max_response_bytes) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  const asio::local::stream_protocol::endpoint address(endpoint.socket_path->string());
  if (const auto [ec] = co_await socket.async_connect(address, kTuple); ec) {
    // No byte left this process, so any method may be repeated.
    co_return exchange_error(RetryClass::any_method, kConnect);
  }
  // The peer is checked before the head, which carries the token, is written.
  if (!prove_unix_listener(socket.native_handle(), endpoint)) co_return exchange_error(RetryClass::never, kNotProved);
  co_return co_await talk(socket, endpoint, method, url, body, max_response_bytes);
}

// Reaches the core on loopback TCP; proof is by socket inodes in /proc.
asio::awaitable<Exchange> exchange_over_tcp(const CoreEndpoint& endpoint, std::string_view method,
                                            const url::Url& url, const RequestBody& body,
                                            std::uint64_t max_response_bytes) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), endpoint.port);
  if (const auto [ec] = co_await socket.async_connect(address, kTuple); ec) {
    co_return exchange_error(RetryClass::any_method, kConnect);
  }
  std::error_code ec;
  // Our ephemeral port, which the proof needs to find this very connection in the kernel's tables.
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return exchange_error(RetryClass::never, kNoLocalAddress);
  if (!co_await prove_tcp_listener(endpoint, local.port())) co_return exchange_error(RetryClass::never, kNotProved);
  co_return co_await talk(socket, endpoint, method, url, body, max_response_bytes);
}

// Numbers attempts from 1. Example: a GET failing at attempt 2 with get_only waits 20 + r mod 60
// ms and tries again; a failure at attempt 6 is returned.
asio::awaitable<Result<CoreHttpResponse>> attempts(const CoreEndpoint& endpoint, const std::string& method,
                                                   const url::Url& url, const RequestBody& body,
                                                   std::uint64_t max_response_bytes,
                                                   const std::function<void(unsigned)>& on_attempt) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (unsigned attempt = 1;; ++attempt) {
    if (on_attempt) on_attempt(attempt);
    auto exchanged = co_await exchange_core_http(endpoint, method, url, body, max_response_bytes);
    if (exchanged) co_return std::move(exchanged).value();
    CoreExchangeError error = std::move(exchanged).error();
    if (!should_retry_core_request(error, method, attempt)) co_return fail(std::move(error.message));
    backoff.expires_after(core_retry_delay(attempt, random_u64()));
    // The backoff wait ends early only when cancelled, which here means the deadline won.
    if (const auto [ec] = co_await backoff.async_wait(kTuple); ec) co_return fail(std::string(kDeadline));
  }
}

// The call proper, on a strand of its own so that the deadline's
// cancellation never races the attempt it abandons. (Optional only because
// co_spawn needs a default value.)
asio::awaitable<std::optional<Result<CoreHttpResponse>>> run_request(CoreEndpoint endpoint, std::string method, url::Url url,
                                                      RequestBody body,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::uint64_t max_response_bytes,
                                                      std::function<void(unsigned)> on_attempt) {
  using namespace asio::experimental::awaitable_operators;
  // Set at the absolute deadline computed once, so it covers every attempt and every backoff.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever finishes first wins and the other is cancelled; a cancelled attempt unwinds its
  // frames, which destroys and thereby closes its socket.
  auto first = co_await (attempts(endpoint, method, url, body, max_response_bytes, on_attempt) ||
                         timer.async_wait(kTuple));
  // Index 1 means the timer finished first, whatever its error code.
  if (first.index() == 1) co_return Result<CoreHttpResponse>(fail(std::string(kDeadline)));
  co_return std::move(std::get<0>(first));
}

}  // namespace

// Compares pid and start time read from /proc now; a reused pid has a different start time, and an
// unreadable one gives false.
bool is_same_process(const ProcessIdentity& identity) {
  const auto now = read_process_identity(identity.pid);
  return now.ok() && *now == identity;
}

bool should_retry_core_request(const CoreExchangeError& error, std::string_view method, unsigned attempt) {
  // With kMaxCoreAttempts at 6, attempt 6 is never followed by a seventh.
  if (attempt >= kMaxCoreAttempts) return false;
  switch (error.retry) {
    case RetryClass::any_method: return true;
    case RetryClass::get_only: return method == "GET";
    case RetryClass::never: return false;
  }
  // Reached only by a value outside the enum; it means no retry.
  return false;
}

// attempt must be at least 1, as 0 would take a modulo by zero. Example: attempt 1 gives 10 to 39
// ms, attempt 3 gives 30 to 119 ms.
std::chrono::milliseconds core_retry_delay(unsigned attempt, std::uint64_t random) {
  const std::uint64_t n = attempt;
  return std::chrono::milliseconds(10 * n + random % (30 * n));
}

std::chrono::microseconds listener_proof_pause(unsigned failed_tries) {
  // The core usually accepts within a fraction of a millisecond, and a
  // first pause of 10 ms cost the request many times its own time; a core
  // that is slow to accept still gets about a second in all.
  if (failed_tries == 0) return std::chrono::microseconds(0);
  // 50 << (k - 1) gives 50, 100, up to 6400 microseconds at k = 8; those eight sum to 12.75 ms,
  // and the 91 pauses of 10 ms for k = 9 to 99 bring the total to about 923 ms.
  if (failed_tries <= 8) return std::chrono::microseconds(50u << (failed_tries - 1));
  return std::chrono::microseconds(10'000);
}

// Matches the core's address and ours, then needs an established state and an inode the core
// holds.
bool tcp_table_shows_core_connection(std::string_view table, const std::set<std::string>& core_socket_inodes,
                                     std::uint16_t core_port, std::uint16_t our_port) {
  const auto records =
      net::tcp_table_records(table, {net::kLoopbackAddress, core_port}, {net::kLoopbackAddress, our_port});
  return std::any_of(records.begin(), records.end(), [&](const net::TcpSocketRecord& record) {
    return record.state == net::kTcpEstablished && core_socket_inodes.contains(std::to_string(record.inode));
  });
}

asio::awaitable<Result<CoreHttpResponse, CoreExchangeError>> exchange_core_http(
    const CoreEndpoint& endpoint, std::string_view method, const url::Url& url,
    const RequestBody& body, std::uint64_t max_response_bytes) {
  // A dead or replaced core fails before any connection, with no retry.
  if (!is_same_process(endpoint.identity())) co_return exchange_error(RetryClass::never, kUnavailable);
  if (endpoint.socket_path) co_return co_await exchange_over_unix(endpoint, method, url, body, max_response_bytes);
  co_return co_await exchange_over_tcp(endpoint, method, url, body, max_response_bytes);
}

// nlohmann's dump throws for strings that are not valid UTF-8; that body is marked unwritable
// rather than failing here.
RequestBody RequestBody::from_value(const nlohmann::json& value) {
  RequestBody body;
  try {
    body.text_ = value.dump();
  } catch (const nlohmann::json::exception&) {
    body.state_ = State::unwritable;
    return body;
  }
  body.state_ = body.text_.size() > kMaxCoreBodyBytes ? State::too_large : State::text;
  // Text over the cap is released, as it is never sent.
  if (body.state_ == State::too_large) body.text_.clear();
  return body;
}

// The view points into text_, so it is valid only while this RequestBody lives.
Result<std::string_view, CoreExchangeError> RequestBody::text() const {
  switch (state_) {
    case State::empty: return std::string_view();
    case State::text: return std::string_view(text_);
    case State::unwritable: return exchange_error(RetryClass::never, kBadBody);
    case State::too_large: return exchange_error(RetryClass::never, kBodyTooLarge);
  }
  // Reached only by a state outside the four.
  return exchange_error(RetryClass::never, kBadBody);
}

asio::awaitable<Result<CoreHttpResponse>> send_trusted_core_request(
    CoreEndpoint endpoint, std::string method, url::Url url, std::optional<nlohmann::json> body,
    std::chrono::steady_clock::duration deadline, std::uint64_t max_response_bytes,
    std::function<void(unsigned attempt)> on_attempt) {
  // Checked here too, so an invalid request skips writing the body.
  if (!valid_request(endpoint, method, url)) co_return fail(std::string(kInvalidRequest));
  // Written once, here, rather than by each attempt: the text is the same.
  RequestBody written = body ? RequestBody::from_value(*body) : RequestBody();
  // The JSON value is released before the possibly long send; only its text is kept.
  body.reset();
  // Delegates to the RequestBody overload, which validates once more and runs the request.
  auto sent = send_trusted_core_request(std::move(endpoint), std::move(method), std::move(url), std::move(written),
                                        deadline, max_response_bytes, std::move(on_attempt));
  co_return co_await std::move(sent);
}

asio::awaitable<Result<CoreHttpResponse>> send_trusted_core_request(
    CoreEndpoint endpoint, std::string method, url::Url url, RequestBody body,
    std::chrono::steady_clock::duration deadline, std::uint64_t max_response_bytes,
    std::function<void(unsigned attempt)> on_attempt) {
  if (!valid_request(endpoint, method, url)) co_return fail(std::string(kInvalidRequest));
  // The deadline becomes an absolute time now, at the call.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A new strand over the caller's executor; the request's handlers run serialized on it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The parameters are moved into run_request's frame, so the references that exchange_core_http
  // and talk hold stay valid for every attempt.
  auto answer = co_await asio::co_spawn(
      strand,
      run_request(std::move(endpoint), std::move(method), std::move(url), std::move(body), until,
                  max_response_bytes, std::move(on_attempt)),
      asio::use_awaitable);
  // Each path of run_request returns a value, so the optional is engaged here.
  co_return std::move(*answer);
}

}  // namespace tarn::core
