// A child process with its standard output on a pipe, for tests that run
// vault work in another process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarn::secrets::testing {

class Child {
 public:
  // `env_changes` are "NAME=value" (set) or "NAME" (unset).
  explicit Child(std::vector<std::string> argv, const std::vector<std::string>& env_changes = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& change : env_changes) {
      const auto eq = change.find('=');
      const auto prefix = change.substr(0, eq == std::string::npos ? change.size() : eq) + "=";
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(prefix); });
      if (eq != std::string::npos) env.push_back(change);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Output up to the next line feed (or the end), within `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return read_line_until(std::chrono::steady_clock::now() + limit);
  }

  // All remaining output, lines joined by "\n", and the exit status. A child
  // still running after `limit` is killed and its output ends in a line
  // saying so: nothing here waits for a person (an unlock prompt on a
  // display, say) until the test run's own time-out.
  std::pair<std::string, int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string all = read_line_until(deadline);
    for (std::string more; !timed_out_ && !(more = read_line_until(deadline)).empty();) all += "\n" + more;
    if (timed_out_) {
      kill_hard();
      return {all + "\n(the child was still running after " + std::to_string(limit.count()) +
                  " ms and was killed: was it waiting for a prompt?)",
              -1};
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {all, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Waits until the child stops (SIGSTOP, raised by itself); false when it
  // ended instead.
  bool wait_stopped() {
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    pid_ = -1;
    return false;
  }

  // Continues a stopped child.
  void resume() { ::kill(pid_, SIGCONT); }

  // Kills the child and answers its wait status.
  int kill_hard() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::string read_line_until(std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
    timed_out_ = true;
    return line + "(timed out)";
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool timed_out_ = false;
};

inline std::string run_child(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  Child child(std::move(argv), env);
  return child.finish().first;
}

}  // namespace tarn::secrets::testing
