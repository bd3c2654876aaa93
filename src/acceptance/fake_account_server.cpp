#include "acceptance/fake_account_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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
// How long a connection may take to send its request; the account client
// writes it as soon as it is connected.
constexpr std::chrono::milliseconds kReadDeadline{5000};
// Connections served at once; more wait in the backlog until one ends,
// which the read deadline bounds.
constexpr std::size_t kMaxConnections = 64;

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

// What ended a wait for the client's bytes.
enum class Wait { readable, deadline, stopped };

// Waits until `fd` can be read, `deadline` passes, or `stop` (an eventfd
// that the loop sets as it ends; -1 when there is none) becomes readable.
Wait wait_readable(int fd, int stop, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::deadline;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::deadline;
    if (p[1].revents != 0) return Wait::stopped;
    if (p[0].revents != 0) return Wait::readable;
  }
}

void drain_briefly(int fd, int stop) {
  char sink[4096];
  for (int rounds = 0; rounds < 16; ++rounds) {
    const auto waited = wait_readable(fd, stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs));
    if (waited != Wait::readable) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// A connection that sends nothing before its deadline is answered as a
// request of no bytes; one still waiting when the loop ends is closed
// unanswered.
void answer_connection(int fd, int stop, AccountRequestCounters& counters) {
  const Wait waited = wait_readable(fd, stop, std::chrono::steady_clock::now() + kReadDeadline);
  if (waited == Wait::stopped) return;
  std::string request;
  if (waited == Wait::readable) {
    request.resize(kReadLimit);
    ssize_t n;
    do {
      n = ::recv(fd, request.data(), request.size(), 0);
    } while (n < 0 && errno == EINTR);
    request.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  write_all(fd, fake_account_answer(request, static_cast<std::int64_t>(::time(nullptr)), counters));
  ::shutdown(fd, SHUT_WR);
  drain_briefly(fd, stop);
}

// ---- the connections in flight ----

// Shared by the loop and the threads that serve its connections; a thread
// touches the counters only before it signs off here, and the loop returns
// only once every thread has signed off, so the counters outlive them all.
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};

  void sign_off() {
    std::lock_guard lock(mutex);
    --active;
    changed.notify_all();
  }
};

void serve_on_own_thread(std::shared_ptr<InFlight> in_flight, UniqueFd connection, AccountRequestCounters& counters) {
  {
    std::lock_guard lock(in_flight->mutex);
    ++in_flight->active;
  }
  try {
    std::thread([in_flight, connection = std::move(connection), &counters]() mutable {
      answer_connection(connection.get(), in_flight->stop.get(), counters);
      connection.reset();
      in_flight->sign_off();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection closes unanswered (the lambda
    // that held it is gone).
    in_flight->sign_off();
  }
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
  auto in_flight = std::make_shared<InFlight>();
  for (;;) {
    {
      std::unique_lock lock(in_flight->mutex);
      in_flight->changed.wait(lock, [&] { return in_flight->active < kMaxConnections; });
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // A listener that was shut down (or closed) ends the loop; anything
      // else concerns one connection only.
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) break;
      continue;
    }
    serve_on_own_thread(in_flight, UniqueFd(connection), counters);
  }
  // Connections still waiting for their request are let go at once.
  if (in_flight->stop) ::eventfd_write(in_flight->stop.get(), 1);
  std::unique_lock lock(in_flight->mutex);
  in_flight->changed.wait(lock, [&] { return in_flight->active == 0; });
}

}  // namespace tarn::acceptance
