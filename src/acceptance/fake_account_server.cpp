#include "acceptance/fake_account_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/numbers.hpp"

namespace tarn::acceptance {

namespace {

constexpr std::string_view kLogoutStart = "POST /v1/auth/logout ";
constexpr std::string_view kSessionStart = "POST /v1/auth/session ";
// A request line of the two routes is always longer than this.
constexpr std::size_t kShortestRequest = 20;
constexpr std::size_t kReadLimit = 8192;
constexpr std::int64_t kSessionLifetimeSeconds = 86'400;
// After the answer: how long what the client still sends is read before the
// close, so that unread bytes do not turn the close into a reset that can
// destroy the answer in flight.
constexpr int kLingerMs = 200;

std::string http_answer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += format_int(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- one connection ----

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void drain_briefly(int fd) {
  char sink[4096];
  for (int rounds = 0; rounds < 16; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kLingerMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void answer_connection(int fd, AccountRequestCounters& counters) {
  std::string request(kReadLimit, '\0');
  ssize_t n;
  do {
    n = ::recv(fd, request.data(), request.size(), 0);
  } while (n < 0 && errno == EINTR);
  request.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  write_all(fd, fake_account_answer(request, static_cast<std::int64_t>(::time(nullptr)), counters));
  ::shutdown(fd, SHUT_WR);
  drain_briefly(fd);
}

}  // namespace

std::string fake_account_answer(std::string_view request, std::int64_t now_unix, AccountRequestCounters& counters) {
  if (request.size() > kShortestRequest) {
    if (request.starts_with(kLogoutStart)) {
      counters.logout_requests.fetch_add(1);
      return http_answer("204 No Content", "");
    }
    if (request.starts_with(kSessionStart)) {
      counters.session_requests.fetch_add(1);
      std::string body = R"({"provider":"google","email":")";
      body += kAcceptanceEmail;
      body += R"(","expires_at":)";
      body += format_int(now_unix + kSessionLifetimeSeconds);
      body += '}';
      return http_answer("200 OK", body);
    }
  }
  return http_answer("404 Not Found", "");
}

Result<BoundListener> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(std::strerror(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::strerror(errno));
  }
  if (::listen(fd.get(), 128) != 0) return fail(std::strerror(errno));
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::strerror(errno));
  }
  return BoundListener{std::move(fd), ntohs(address.sin_port)};
}

void serve_fake_account_api(int listener, AccountRequestCounters& counters) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // A listener that was shut down (or closed) ends the loop; anything
      // else concerns one connection only.
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;
      continue;
    }
    UniqueFd owned(connection);
    answer_connection(owned.get(), counters);
  }
}

}  // namespace tarn::acceptance
