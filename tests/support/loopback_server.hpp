// A loopback HTTP/1.1 server inside the test process, plain or over TLS with
// a certificate of a test CA made in the fixture. Each connection runs on a
// thread of its own: the server reads one request (head and Content-Length
// body) and hands it, with the connection, to the test's handler, which
// writes what it likes, waits, or closes. Stopping (the destructor) wakes
// every waiting handler and joins every thread.
//
// Clients under test reach it at 127.0.0.1 on a free port; the certificate
// names 127.0.0.1 as an IP address and "images.test" and "*.images.test" as
// DNS names (names no resolver knows, for clients that are told its address;
// the second stands in for many image hosts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::test {

// A CA and a server certificate it issued for 127.0.0.1, images.test and *.images.test, with fresh P-256
// keys, all as PEM text.
struct TestCertificates {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};
// `ca_name` becomes the CA's common name, so that two CAs differ.
TestCertificates make_test_certificates(std::string_view ca_name = "Tarn Test CA");

// Writes `pem` to `file` (its folder must exist).
void write_pem(const std::filesystem::path& file, const std::string& pem);

struct SeenRequest {
  std::string method;
  std::string target;  // as in the request line: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // Writes everything; false once the client is gone or the server stops.
  virtual bool write(std::string_view bytes) = 0;
  // Returns when the client closes its side or the server stops.
  virtual void wait_for_close() = 0;
  // Sleeps for `delay`, cut short when the server stops; false when stopped.
  virtual bool sleep(std::chrono::milliseconds delay) = 0;
};

using ServerHandler = std::function<void(const SeenRequest&, ServerConnection&)>;

// "HTTP/1.1 {status} {reason}", the extra headers, Content-Length and
// "Connection: close", then the body.
std::string http_answer(int status, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

class LoopbackServer {
 public:
  // Plain HTTP, or TLS with `tls`'s server certificate and key.
  explicit LoopbackServer(ServerHandler handler, std::optional<TestCertificates> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string base_url() const;
  // Connections accepted so far (a failed TLS handshake counts).
  int connections() const { return connections_.load(); }
  // Requests read whole, in arrival order.
  std::vector<SeenRequest> requests() const;
  // Body bytes that handlers managed to write, over all connections.
  std::uint64_t bytes_written() const { return bytes_written_.load(); }

 private:
  class Conn;
  void accept_loop();
  void serve(int fd);

  ServerHandler handler_;
  std::shared_ptr<void> tls_ctx_;  // SSL_CTX, when TLS
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once stopping
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarn::test
