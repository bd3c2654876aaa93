// Start-up of the real program against a floor. In one run, under one Xvfb
// server and one private session bus of its own, it alternates N launches of
// tarnagent with N launches of startup_floor (a bare GTK 3 + WebKitGTK 4.1
// window that loads one module script from a secure custom scheme under a
// Content-Security-Policy header and posts one script message), each launch
// with fresh data and cache folders.
// It measures, on the monotonic clock:
//   - process start -> the first "bootstrap" command reaching the host (the
//     unchanged program, with startup_mark preloaded to note the moment);
//   - process start -> the floor's first message;
//   - the CPU time (user and system) that the process and every process it
//     started (the web engine's helpers) had used by that moment;
//   - 2 s after that moment, the resident memory of that process and the
//     anonymous proportional set size of its whole process tree.
// Each round launches the program and then the floor, so the two of a round
// see the same machine; every ratio is taken within a round. It prints each
// round on a comment line (and on a second one the four threads of each tree
// that had used the most CPU time at the mark), then one figure a line: the
// medians
//   startup_ms, floor_ms, startup_rss_kib, floor_rss_kib, tree_pss_anon_kib,
//   floor_pss_anon_kib, tree_cpu_ms, floor_cpu_ms
// and, for each ratio, its median, minimum and maximum over the rounds:
//   startup_ratio, rss_ratio, pss_anon_ratio, cpu_ratio (each also with the
//   suffix _min and _max).
// The figures are for reading, not for a test: nothing here judges them. A
// run with XDG_RUNTIME_DIR unset measures a first launch without a session's
// runtime folder (as on a build machine).
// Usage: startup [--runs N] [--program PATH] [--floor PATH] [--mark PATH]
// Exits with 1 when a launch did not reach its mark within 60 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kMarkLimit{60};
constexpr std::chrono::seconds kSettle{2};  // from the mark to the memory reading
constexpr int kMarkFd = 3;                  // where a launched program finds the mark pipe

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ---- files and pipes ----

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarn-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// One line from `fd` (without its line feed), or none at the end of input or
// when `limit` passes first.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// ---- processes ----

// A child in a process group of its own, stopped with its whole group.
class Child {
 public:
  // `argv[0]` is looked up along PATH; `mark_fd`, when given, becomes the
  // child's descriptor kMarkFd. Standard output and error go to `log`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int mark_fd, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (mark_fd >= 0) posix_spawn_file_actions_adddup2(&actions, mark_fd, kMarkFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    started_ns_ = now_ns();
    const int failed = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  std::int64_t started_ns() const { return started_ns_; }

  // SIGTERM, up to 15 s for the exit, then SIGKILL; whatever is left of the
  // group (the web engine's helpers) is killed before the child is reaped,
  // so the group's id cannot have been reused.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    siginfo_t info{};
    for (;;) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::int64_t started_ns_ = 0;
};

// ---- the process tree ----

// The process and all its descendants that are alive now, by parent links.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name sits in parentheses and may hold anything; the fields
    // after its last ")" are the state and the parent.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// User and system time of the process, its threads and its reaped children,
// in milliseconds; 0 when it is gone.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After ")": state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt, then utime stime cutime cstime.
  unsigned long long utime = 0, stime = 0;
  long long cutime = 0, cstime = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &utime,
                  &stime, &cutime, &cstime) != 4) {
    return 0;
  }
  const double ticks = static_cast<double>(utime + stime) + static_cast<double>(cutime + cstime);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double tree_cpu_ms(pid_t root) {
  double total = 0;
  for (const pid_t pid : process_tree(root)) total += cpu_ms(pid);
  return total;
}

// The `n` threads of the tree that had used the most CPU time, as
// "process/thread ms" separated by commas: where a slow round's time went.
std::string busiest_threads(pid_t root, std::size_t n) {
  const auto name_of = [](const fs::path& dir) {
    std::ifstream comm(dir / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  std::vector<std::pair<double, std::string>> threads;
  for (const pid_t pid : process_tree(root)) {
    const fs::path process = "/proc/" + std::to_string(pid);
    const std::string process_name = name_of(process);
    std::error_code error;
    for (const auto& task : fs::directory_iterator(process / "task", error)) {
      std::ifstream stat(task.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      unsigned long long utime = 0, stime = 0;
      if (close == std::string::npos ||
          std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                      &stime) != 2) {
        continue;
      }
      threads.emplace_back(static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)),
                           process_name + "/" + name_of(task.path()));
    }
  }
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (std::size_t i = 0; i < std::min(n, threads.size()); ++i) {
    if (!out.empty()) out += ", ";
    out += threads[i].second + " " + std::to_string(static_cast<long>(threads[i].first));
  }
  return out;
}

// The anonymous proportional set size of the process and its descendants, in
// KiB (a process that is gone counts 0).
long tree_pss_anon_kib(pid_t root) {
  long total = 0;
  for (const pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss_Anon:", 0) == 0) total += std::strtol(line.c_str() + 9, nullptr, 10);
    }
  }
  return total;
}

// The process's VmRSS in KiB, or 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The environment of this process without the variables a launch sets.
std::vector<std::string> base_environment(const std::vector<std::string>& replaced) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) env.push_back(entry);
  }
  return env;
}

// ---- the display and the bus ----

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A program that reports one line on a pipe at start (Xvfb's display number,
// the bus's address).
struct Server {
  Pipe pipe;
  std::unique_ptr<Child> child;
  std::string line;
};

std::unique_ptr<Server> start_server(std::vector<std::string> argv, const fs::path& log, const char* what) {
  auto server = std::make_unique<Server>();
  for (auto& a : argv) {
    if (const auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(kMarkFd));
  }
  server->child = std::make_unique<Child>(argv, base_environment({}), server->pipe.write, log);
  server->pipe.close_write();
  auto line = read_line(server->pipe.read, 15s);
  if (!line || line->empty()) throw std::runtime_error(std::string(what) + " did not start (see " + log.string() + ")");
  server->line = *line;
  return server;
}

// ---- one launch ----

struct Sample {
  double start_ms = 0;
  double cpu_ms = 0;  // the tree's, at the mark
  std::string busiest;  // the tree's busiest threads at the mark
  long rss_kib = 0;
  long pss_anon_kib = 0;  // the tree's, after the settling time
};

struct Launcher {
  std::string display;
  std::string bus;
  fs::path logs;

  std::optional<Sample> launch(const std::string& program, const std::string& kind, int run,
                               const std::optional<std::string>& preload) const {
    TempDir home;
    fs::create_directories(home.path() / "data");
    fs::create_directories(home.path() / "cache");
    std::vector<std::string> env = base_environment({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                                                     "XDG_CACHE_HOME", "LD_PRELOAD", "TARN_BENCH_MARK_FD",
                                                     "NO_AT_BRIDGE", "WAYLAND_DISPLAY"});
    env.push_back("DISPLAY=" + display);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home.path() / "cache").string());
    env.push_back("TARN_BENCH_MARK_FD=" + std::to_string(kMarkFd));
    env.push_back("NO_AT_BRIDGE=1");  // no accessibility bus on this display
    if (preload) env.push_back("LD_PRELOAD=" + *preload);

    Pipe mark;
    const fs::path log = logs / (kind + "-" + std::to_string(run) + ".log");
    Child child({program}, env, mark.write, log);
    mark.close_write();
    const auto line = read_line(mark.read, kMarkLimit);
    if (!line) {
      child.stop();
      std::fprintf(stderr, "%s run %d: no mark within %lld s; its output:\n", kind.c_str(), run,
                   static_cast<long long>(kMarkLimit.count()));
      std::ifstream output(log);
      std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(output), {}).c_str());
      return std::nullopt;
    }
    const std::int64_t marked = std::stoll(*line);
    const double cpu = tree_cpu_ms(child.pid());
    std::string busiest = busiest_threads(child.pid(), 4);
    const std::int64_t settle_until = marked + std::chrono::nanoseconds(kSettle).count();
    const timespec until{static_cast<time_t>(settle_until / 1'000'000'000),
                         static_cast<long>(settle_until % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    Sample sample{static_cast<double>(marked - child.started_ns()) / 1e6, cpu, std::move(busiest),
                  resident_kib(child.pid()), tree_pss_anon_kib(child.pid())};
    child.stop();
    return sample;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The ratio of each round's program figure to the same round's floor figure:
// its median, minimum and maximum.
void print_ratio(const char* name, const std::vector<double>& program, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (floor[i] > 0) ratios.push_back(program[i] / floor[i]);
  }
  if (ratios.empty()) return;
  std::printf("%s %.2f\n", name, median(ratios));
  std::printf("%s_min %.2f\n", name, *std::min_element(ratios.begin(), ratios.end()));
  std::printf("%s_max %.2f\n", name, *std::max_element(ratios.begin(), ratios.end()));
}

struct Options {
  int runs = 21;
  std::string program = TARN_BENCH_PROGRAM;
  std::string floor = TARN_BENCH_FLOOR;
  std::string mark = TARN_BENCH_MARK;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--runs") {
      options.runs = std::atoi(value.c_str());
    } else if (name == "--program") {
      options.program = value;
    } else if (name == "--floor") {
      options.floor = value;
    } else if (name == "--mark") {
      options.mark = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.runs < 1) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: startup [--runs N] [--program PATH] [--floor PATH] [--mark PATH]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    TempDir work;
    const fs::path config = work.path() / "bus.conf";
    std::ofstream(config) << kBusConfig;
    const auto xvfb = start_server({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                                   work.path() / "xvfb.log", "Xvfb");
    const auto bus = start_server({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address={fd}"},
                                  work.path() / "bus.log", "dbus-daemon");
    const Launcher launcher{":" + xvfb->line, bus->line, work.path()};

    std::vector<double> startup_ms, floor_ms, startup_rss, floor_rss, startup_pss, floor_pss, startup_cpu, floor_cpu;
    for (int run = 1; run <= options->runs; ++run) {
      const auto host = launcher.launch(options->program, "tarnagent", run, options->mark);
      const auto floor = launcher.launch(options->floor, "floor", run, std::nullopt);
      if (!host || !floor) return 1;
      std::printf("# run %d: tarnagent %.1f ms cpu %.0f ms rss %ld KiB pss_anon %ld KiB; "
                  "floor %.1f ms cpu %.0f ms rss %ld KiB pss_anon %ld KiB\n",
                  run, host->start_ms, host->cpu_ms, host->rss_kib, host->pss_anon_kib, floor->start_ms, floor->cpu_ms,
                  floor->rss_kib, floor->pss_anon_kib);
      std::printf("#   busiest at the mark: tarnagent: %s; floor: %s\n", host->busiest.c_str(), floor->busiest.c_str());
      std::fflush(stdout);
      startup_ms.push_back(host->start_ms);
      floor_ms.push_back(floor->start_ms);
      startup_rss.push_back(static_cast<double>(host->rss_kib));
      floor_rss.push_back(static_cast<double>(floor->rss_kib));
      startup_pss.push_back(static_cast<double>(host->pss_anon_kib));
      floor_pss.push_back(static_cast<double>(floor->pss_anon_kib));
      startup_cpu.push_back(host->cpu_ms);
      floor_cpu.push_back(floor->cpu_ms);
    }
    std::printf("runs %d\n", options->runs);
    std::printf("startup_ms %.1f\n", median(startup_ms));
    std::printf("floor_ms %.1f\n", median(floor_ms));
    std::printf("startup_rss_kib %.0f\n", median(startup_rss));
    std::printf("floor_rss_kib %.0f\n", median(floor_rss));
    std::printf("tree_pss_anon_kib %.0f\n", median(startup_pss));
    std::printf("floor_pss_anon_kib %.0f\n", median(floor_pss));
    std::printf("tree_cpu_ms %.0f\n", median(startup_cpu));
    std::printf("floor_cpu_ms %.0f\n", median(floor_cpu));
    print_ratio("startup_ratio", startup_ms, floor_ms);
    print_ratio("rss_ratio", startup_rss, floor_rss);
    print_ratio("pss_anon_ratio", startup_pss, floor_pss);
    print_ratio("cpu_ratio", startup_cpu, floor_cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup: %s\n", e.what());
    return 1;
  }
  return 0;
}
