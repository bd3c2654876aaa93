/*
 * Makes a throwaway CA and server certificate with OpenSSL, and runs the loopback server. One
 * acceptor thread polls the listening socket and an eventfd, and gives each accepted socket its
 * own worker thread. The worker may complete a TLS handshake, reads one request through Conn,
 * records it, and passes it with the connection to the handler. The eventfd is the shared stop
 * signal: every blocking wait polls it beside the socket, so the destructor's single write ends
 * the acceptor and every handler wait before the threads are joined. The recorded requests and the
 * worker list share one mutex, and the counters are atomics.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace tarn::test {

namespace {

// Limit on a head with no blank line yet; the check runs before each read, so the buffer can pass
// it by up to one 8192-byte read.
constexpr std::size_t kMaxHead = 65'536;
// Largest piece given to one SSL_write or send, which also keeps the cast to int in write in
// range.
constexpr std::size_t kChunk = 16'384;

// ---- certificates -----------------------------------------------------------

struct KeyFree {
  // Deleters, so that OpenSSL objects are freed on every exit, including when check throws partway
  // through a build.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Each OpenSSL failure while building certificates becomes a runtime_error naming the step that
// failed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context gives issuer and subject, so values such as "hash" and "keyid:always" can be worked
// out from their keys; X509_add_ext keeps its own copy, so this one is freed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr new_certificate(EVP_PKEY* key, std::string_view common_name, long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago to 30 days ahead, so a small clock difference cannot make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// Runs a PEM writer into a memory BIO and copies the bytes out before the BIO is freed.
std::string pem_of(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// ---- the request ------------------------------------------------------------

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Lowercases ASCII only and leaves every other byte unchanged; used to match header names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips blanks and tabs from both ends, and a stray carriage return from the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The head's request line and headers; false when it is not a request.
bool parse_head(std::string_view head, SeenRequest& out) {
  // Method runs up to the first space and target lies between the first and last spaces; the
  // version is not kept. "GET /a?b=1 HTTP/1.1" gives GET, "/a?b=1" and path "/a"; a line with only
  // one space fails.
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.path = out.target.substr(0, out.target.find('?'));
  // With no line break, the head is only the request line and has no headers.
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = h.find(':');
    // A header line without a colon is skipped; it does not fail the request.
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

TestCertificates make_test_certificates(std::string_view ca_name) {
  // Fresh keys on each call, so no two fixtures share a key.
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key");

  CertPtr ca = new_certificate(ca_key.get(), ca_name, 1);
  // Self-signed: the issuer is its own subject, set before signing because the signature covers
  // it.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the server is signed: the server's authority key identifier is copied from
  // this one.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  // Serial 2; the issuer is the CA's subject, and clients check names against the subjectAltName
  // list.
  CertPtr server = new_certificate(server_key.get(), "127.0.0.1", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:images.test,DNS:*.images.test");
  add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  TestCertificates out;
  out.ca_cert = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.server_cert = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  out.server_key = pem_of(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

void write_pem(const std::filesystem::path& file, const std::string& pem) {
  std::ofstream(file, std::ios::binary) << pem;
}

// Linear scan, so with duplicate headers the first one wins.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

std::string http_answer(int status, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // The reason phrase comes from reason_of; any status not listed there reads "Status".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // Content-Length is always the body's size, and the connection is always marked to close.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- one connection -----------------------------------------------------------

class LoopbackServer::Conn final : public ServerConnection {
 public:
  // Conn owns neither fd nor ssl; serve frees both after the handler returns. written_ is the
  // server's own counter.
  Conn(int fd, SSL* ssl, int stop_fd, std::atomic<std::uint64_t>& written)
      : fd_(fd), ssl_(ssl), stop_fd_(stop_fd), written_(written) {}

  // Waits for `events` on the socket; false once the server stops.
  bool wait(short events, int timeout_ms = -1) {
    // TLS can hold decrypted bytes that poll on the socket cannot see, so buffered data counts as
    // readable at once.
    if ((events & POLLIN) && ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return false;
    // Checked before socket readiness, so a stop wins even when both are ready.
    if (fds[1].revents & POLLIN) return false;
    return n > 0;
  }

  // Returns -1 once stopping, otherwise what SSL_read or recv gives; callers treat 0 or less as
  // the end.
  long read_some(char* buf, std::size_t size) {
    if (!wait(POLLIN)) return -1;
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(size));
    return ::recv(fd_, buf, size, 0);
  }

  // Sends 40000 bytes as 16384, 16384 and 7232 when each send goes through whole, waiting before
  // each piece until the socket can take more.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (!wait(POLLOUT)) return false;
      const std::size_t n = std::min(bytes.size(), kChunk);
      const long sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(n)) : ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      // Counts every byte sent through write, whatever the handler passed, and only after it was
      // sent.
      written_ += static_cast<std::uint64_t>(sent);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Discards whatever arrives, using raw recv even under TLS; returns on end of stream, an error,
  // the 10 s receive limit, or a stop.
  void wait_for_close() override {
    char buf[4096];
    while (wait(POLLIN)) {
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

  bool sleep(std::chrono::milliseconds delay) override {
    pollfd fd{stop_fd_, POLLIN, 0};
    // poll gives 0 only when the delay runs out with no stop signal; a stop or a poll error gives
    // false.
    return ::poll(&fd, 1, static_cast<int>(delay.count())) == 0;
  }

  // One request: the head up to its blank line, then Content-Length bytes.
  std::optional<SeenRequest> read_request() {
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHead) return std::nullopt;
      const long n = read_some(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest request;
    if (!parse_head(std::string_view(data).substr(0, head_end), request)) return std::nullopt;
    std::size_t length = 0;
    // A missing or non-numeric Content-Length leaves 0; from_chars stops at the first non-digit,
    // so "12abc" reads as 12.
    if (const auto cl = request.header("Content-Length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
    }
    // Bytes read past the blank line start the body; more than the length may be kept.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      const long n = read_some(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      request.body.append(buf, static_cast<std::size_t>(n));
    }
    return request;
  }

 private:
  int fd_;
  SSL* ssl_;
  int stop_fd_;
  std::atomic<std::uint64_t>& written_;
};

// ---- the server -------------------------------------------------------------------

LoopbackServer::LoopbackServer(ServerHandler handler, std::optional<TestCertificates> tls)
    : handler_(std::move(handler)) {
  // A client that goes away while we write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The context takes its own references to the certificate and key, so the smart pointers can
  // free theirs.
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "context");
    // The deleter casts back to SSL_CTX because the member is typed void.
    tls_ctx_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
    BioPtr cert_bio(BIO_new_mem_buf(tls->server_cert.data(), static_cast<int>(tls->server_cert.size())));
    BioPtr key_bio(BIO_new_mem_buf(tls->server_key.data(), static_cast<int>(tls->server_key.size())));
    CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    check(cert && key && SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1,
          "server identity");
  }
  // Port 0 in addr asks the kernel for a free port, which getsockname then reads back.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (stop_fd_ < 0 || listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, after port_ and both descriptors are set, because accept_loop reads them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The eventfd is never read, so after one write it stays readable for every poller. Joining the
// acceptor first means no worker can be added after the swap.
LoopbackServer::~LoopbackServer() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Swapped under the lock and joined outside it, because workers take the same lock to record
    // requests.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns on a stop or a poll error; a failed accept is simply retried.
void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before any handshake, so a connection whose handshake fails still counts.
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // A stuck TLS handshake or a full send buffer gives up in the end, so that
  // stopping the server never waits for ever.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = nullptr;
  if (tls_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_.get()));
    SSL_set_fd(ssl, fd);
    // A failed handshake closes the socket without reading or recording anything.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, ssl, stop_fd_, bytes_written_);
  // A request that did not arrive whole is neither recorded nor passed to the handler.
  if (auto request = conn.read_request()) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test calling requests() while the answer is still
      // being written already sees it.
      requests_.push_back(*request);
    }
    handler_(*request, conn);
  }
  if (ssl) {
    // Sends close_notify once and does not wait for the client's reply.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace tarn::test
