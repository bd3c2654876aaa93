// A fast stand-in for the research core, for core_relay_bench: one thread,
// epoll, one request per connection, so that what the bench measures is the
// host's side and not the stand-in's wake-ups. The bench execs it (the
// listener proof checks that the connection's far end belongs to the pid the
// endpoint names) and reads the port from its first line of output.
//
//   core_relay_standin <token>
//
// Every request must carry "Authorization: Bearer <token>"; the body is read
// and dropped. GET /market_move/history?limit=N answers N bytes of JSON
// records; every other route answers {"ok":true}.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records.hpp"

namespace {

// A connection whose bytes so far hold no blank line ending the head is closed once they pass this
// size, so an unfinished head cannot grow the buffer without bound.
constexpr std::size_t kMaxHead = 65'536;
// Largest `limit` the history route accepts; a limit above this, below 16 or not a number gets a
// 400 answer instead.
constexpr std::size_t kMaxAnswer = 64u << 20;

using tarn::bench::records_of;

// State of one connection: the read phase fills `in` until the head and the whole body are there,
// then the write phase sends `*out` from offset `written` until it is all gone.
struct Connection {
  std::string in;
  std::string own;                  // a small answer of this connection's own
  // Points either at `own` or at an entry of `documents_`; those entries are never erased and an
  // unordered_map keeps its elements' addresses across rehashing, so the pointer stays valid while
  // other limits are cached.
  const std::string* out = nullptr;  // own, or a cached large answer
  std::size_t written = 0;
  // Offset just past the blank line; 0 can mean "not found yet" because a found head always ends
  // at 4 or later.
  std::size_t head_end = 0;  // 0 while the head is incomplete
  std::size_t body_length = 0;
  // Once set, `serve` stops reading and only writes on later wake-ups.
  bool answering = false;
};

class Server {
 public:
  explicit Server(std::string token) : token_(std::move(token)) {}

  // Binds port 0 on loopback so the kernel picks a free port, prints it as the first line of
  // output, then serves forever; it returns 1 only when bind, listen or epoll_wait fails.
  int run() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    if (::listen(listen_, 1024) != 0) return 1;
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%u\n", ntohs(address.sin_port));
    // Output to a pipe is fully buffered, so without this flush the parent, which reads up to the
    // first newline, would wait.
    std::fflush(stdout);

    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(listen_, EPOLLIN);
    // At most 256 ready descriptors per wait; any others are reported by the next wait.
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_) {
          accept_all();
        } else {
          serve(fd);
        }
      }
    }
  }

 private:
  // Keys each registration by its descriptor, which `run` uses to tell the listener from a
  // connection.
  void add(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Accepts until accept4 fails, which on this non-blocking listener includes an empty queue, so
  // one wake-up takes every waiting connection.
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connections_[fd] = Connection{};
      // One edge-triggered registration covers both phases; because it is edge-triggered, `serve`
      // must read until EAGAIN and write until EAGAIN, or it would not be woken again.
      add(fd, EPOLLIN | EPOLLOUT | EPOLLET);
    }
  }

  // After this the connection's entry is gone, so callers holding a reference to it return right
  // away.
  void close_connection(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  // Runs on every wake-up of a connection. Example: a 200-byte head with Content-Length 1048576
  // returns early until `in` holds 1048776 bytes, then the answer is chosen and written.
  void serve(int fd) {
    auto found = connections_.find(fd);
    // Ignores a descriptor whose connection was already closed.
    if (found == connections_.end()) return;
    Connection& c = found->second;
    if (!c.answering) {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          c.in.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        // The peer closed before its request was complete.
        if (n == 0) return close_connection(fd);
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return close_connection(fd);
      }
      if (c.head_end == 0) {
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.in.size() > kMaxHead) return close_connection(fd);
          return;
        }
        c.head_end = end + 4;
        if (!read_head(c)) return close_connection(fd);
      }
      if (c.in.size() < c.head_end + c.body_length) return;
      c.out = answer(c);
      c.answering = true;
      // Frees the buffered request, which can be megabytes for an upload, before the answer is
      // written.
      c.in.clear();
      c.in.shrink_to_fit();
    }
    // On EAGAIN the loop returns; the next EPOLLOUT edge resumes from `written`.
    while (c.written < c.out->size()) {
      const ssize_t n = ::write(fd, c.out->data() + c.written, c.out->size() - c.written);
      if (n > 0) {
        c.written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && errno == EINTR) continue;
      return close_connection(fd);
    }
    // One request per connection: the connection is closed once the whole answer is written, as
    // its Connection: close header says.
    close_connection(fd);
  }

  // Skips the request line, matches the name case-insensitively only when a colon follows it
  // directly, trims leading spaces, and returns an empty view when no line matches. Example:
  // "content-length: 42" gives "42".
  static std::string_view header_value(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return value;
      }
    }
    return {};
  }

  // A missing Content-Length means a body of 0 bytes; a value that does not start with digits
  // closes the connection.
  bool read_head(Connection& c) {
    const std::string_view head(c.in.data(), c.head_end);
    const std::string_view length = header_value(head, "Content-Length");
    if (!length.empty()) {
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), c.body_length);
      if (ec != std::errc()) return false;
    }
    return true;
  }

  // Checks the token first, so even the history route answers 401 without it; the history route
  // answers a cached document and every other request line gets {"ok":true}.
  const std::string* answer(Connection& c) {
    const std::string_view head(c.in.data(), c.head_end);
    if (header_value(head, "Authorization") != "Bearer " + token_) {
      c.own = respond(401, R"({"detail":"unauthorized"})");
      return &c.own;
    }
    const std::string_view line = head.substr(0, head.find("\r\n"));
    constexpr std::string_view kHistory = "GET /market_move/history?limit=";
    if (line.starts_with(kHistory)) {
      // The digits run from the prefix up to the space before the protocol version.
      const std::string_view digits = line.substr(kHistory.size(), line.find(' ', kHistory.size()) - kHistory.size());
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || n < 16 || n > kMaxAnswer) {
        c.own = respond(400, R"({"detail":"bad limit"})");
        return &c.own;
      }
      auto cached = documents_.find(n);
      // Each limit's document is built once and kept for the process's life, so repeated answers
      // cost no rebuild.
      if (cached == documents_.end()) cached = documents_.emplace(n, respond(200, records_of(n))).first;
      return &cached->second;
    }
    c.own = respond(200, R"({"ok":true})");
    return &c.own;
  }

  // Only 200 gets the reason text "OK"; every other status gets "Error".
  static std::string respond(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    return out;
  }

  std::string token_;
  int listen_ = -1;
  int epoll_ = -1;
  std::unordered_map<int, Connection> connections_;
  std::unordered_map<std::size_t, std::string> documents_;
};

}  // namespace

// The token is the only argument.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: core_relay_standin <token>\n");
    return 2;
  }
  Server server(argv[1]);
  return server.run();
}
