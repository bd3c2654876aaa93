// The desktop's handler lists: which program the desktop's own opener would
// hand a link that is not a web link, asked on a lookup thread of its own.
#include "shell/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "util/fd.hpp"
#include "util/glib.hpp"
#include "util/pidfd.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace tarn::shell {

namespace {

using Environment = std::vector<std::string>;

// ---- the desktop xdg-open sees ----

std::string_view value_of(const Environment& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == name) {
      return std::string_view(entry).substr(eq + 1);
    }
  }
  return {};
}

// The program `name` along the environment's PATH (the C library's default
// list when it has none), as the opener's start would find it.
std::optional<std::string> find_program(const Environment& environment, std::string_view name) {
  std::string_view path = value_of(environment, "PATH");
  if (path.empty()) path = "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

enum class Desktop { gnome, cinnamon, mate, xfce, kde, deepin, lxde, lxqt, enlightenment, flatpak, generic };

// xdg-open's own choice of desktop, from the variables it reads in its order.
Desktop xdg_open_desktop(const Environment& environment) {
  std::optional<Desktop> desktop;
  const std::string_view current = value_of(environment, "XDG_CURRENT_DESKTOP");
  if (current == "Cinnamon" || current == "X-Cinnamon") {
    desktop = Desktop::cinnamon;
  } else if (current == "ENLIGHTENMENT") {
    desktop = Desktop::enlightenment;
  } else if (current.starts_with("GNOME")) {  // GNOME, GNOME-Classic:GNOME, GNOME-Flashback:GNOME
    desktop = Desktop::gnome;
  } else if (current == "KDE") {
    desktop = Desktop::kde;
  } else if (current == "DEEPIN" || current == "Deepin" || current == "deepin") {
    desktop = Desktop::deepin;
  } else if (current == "LXDE") {
    desktop = Desktop::lxde;
  } else if (current == "LXQt") {
    desktop = Desktop::lxqt;
  } else if (current == "MATE") {
    desktop = Desktop::mate;
  } else if (current == "XFCE") {
    desktop = Desktop::xfce;
  } else if (current == "X-Generic") {
    desktop = Desktop::generic;
  }
  if (!desktop) {
    if (!value_of(environment, "KDE_FULL_SESSION").empty()) {
      desktop = Desktop::kde;
    } else if (!value_of(environment, "GNOME_DESKTOP_SESSION_ID").empty()) {
      desktop = Desktop::gnome;
    } else if (!value_of(environment, "MATE_DESKTOP_SESSION_ID").empty()) {
      desktop = Desktop::mate;
    } else if (value_of(environment, "DESKTOP").starts_with("Enlightenment")) {
      desktop = Desktop::enlightenment;
    } else if (!value_of(environment, "LXQT_SESSION_CONFIG").empty()) {
      desktop = Desktop::lxqt;
    }
  }
  if (!desktop) {
    const std::string_view session = value_of(environment, "DESKTOP_SESSION");
    if (session == "gnome") {
      desktop = Desktop::gnome;
    } else if (session == "LXDE" || session == "Lubuntu") {
      desktop = Desktop::lxde;
    } else if (session == "MATE") {
      desktop = Desktop::mate;
    } else if (session == "xfce" || session == "xfce4" || session == "Xfce Session") {
      desktop = Desktop::xfce;
    }
  }
  const std::string_view runtime = value_of(environment, "XDG_RUNTIME_DIR");
  struct stat info {};
  if (::stat((std::string(runtime) + "/flatpak-info").c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return Desktop::flatpak;
  }
  return desktop.value_or(Desktop::generic);
}

// ---- xdg-mime ----

constexpr std::size_t kMaxAnswer = 4096;

// Reaps `pid` when it has ended: its wait status, or none while it runs.
std::optional<siginfo_t> reap_if_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return info;  // not ours to wait for: nothing left to wait for
  }
  if (info.si_pid == 0) return std::nullopt;
  return info;
}

// "xdg-mime query default x-scheme-handler/<scheme>" run from `program`:
// true when it names a program, false when it ends cleanly naming none;
// none when it cannot start, fails, or has not ended within `bound`, when
// it is killed with its process group.
std::optional<bool> xdg_mime_names_a_program(const std::string& program, const std::string& scheme,
                                             const Environment& environment, std::chrono::milliseconds bound) {
  std::string type = "x-scheme-handler/" + scheme;
  std::vector<char*> argv = {const_cast<char*>("xdg-mime"), const_cast<char*>("query"), const_cast<char*>("default"),
                             type.data(), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd out_read(ends[0]);
  UniqueFd out_write(ends[1]);
  SpawnSetup setup;
  int rc = setup.init();
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) rc = setup.reset_signals(/*own_group=*/true);
  if (rc != 0) return std::nullopt;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()) != 0) {
    return std::nullopt;
  }
  out_write.reset();
  // Ours until it is reaped below: nothing else in the host reaps our children.
  const UniqueFd pidfd(pidfd_open(pid));

  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string answer;
  bool eof = false;
  std::optional<siginfo_t> end;
  while (!eof || !end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watched[2];
    nfds_t count = 0;
    if (!eof) watched[count++] = pollfd{out_read.get(), POLLIN, 0};
    if (pidfd) watched[count++] = pollfd{pidfd.get(), POLLIN, 0};
    // Without a pidfd, the end after the output's is looked for in short steps.
    const int wait_ms = pidfd || !eof ? static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)) : 10;
    if (::poll(watched, count, wait_ms) < 0 && errno != EINTR) break;
    if (!eof && watched[0].revents != 0) {
      char chunk[512];
      const ssize_t n = ::read(out_read.get(), chunk, sizeof chunk);
      if (n > 0 && answer.size() < kMaxAnswer) answer.append(chunk, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) eof = true;
    }
    if (!end) end = reap_if_ended(pid);
  }
  if (!end) {
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (!eof) {
    // It ended, but something it started still holds its output: the group goes too.
    ::kill(-pid, SIGKILL);
    return std::nullopt;
  }
  if (end->si_code != CLD_EXITED || end->si_status != 0) return std::nullopt;
  const std::string_view first = std::string_view(answer).substr(0, answer.find('\n'));
  return !trim_ascii(first).empty();
}

// ---- the lookup ----

struct Question {
  std::string scheme;  // lower case
  Environment environment;
  bool xdg_open_only = false;
  bool operator==(const Question&) const = default;
};

// One question and its answer, which every ask of it shares.
struct Pending {
  explicit Pending(Question q) : question(std::move(q)) {}
  const Question question;
  async::OneShot<Status> answered;
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Status> answer;

  // `awaited`: the awaiting forms may still be woken (their runtimes live).
  void finish(Status status, bool awaited) {
    {
      std::lock_guard lock(mutex);
      answer = status;
    }
    ready.notify_all();
    if (awaited) answered.set(std::move(status));
  }
};

// The questions in order, the first one being looked up; a thread runs while
// any is left.
struct Lookups {
  std::mutex mutex;
  std::deque<std::shared_ptr<Pending>> queue;
  bool running = false;
  bool closed = false;  // final exit: the runtimes that await answers are going
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> threads_started{0};
};

// Never destroyed: a lookup thread that never ends outlives every static.
Lookups& lookups() {
  static auto* state = new Lookups;
  return *state;
}

Status refusal(const std::string& scheme) {
  return fail(std::string(scheme == "mailto" ? kNoMailProgram : kNoSchemeProgram));
}

Status look_up(const Question& question) {
  switch (desktop_handler_source(question.environment, question.xdg_open_only)) {
    case HandlerSource::gio: {
      const glib::ObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(question.scheme.c_str()));
      return handler ? Status(Ok{}) : refusal(question.scheme);
    }
    case HandlerSource::xdg_mime: {
      const auto program = find_program(question.environment, "xdg-mime");
      if (!program) return Ok{};
      const auto named =
          xdg_mime_names_a_program(*program, question.scheme, question.environment, testing::opener_watch());
      return named && !*named ? refusal(question.scheme) : Status(Ok{});
    }
    case HandlerSource::none:
      break;
  }
  return Ok{};
}

void run_lookups() {
  async::set_thread_name("tarn-handlers");
  Lookups& state = lookups();
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) {
        state.running = false;
        return;
      }
      next = state.queue.front();
    }
    ++state.started;
    Status answer = look_up(next->question);
    // Answered under the lock, so that close_handler_lookups() returns only
    // once no answer is on its way to a runtime.
    std::lock_guard lock(state.mutex);
    state.queue.pop_front();
    next->finish(std::move(answer), !state.closed);
  }
}

// The pending question, joined when it is already asked; a lookup thread is
// started when none runs.
std::shared_ptr<Pending> enqueue(Question question) {
  Lookups& state = lookups();
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& asked : state.queue) {
      if (asked->question == question) return asked;
    }
    pending = std::make_shared<Pending>(std::move(question));
    state.queue.push_back(pending);
    if (state.running) return pending;
    state.running = true;
    try {
      std::thread(run_lookups).detach();
      ++state.threads_started;
      return pending;
    } catch (const std::system_error&) {
      state.running = false;
      state.queue.pop_back();
    }
  }
  pending->finish(Ok{}, true);  // no thread to ask on: the opener's watch decides
  return pending;
}

// The lower-case scheme of a link whose handler is asked for; none for web
// links and a text without a scheme.
std::optional<std::string> scheme_to_ask(std::string_view link) {
  const glib::StringPtr parsed(g_uri_parse_scheme(std::string(link).c_str()));
  if (!parsed) return std::nullopt;
  std::string scheme = ascii_lower(parsed.get());
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return scheme;
}

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<Status> await_answer(std::shared_ptr<Pending> pending, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto answered = pending->answered;
  const auto first = co_await (answered.async_wait(kTuple) || timer.async_wait(kTuple));
  if (first.index() == 0) {
    const auto& [ec, answer] = std::get<0>(first);
    if (!ec) co_return answer;
  }
  co_return Ok{};  // not answered in time: the opener's watch decides
}

}  // namespace

HandlerSource desktop_handler_source(const std::vector<std::string>& environment, bool xdg_open_only) {
  const bool gio = find_program(environment, "gio").has_value();
  if (!find_program(environment, "xdg-open")) {
    // The shell's opener tries "gio open" next; from an AppImage nothing else.
    return gio && !xdg_open_only ? HandlerSource::gio : HandlerSource::none;
  }
  switch (xdg_open_desktop(environment)) {
    case Desktop::gnome:
    case Desktop::cinnamon:
    case Desktop::mate:
      return gio ? HandlerSource::gio : HandlerSource::none;
    case Desktop::xfce:
      if (find_program(environment, "exo-open")) return HandlerSource::none;
      return gio ? HandlerSource::gio : HandlerSource::none;
    case Desktop::lxde:
    case Desktop::lxqt:
    case Desktop::generic:
      return find_program(environment, "xdg-mime") ? HandlerSource::xdg_mime : HandlerSource::none;
    case Desktop::kde:
    case Desktop::deepin:
    case Desktop::enlightenment:
    case Desktop::flatpak:
      break;
  }
  return HandlerSource::none;
}

asio::awaitable<Status> ask_desktop_handler(std::string link, std::vector<std::string> environment,
                                            bool xdg_open_only) {
  auto scheme = scheme_to_ask(link);
  if (!scheme) co_return Ok{};
  const auto bound = testing::opener_watch();
  auto pending = enqueue(Question{std::move(*scheme), std::move(environment), xdg_open_only});
  // The timer's cancellation must not race the wait it abandons.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = await_answer(std::move(pending), bound);
  co_return co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

Status ask_desktop_handler_waiting(std::string_view link, const std::vector<std::string>& environment,
                                   bool xdg_open_only) {
  auto scheme = scheme_to_ask(link);
  if (!scheme) return Ok{};
  const auto bound = testing::opener_watch();
  const auto pending = enqueue(Question{std::move(*scheme), environment, xdg_open_only});
  std::unique_lock lock(pending->mutex);
  if (!pending->ready.wait_for(lock, bound, [&] { return pending->answer.has_value(); })) return Ok{};
  return *pending->answer;
}

void close_handler_lookups() {
  Lookups& state = lookups();
  std::lock_guard lock(state.mutex);
  state.closed = true;
}

std::uint64_t testing::handler_lookups_started() { return lookups().started.load(); }
std::uint64_t testing::handler_lookup_threads_started() { return lookups().threads_started.load(); }

}  // namespace tarn::shell
