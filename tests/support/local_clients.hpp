// Clients of a loopback callback port other than the user's browser: idle
// connections that never send a byte, and a browser of another local account,
// played by a small Python client run under another user id through setpriv
// (the tests run as root in CI).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarn::test {

// A blocking client of a listener on 127.0.0.1:`port`: connects at once,
// sends on demand, reads until the listener closes (waiting at most 30 s for
// each read).
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~LoopbackClient() { close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the end of the stream; "<no end>" when it did not come.
  std::string read_all() {
    std::string got;
    char buffer[1024];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return got;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? got + "<no end>" : got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Connections to 127.0.0.1:`port` that send nothing and stay open until this
// object goes; a connection the listener has not accepted yet waits in its
// backlog, as a stray client's would.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  ~IdleConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

inline constexpr unsigned kOtherUid = 65534;

// Whether this process may start a client under kOtherUid.
inline bool can_run_as_other_user() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

// What the other account's client saw: whether it connected, and every byte
// the listener wrote before the connection ended (an aborted connection
// reads as what arrived before it).
struct OtherUserVisit {
  bool connected = false;
  std::string received;
  std::string trouble;  // set when the client itself could not be run
};

// Connects to 127.0.0.1:`port` as kOtherUid, sends `request` and reads until
// the listener closes. Bounded: a client still running after 60 s is killed.
inline OtherUserVisit visit_as_other_user(std::uint16_t port, const std::string& request) {
  static constexpr std::string_view kClient =
      "import socket, sys\n"
      "try:\n"
      "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
      "except OSError:\n"
      "    sys.exit(3)\n"
      "got = b''\n"
      "try:\n"
      "    s.sendall(sys.argv[2].encode())\n"
      "    while True:\n"
      "        chunk = s.recv(4096)\n"
      "        if not chunk:\n"
      "            break\n"
      "        got += chunk\n"
      "except OSError:\n"
      "    pass\n"
      "sys.stdout.buffer.write(got)\n";
  const std::string uid = std::to_string(kOtherUid);
  std::vector<std::string> argv = {"/usr/bin/setpriv",     "--reuid=" + uid, "--regid=" + uid,
                                   "--clear-groups",       "/usr/bin/python3", "-I",
                                   "-c",                   std::string(kClient), std::to_string(port),
                                   request};
  OtherUserVisit visit;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    visit.trouble = "no pipe";
    return visit;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    visit.trouble = "setpriv could not be started";
    return visit;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  bool killed = false;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    visit.received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (killed) {
    visit.trouble = "the client was still running after 60 s";
  } else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)) {
    visit.trouble = "the client failed with status " + std::to_string(status);
  }
  visit.connected = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return visit;
}

}  // namespace tarn::test
