// The user's browser in the browser-login tests: it follows the authorize
// address the host opens to the broker's fixed callback port with the state
// of that address, the way the broker would send it back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "auth/brokers.hpp"

namespace tarn::test {

// Plays the user's browser: records every address it is asked to open and,
// on a thread of its own, sends the callback request line built from the
// address's state to the broker's port, then reads the page. One that does
// not visit only records the address, leaving the login waiting.
class FakeBrowser {
 public:
  explicit FakeBrowser(std::string code = "code-1", bool visits = true) : code_(std::move(code)), visits_(visits) {}
  ~FakeBrowser() {
    for (std::thread& thread : threads_) thread.join();
  }

  auth::BrokerPageOpener opener() {
    return [this](std::string_view address) -> Status {
      const std::lock_guard lock(mutex_);
      addresses_.emplace_back(address);
      if (!visits_) return Ok{};
      const std::string state(address.substr(address.size() - 64));
      std::string line;
      std::uint16_t port = 0;
      if (address.find("/connect/login?") != std::string_view::npos) {
        port = 5310;
        line = "GET /kite?action=login&status=success&request_token=" + code_ + "&state=" + state;
      } else if (address.find("/v2/") != std::string_view::npos) {
        port = 5311;
        line = "GET /broker/upstox?code=" + code_ + "&state=" + state;
      } else {
        port = 5312;
        line = "GET /broker/fyers?s=ok&auth_code=" + code_ + "&state=" + state;
      }
      threads_.emplace_back([this, port, line] { visit(port, line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
      return Ok{};
    };
  }

  std::vector<std::string> addresses() {
    const std::lock_guard lock(mutex_);
    return addresses_;
  }
  std::vector<std::string> pages() {
    const std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  void visit(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    std::string received;
    if (!ec) asio::write(socket, asio::buffer(request), ec);
    if (!ec) asio::read(socket, asio::dynamic_buffer(received), ec);
    const std::lock_guard lock(mutex_);
    pages_.push_back(received);
  }

  std::string code_;
  bool visits_;
  std::mutex mutex_;
  std::vector<std::string> addresses_;  // guarded by mutex_
  std::vector<std::string> pages_;      // guarded by mutex_
  std::vector<std::thread> threads_;    // guarded by mutex_
};

}  // namespace tarn::test
