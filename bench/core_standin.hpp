// Starts bench/core_relay_standin (its path in TARN_BENCH_STANDIN) as a
// child process with a fresh token and reads the port it listens on: the
// endpoint has the child's pid and start time, so the relay's listener proof
// runs in full against it. The child is killed with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/endpoint.hpp"
#include "core/process.hpp"
#include "util/numbers.hpp"

namespace tarn::bench {

class StandIn {
 public:
  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::optional<core::CoreEndpoint> start() {
    std::string token;
    std::random_device random;
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 43; ++i) token += kAlphabet[random() % kAlphabet.size()];
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    pid_ = ::fork();
    if (pid_ < 0) return std::nullopt;
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(TARN_BENCH_STANDIN, TARN_BENCH_STANDIN, token.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (line.size() < 8 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto port = parse_int<std::uint16_t>(line);
    const auto identity = core::read_process_identity(pid_);
    if (!port || !identity) return std::nullopt;
    core::CoreEndpoint endpoint;
    endpoint.token = token;
    endpoint.pid = identity->pid;
    endpoint.start_time = identity->start_time;
    endpoint.port = *port;
    return endpoint;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarn::bench
