#include "core/listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/process.hpp"

namespace tarn::core::test {

// The token is 43 characters, like the tests' kToken, and pid and start time come from this
// process, so the client's process check can match a listener running here.
CoreEndpoint endpoint_of_this_process(std::uint16_t port) {
  auto identity = read_process_identity(::getpid());
  if (!identity) throw std::runtime_error(identity.error());
  CoreEndpoint endpoint;
  endpoint.token = "tok_" + std::string(39, 'Q');
  endpoint.launch_id = "test-launch";
  endpoint.port = port;
  endpoint.pid = identity->pid;
  endpoint.start_time = identity->start_time;
  return endpoint;
}

namespace {

// Reads what is there within `wait`; answers false at the end of the stream,
// on an error or when nothing came.
bool read_some(int fd, std::string& into, std::chrono::milliseconds wait, bool* closed = nullptr) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or a poll error returns false without setting closed, so callers keep looping until
  // their own time limit.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buffer[65536];
  // One read of up to 64 KiB; zero means the peer closed, and a negative result is treated the
  // same way.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    if (closed) *closed = true;
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool request_complete(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  const auto at = bytes.find("Content-Length: ");
  // The length is taken only from an exact-case "Content-Length: " inside the head, 16 being that
  // prefix's length; with the blank line at offset 100 and a length of 12, the request is whole at
  // 100 + 4 + 12 = 116 bytes.
  if (at != std::string::npos && at < end) length = std::stoul(bytes.substr(at + 16));
  return bytes.size() >= end + 4 + length;
}

}  // namespace

ScriptedListener::ScriptedListener(std::optional<std::filesystem::path> socket_path) {
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  if (socket_path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, so the zero already in the value-initialised
    // address ends the path.
    std::strncpy(address.sun_path, socket_path->c_str(), sizeof address.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind unix");
    }
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The value-initialised port of zero lets the kernel pick a free one, which getsockname reads
    // back into port_.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind tcp");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  // The thread starts last, once both descriptors exist, because run polls them straight away.
  thread_ = std::thread([this] { run(); });
}

ScriptedListener::~ScriptedListener() {
  // One byte on the stop pipe wakes run's poll; joining before the closes keeps the thread from
  // polling descriptors that are already closed.
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void ScriptedListener::set_scripts(std::vector<Script> scripts) {
  std::lock_guard lock(mutex_);
  scripts_ = std::move(scripts);
}

std::vector<std::string> ScriptedListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t ScriptedListener::bytes_received() const {
  std::size_t total = 0;
  for (const auto& bytes : received()) total += bytes.size();
  return total;
}

std::optional<std::chrono::milliseconds> ScriptedListener::close_seen_after() const {
  std::lock_guard lock(mutex_);
  return close_seen_after_;
}

void ScriptedListener::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // A stop request takes precedence over a connection that may be waiting.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Script script;
    {
      std::lock_guard lock(mutex_);
      // The index is the number of connections accepted so far, capped at the last script, so the
      // last script serves every later connection; the empty slot is added first so received()
      // lists this connection while it is being served.
      const auto index = static_cast<std::size_t>(connections_.load());
      script = scripts_[std::min(index, scripts_.size() - 1)];
      received_.emplace_back();
    }
    // Counted only after the script and slot are set, so a test that sees connections() rise also
    // finds the slot.
    ++connections_;
    // Serving inline means a second client waits in the backlog until this one is closed.
    serve(fd, script);
    ::close(fd);
  }
}

void ScriptedListener::serve(int fd, const Script& script) {
  using namespace std::chrono;
  std::string bytes;
  // Overwrites this connection's slot with everything read so far; it runs again after lingering
  // to add bytes that came later.
  const auto record = [&] {
    std::lock_guard lock(mutex_);
    received_.back() = bytes;
  };
  if (script.read == Script::Read::request) {
    // A pause between the head and the body (a busy machine) is no end of the
    // request: only the whole request, the peer's close or the limit is.
    bool closed = false;
    const auto until = steady_clock::now() + seconds(5);
    while (!closed && !request_complete(bytes) && steady_clock::now() < until) {
      read_some(fd, bytes, milliseconds(100), &closed);
    }
  } else if (script.read == Script::Read::until_closed) {
    bool closed = false;
    const auto until = steady_clock::now() + seconds(5);
    while (!closed && steady_clock::now() < until) read_some(fd, bytes, milliseconds(50), &closed);
  }
  record();
  if (script.before_answer) script.before_answer();
  // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test process.
  if (!script.answer.empty()) (void)!::send(fd, script.answer.data(), script.answer.size(), MSG_NOSIGNAL);
  const auto written = steady_clock::now();
  if (script.linger.count() > 0) {
    bool closed = false;
    while (!closed && steady_clock::now() < written + script.linger) read_some(fd, bytes, milliseconds(10), &closed);
    record();
    std::lock_guard lock(mutex_);
    // Timed from the end of the write, and set only when the client closed before the linger ran
    // out.
    if (closed) close_seen_after_ = duration_cast<milliseconds>(steady_clock::now() - written);
  }
}

}  // namespace tarn::core::test
