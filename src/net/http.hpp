// The host's outbound HTTP client, over libcurl with OpenSSL. One request per
// call, on a transfer handle of its own; nothing is pooled or shared between
// calls, and nothing is retried.
//
// What every request gets, whatever its fields say:
//  - redirects are never followed: a 3xx answer is returned as it came;
//  - TLS is always verified against the system's root certificates (an extra
//    CA file adds to them, it never replaces them);
//  - only http and https are spoken (https alone with `https_only`);
//  - error texts are fixed wordings and the library's own code descriptions:
//    they never contain the URL, its query, a header or a body.
//
// The process must not rely on SIGPIPE being delivered: transfers run with
// the library's signal handling off, as several run on different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/result.hpp"

namespace tarn::net {

inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{15'000};
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 8ull << 20;

enum class ProxyChoice {
  library_default,  // whatever the library reads from the environment
  none,             // straight to the server, whatever the environment says
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Connects to `host` only at `addresses`: the name is not resolved (so no
// second lookup can answer differently from the one that vetted them), and a
// connection to any other address, for whatever reason the library tries
// one, is refused before it is made.
struct HostPin {
  std::string host;  // as the URL names it, ASCII lower case
  std::uint16_t port = 443;
  std::vector<std::string> addresses;  // numeric IPv4 or IPv6, no brackets
};

// Looks at the final answer's status and headers before any of its body is
// read; false stops the transfer there (HttpFailure::head_refused).
using HeadInspector = std::function<bool(std::uint16_t status, const std::vector<HttpHeader>& headers)>;

// Called on the transfer's thread after each chunk of the body was kept,
// with the number of body bytes received so far.
using ChunkHook = std::function<void(std::uint64_t received)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines, sent as they are
  std::optional<std::string> body;   // none: no request body
  // Counted from the start of the transfer until the answer, body included,
  // has been read.
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;
  // A point in time after which the transfer ends as timed out, whichever of
  // it and `total_timeout` comes first.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool https_only = false;
  // The answer's body may hold at most this many bytes; the transfer stops as
  // soon as more arrive (or a Content-Length announces more).
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  // Set from any thread to end the transfer in progress (within about 50 ms).
  std::shared_ptr<const std::atomic<bool>> abort;
  // A PEM file of further trusted CA certificates (tests' own CA).
  std::optional<std::filesystem::path> extra_ca_file;
  ProxyChoice proxy = ProxyChoice::library_default;
  std::optional<HostPin> pin;
  // With an inspector, a Content-Length above max_response_bytes is refused
  // (over_cap) after the inspector accepted the head, before the body.
  HeadInspector inspect_head;
  // Room made for the body before the transfer (at most max_response_bytes),
  // for a caller that knows its length.
  std::uint64_t reserve_body = 0;
  ChunkHook on_chunk;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in arrival order
  std::string body;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailure {
  setup,       // the transfer could not be prepared; nothing was sent
  refused,     // not sent: the URL does not parse, or its scheme is not allowed
  no_answer,   // no status arrived: connection, TLS, time-out
  read_error,  // a status arrived but the body could not be read whole
  over_cap,    // the body is longer than max_response_bytes
  aborted,     // the abort flag ended the transfer
  head_refused,  // the head inspector stopped the transfer before the body
};

struct HttpError {
  HttpFailure kind = HttpFailure::no_answer;
  std::string message;                 // never names the URL
  std::optional<std::uint16_t> status;  // known for read_error, over_cap and late aborts
};

using HttpResult = Result<HttpResponse, HttpError>;

// Runs the transfer on the calling thread, blocking until it ends.
HttpResult perform_http(const HttpRequest& request);

// perform_http on the blocking pool. Cancelling the awaiting coroutine leaves
// the transfer running until its own end; set `abort` to end it.
asio::awaitable<HttpResult> send_http(HttpRequest request);

}  // namespace tarn::net
