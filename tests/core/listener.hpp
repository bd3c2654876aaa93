// A scripted listener inside the test process, for the loopback client's
// tests: TCP on 127.0.0.1 or a Unix socket. It serves one connection at a
// time on a thread of its own, records every byte it receives, and answers
// as the test's script says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint.hpp"

namespace tarn::core::test {

// An endpoint the trusted client proves as the core's: this process, at
// `port` on 127.0.0.1, with a control token shaped like the core's. Throws
// when this process's identity cannot be read.
CoreEndpoint endpoint_of_this_process(std::uint16_t port);

// What the listener does with one accepted connection.
struct Script {
  enum class Read {
    request,       // read one request (head and Content-Length body), then answer
    until_closed,  // read until the client closes; answer nothing
    nothing,       // answer at once without reading
  };
  Read read = Read::request;
  std::string answer;  // written after the read; empty: write nothing
  // Keep the connection open this long after writing, reading on, before closing.
  std::chrono::milliseconds linger{0};
  // Called on the listener's thread after the read and before the answer:
  // what the test changes here happens while the client waits.
  std::function<void()> before_answer;
};

class ScriptedListener {
 public:
  // TCP on 127.0.0.1 at a free port, or a Unix socket at `socket_path`.
  explicit ScriptedListener(std::optional<std::filesystem::path> socket_path = std::nullopt);
  ~ScriptedListener();
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  // The script of connection number `index` (0-based); the last one repeats.
  void set_scripts(std::vector<Script> scripts);

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Every byte received, per connection.
  std::vector<std::string> received() const;
  std::size_t bytes_received() const;
  // Milliseconds from the first write to seeing the client's close (or
  // none), of the last connection.
  std::optional<std::chrono::milliseconds> close_seen_after() const;

 private:
  void run();
  void serve(int fd, const Script& script);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Script> scripts_{Script{}};
  std::vector<std::string> received_;
  std::optional<std::chrono::milliseconds> close_seen_after_;
  std::thread thread_;
};

}  // namespace tarn::core::test
