/*
 * Sends one HTTP request per call through libcurl's multi interface, polling a shared abort flag
 * between short waits, and returns either the status, headers and body or a classified HttpError.
 * perform_http builds a Transfer record that every libcurl callback reads through its user
 * pointer: on_header rebuilds the head line by line and can refuse it through judge_head, on_body
 * appends to the capped body, add_extra_ca extends the TLS store, and open_pinned_socket vets each
 * connect. prepare turns the HttpRequest into handle options, stopping at the first option that
 * fails. After the loop ends, the transfer's flags are checked in a fixed order (abort, refused
 * head, cap, libcurl result) to choose the one failure reported. send_http runs the whole blocking
 * call on the blocking pool.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "async/blocking.hpp"
#include "util/text.hpp"

namespace tarn::net {

namespace {

// Longest single wait in perform_http's loop, and so the longest delay before a set abort flag is
// seen.
constexpr int kPollMillis = 50;

constexpr std::string_view kCannotPrepare = "The request could not be prepared: ";
constexpr std::string_view kNotSent = "The request was not sent: ";
constexpr std::string_view kNoAnswer = "No answer from the server: ";
constexpr std::string_view kBodyUnread = "The answer's body could not be read: ";
constexpr std::string_view kOverCap = "The answer is larger than allowed.";
constexpr std::string_view kAborted = "The request was stopped.";
constexpr std::string_view kTaskLost = "The request task failed: ";
constexpr std::string_view kHeadRefused = "The answer was refused before its body.";
constexpr std::string_view kBadPin = "The request could not be prepared: a pinned address is not numeric.";

// ---- library handles ----------------------------------------------------

void global_init_once() {
  // curl_global_init is not itself thread-safe, so call_once makes sure that only the first
  // transfer in the process runs it, even when several start on different threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr release the handles and the header lists on every early return of perform_http.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// ---- the transfer's own state -------------------------------------------

// A pinned address in the form the socket layer hands over.
struct PinnedAddress {
  // Only the first 4 bytes are compared for AF_INET, and all 16 for AF_INET6.
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
};

struct Transfer {
  // Body byte limit copied from max_response_bytes; on_body and judge_head both compare against
  // it.
  std::uint64_t cap = 0;
  bool over_cap = false;
  // Cleared again by every status line, so a finished 1xx head does not count as the final
  // answer's head.
  bool head_done = false;  // the final answer's head has arrived whole
  bool head_refused = false;
  std::uint16_t status = 0;  // of the head being read
  std::vector<HttpHeader> headers;
  std::string body;
  // The pointers lead into the HttpRequest, which outlives the Transfer inside perform_http; null
  // means that feature is unused.
  const std::filesystem::path* extra_ca = nullptr;
  const HeadInspector* inspect_head = nullptr;
  const ChunkHook* on_chunk = nullptr;
  // Set only when the request is pinned; open_pinned_socket dereferences it without a check
  // because it is installed only in that case.
  std::optional<std::vector<PinnedAddress>> pinned;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Example: cap 10, 8 bytes kept, a chunk of 4 arrives; 12 > 10, so the chunk is dropped and
  // over_cap is set.
  if (t.body.size() + n > t.cap) {
    t.over_cap = true;
    // libcurl then ends the transfer with a write error, which perform_http reports as over_cap
    // because over_cap is checked first.
    return 0;  // anything but n stops the transfer
  }
  t.body.append(data, n);
  if (t.on_chunk) (*t.on_chunk)(t.body.size());
  return n;
}

// "HTTP/1.1 302 Found" → 302; 0 when the line holds no status.
std::uint16_t status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  // Takes the three characters after the first space: "HTTP/1.1 99 X" gives "99 ", which
  // from_chars does not fully consume, so the result is 0.
  const std::string_view code = line.substr(space + 1, 3);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec != std::errc() || end != code.data() + code.size() || value < 100) return 0;
  return static_cast<std::uint16_t>(value);
}

// The inspector first, then a declared length against the cap, so that a
// refused head never has its body read.
bool judge_head(Transfer& t) {
  // A missing or refused inspector verdict is recorded so that perform_http reports head_refused
  // with the status that was seen.
  if (!(*t.inspect_head)(t.status, t.headers)) {
    t.head_refused = true;
    return false;
  }
  for (const HttpHeader& h : t.headers) {
    if (!equals_ascii_ignoring_case(h.name, "Content-Length")) continue;
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), declared);
    // A length too large for uint64 counts as over the cap; a value that does not parse is ignored
    // and the body cap still applies.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > t.cap)) {
      t.over_cap = true;
      return false;
    }
  }
  return true;
}

// One line of the head at a time: the status line (which starts the head
// again, after an interim 1xx answer), a header, or the blank end.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl hands over exactly one complete header line per call, line end included.
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so headers from a redirect or a 1xx answer never mix
    // into the final list.
    t.headers.clear();
    t.head_done = false;
    t.status = status_of(line);
    return n;
  }
  // Returning 0 from judge_head's false branch makes libcurl abort before any body byte reaches
  // on_body.
  if (line.empty()) {
    t.head_done = true;
    // An interim 1xx head is followed by the real one.
    if (t.inspect_head && *t.inspect_head && t.status >= 200) return judge_head(t) ? n : 0;
    return n;
  }
  const auto colon = line.find(':');
  // Obsolete folded continuations and lines without a colon are passed over rather than failing
  // the transfer.
  if (colon == std::string_view::npos) return n;  // a folded or broken line is not ours to mend
  t.headers.push_back({std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
  return n;
}

// Adds the extra CA file's certificates to the store that already holds the
// system roots.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto& t = *static_cast<const Transfer*>(user);
  // With no extra file, libcurl's default store of system roots is used unchanged.
  if (!t.extra_ca) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A file that cannot be loaded fails the TLS setup rather than silently falling back to the
  // roots alone.
  if (!store || X509_STORE_load_file(store, t.extra_ca->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Opens the socket only for a pinned address; the library's own fallbacks
// (another family, a cached entry) never reach anything else.
curl_socket_t open_pinned_socket(void* user, curlsocktype, curl_sockaddr* address) {
  // Called by libcurl for every address it is about to connect to, including fallbacks it picks on
  // its own.
  const auto& t = *static_cast<const Transfer*>(user);
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
    size = 4;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
    size = 16;
  }
  // Address families other than IPv4 and IPv6 are refused outright.
  if (!bytes) return CURL_SOCKET_BAD;
  const bool listed = std::any_of(t.pinned->begin(), t.pinned->end(), [&](const PinnedAddress& p) {
    return p.family == address->family && std::memcmp(p.bytes.data(), bytes, size) == 0;
  });
  if (!listed) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps the socket from leaking into any child process the host starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "host:port:a,b" for the library's resolve list (IPv6 in brackets), and the
// same addresses in binary for the connect-time check.
std::optional<std::pair<std::string, std::vector<PinnedAddress>>> read_pin(const HostPin& pin) {
  std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
  std::vector<PinnedAddress> binary;
  for (const std::string& text : pin.addresses) {
    PinnedAddress a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
      a.family = AF_INET;
      entry += (binary.empty() ? "" : ",") + text;
    } else if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
      a.family = AF_INET6;
      entry += (binary.empty() ? "[" : ",[") + text + "]";
    } else {
      // Any non-numeric address rejects the whole pin, which is reported as kBadPin and never
      // sent.
      return std::nullopt;
    }
    binary.push_back(a);
  }
  // An empty address list would pin nothing, so it is refused in the same way.
  if (binary.empty()) return std::nullopt;
  return std::pair{std::move(entry), std::move(binary)};
}

// ---- failures -------------------------------------------------------------

Failure<HttpError> failure(HttpFailure kind, std::string message, std::optional<std::uint16_t> status = {}) {
  return Failure<HttpError>{HttpError{kind, std::move(message), status}};
}

Failure<HttpError> setup_failure(CURLcode code) {
  return failure(HttpFailure::setup, std::string(kCannotPrepare) + curl_easy_strerror(code));
}

// Failures that mean the request never left, as opposed to a failed connection.
bool is_refusal(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
}

// ---- preparing the handle -------------------------------------------------

class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class V>
  Options& set(CURLoption option, V value) {
    // After the first failing option, later ones are skipped, so code() names the earliest
    // failure.
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

std::chrono::milliseconds effective_timeout(const HttpRequest& request) {
  auto limit = request.total_timeout;
  if (request.deadline) {
    // Example: total_timeout 15000 ms with a deadline 400 ms away gives 400 ms; a deadline already
    // passed gives a negative value, which is raised to 1 ms below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline -
                                                                             std::chrono::steady_clock::now());
    limit = std::min(limit, left);
  }
  // 0 would mean "no limit" to the library.
  return std::max(limit, std::chrono::milliseconds(1));
}

CURLcode prepare(CURL* easy, const HttpRequest& request, Transfer& t, curl_slist* headers, curl_slist* pinned) {
  Options o(easy);
  // NOSIGNAL stops libcurl from using signals for its timeouts, which is needed when transfers run
  // on several threads.
  o.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https")
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(effective_timeout(request).count()))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_WRITEDATA, &t)
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_HEADERDATA, &t)
      .set(CURLOPT_HTTPHEADER, headers);
  // With an inspector the declared length is judged after it (judge_head).
  if (!request.inspect_head) {
    // Without an inspector, libcurl enforces the declared length itself and reports
    // CURLE_FILESIZE_EXCEEDED.
    o.set(CURLOPT_MAXFILESIZE_LARGE,
          static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_response_bytes, INT64_MAX)));
  }
  // An empty proxy string makes libcurl ignore the proxy environment variables.
  if (request.proxy == ProxyChoice::none) o.set(CURLOPT_PROXY, "");
  if (pinned) {
    // The resolve entry stops the name lookup, and the socket callback stops any address that is
    // not on the pin list.
    o.set(CURLOPT_RESOLVE, pinned)
        .set(CURLOPT_OPENSOCKETFUNCTION, open_pinned_socket)
        .set(CURLOPT_OPENSOCKETDATA, &t);
  }
  if (request.extra_ca_file) {
    // The cached store would carry our CA over to later transfers of the
    // same handle set; there are none, but keep it explicit.
    o.set(CURLOPT_CA_CACHE_TIMEOUT, 0L).set(CURLOPT_SSL_CTX_FUNCTION, add_extra_ca).set(CURLOPT_SSL_CTX_DATA, &t);
  }
  // Any other case sends the body, or an empty one, as POST data; methods such as PUT, or a GET
  // with a body, then override the verb.
  if (request.method == "GET" && !request.body) {
    o.set(CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& body = request.body ? *request.body : std::string();
    // COPYPOSTFIELDS has libcurl keep its own copy, so the local string may end before the
    // transfer does.
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())).set(CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (request.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return o.code();
}

bool abort_requested(const HttpRequest& request) { return request.abort && request.abort->load(); }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Linear search; with duplicate names, the first in arrival order wins.
  for (const HttpHeader& h : headers) {
    if (equals_ascii_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpResult perform_http(const HttpRequest& request) {
  global_init_once();
  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return setup_failure(CURLE_OUT_OF_MEMORY);

  ListPtr headers;
  for (const std::string& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // The list built so far is still owned by headers and is freed on this return.
    if (!grown) return setup_failure(CURLE_OUT_OF_MEMORY);
    (void)headers.release();
    // The head pointer is released and then adopted again, because append may return the same list
    // or a new one.
    headers.reset(grown);
  }
  // Never wait for a "100 Continue" before sending a large body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t;
  t.cap = request.max_response_bytes;
  if (request.extra_ca_file) t.extra_ca = &*request.extra_ca_file;
  if (request.inspect_head) t.inspect_head = &request.inspect_head;
  if (request.on_chunk) t.on_chunk = &request.on_chunk;
  // The reservation never exceeds the cap, whatever the caller asks for.
  if (request.reserve_body > 0) t.body.reserve(std::min(request.reserve_body, request.max_response_bytes));
  ListPtr resolve;
  if (request.pin) {
    auto pin = read_pin(*request.pin);
    if (!pin) return failure(HttpFailure::setup, std::string(kBadPin));
    resolve.reset(curl_slist_append(nullptr, pin->first.c_str()));
    if (!resolve) return setup_failure(CURLE_OUT_OF_MEMORY);
    // The text form stays in resolve for libcurl, and the binary form moves into the Transfer for
    // open_pinned_socket.
    t.pinned = std::move(pin->second);
  }
  if (const CURLcode prepared = prepare(easy.get(), request, t, headers.get(), resolve.get()); prepared != CURLE_OK) {
    return setup_failure(prepared);
  }
  // An abort set before the transfer starts returns without touching the network.
  if (abort_requested(request)) return failure(HttpFailure::aborted, std::string(kAborted));

  // The multi interface lets the loop look at the abort flag between short
  // waits; the easy interface would sit in its own wait for up to a second.
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return setup_failure(CURLE_OUT_OF_MEMORY);
  bool aborted = false;
  for (;;) {
    int running = 0;
    // The loop ends on a multi error, on completion, or on abort; with a multi error the code
    // below stays CURLE_RECV_ERROR.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (abort_requested(request)) {
      aborted = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  // Stays at this value when no completion message arrives, as after an abort or a multi error.
  CURLcode code = CURLE_RECV_ERROR;
  int left = 0;
  // All queued messages are read, and only the completion of this handle sets the code.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) code = msg->data.result;
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), easy.get());

  // A status is reported only once a final (non-1xx) head has arrived whole.
  const std::optional<std::uint16_t> known =
      t.head_done && status >= 200 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(status)) : std::nullopt;
  if (aborted) return failure(HttpFailure::aborted, std::string(kAborted), known);
  // Refusal outranks the cap check, since judge_head returns before it looks at the declared
  // length.
  if (t.head_refused) return failure(HttpFailure::head_refused, std::string(kHeadRefused), t.status);
  if (t.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    // An announced length past the cap is refused inside the head.
    const std::optional<std::uint16_t> seen =
        status >= 200 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(status)) : std::nullopt;
    // Unlike known, this does not require a whole head, because the body cap can be hit once the
    // status line is in.
    return failure(HttpFailure::over_cap, std::string(kOverCap), seen);
  }
  if (code != CURLE_OK) {
    if (is_refusal(code)) return failure(HttpFailure::refused, std::string(kNotSent) + curl_easy_strerror(code));
    // A final head that did arrive turns a broken connection into read_error carrying that status.
    if (known) return failure(HttpFailure::read_error, std::string(kBodyUnread) + curl_easy_strerror(code), known);
    return failure(HttpFailure::no_answer, std::string(kNoAnswer) + curl_easy_strerror(code));
  }
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(status);
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

// The request is moved into the job so that it stays alive on the pool thread for as long as the
// transfer runs.
asio::awaitable<HttpResult> send_http(HttpRequest request) {
  auto transfer = [request = std::move(request)] { return perform_http(request); };
  auto run = async::run_blocking(std::move(transfer));
  auto done = co_await std::move(run);
  // Only a failure of the pool job itself ends up here, reported as no_answer with the job's error
  // text appended.
  if (!done) co_return failure(HttpFailure::no_answer, std::string(kTaskLost) + std::move(done).error());
  co_return std::move(done).value();
}

}  // namespace tarn::net
