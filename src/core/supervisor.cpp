#include "core/supervisor.hpp"

#include <sys/types.h>

#include <optional>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "core/handshake.hpp"
#include "core/loopback.hpp"
#include "core/process.hpp"
#include "core/stderr.hpp"
#include "url/url.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::core {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "core::supervisor";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr unsigned kMaxFailedLaunches = 3;
constexpr unsigned kMaxShortRuns = 3;
constexpr std::size_t kDetailChars = 300;
constexpr auto kShutdownDeadline = 4s;
constexpr std::uint64_t kShutdownAnswerLimit = 65'536;

// ---- the record ----

// Everything the task's steps share.
struct Task {
  SupervisorRun run;
  SupervisorChannel::Receiver receiver;
  asio::any_io_executor executor;  // the task's strand
  // The channel has yielded a stop request or turned out closed. Kept here,
  // not in a wait's result, because a wait that loses its race may still
  // have taken the request.
  bool stop_taken = false;

  SupervisorShared& shared() { return *run.shared; }
  CoreEventSink& sink() { return *run.sink; }
};

void set_core_state(Task& task, const std::string& state) {
  {
    auto status = task.shared().status.lock();
    status->state = state;
    if (state == "starting" || state == "ready") status->launch_error.reset();
    if (state == "ready") status->attempts = 0;
  }
  task.shared().status_changed.notify_all();
  task.sink().status(state);
}

void set_core_launch_error(Task& task, const std::string& text) {
  task.shared().status.lock()->launch_error = text;
  task.sink().crashed(text);
}

void give_up(Task& task, const std::string& detail) {
  set_core_launch_error(task, detail);
  set_core_state(task, "restart-exhausted");
  task.sink().emit("core://restart-exhausted", nlohmann::json{{"detail", detail}});
}

void report_restart_exhausted(Task& task, const std::string& detail) {
  task.shared().restart_locked.store(true);
  give_up(task, detail);
}

std::string sync_stderr_tail(Task& task) {
  const std::shared_ptr<StderrRing> ring = task.shared().stderr_ring.snapshot();
  std::string tail = ring ? ring->text() : std::string();
  task.shared().status.lock()->stderr_tail = tail;
  return tail;
}

void record_core_group(Task& task, std::uint32_t pid) { *task.shared().core_group.lock() = pid; }
void forget_core_group(Task& task) { task.shared().core_group.lock()->reset(); }

// ---- one launched core ----

struct LiveCore {
  std::optional<CoreChild> child;
  std::optional<StderrPump> pump;
  std::uint32_t pid = 0;
};

// The tree cleanup: both halves always run; the kill's error comes first.
// The recorded group is forgotten before anything is killed or reaped.
asio::awaitable<Status> clean_up_tree(Task& task, LiveCore& core) {
  forget_core_group(task);
  auto kill = kill_core_process_group(core.pid, *core.child);
  Status killed = co_await std::move(kill);
  Status closed = Ok{};
  if (core.pump) {
    auto close = close_core_stderr(std::move(*core.pump));
    core.pump.reset();
    closed = co_await std::move(close);
  }
  if (!killed) co_return killed;
  co_return closed;
}

// Optional only because the awaitable operators need a default value.
asio::awaitable<std::optional<Result<ChildExit>>> exit_of(CoreChild& child) { co_return co_await child.wait_exit(); }

// ---- a launch attempt ----

LaunchError fatal(std::string message) { return LaunchError{std::move(message), true}; }
LaunchError retryable(std::string message) { return LaunchError{std::move(message), false}; }

// Folders the host makes for its data are its user's alone: 0700 whatever
// the mask, the missing parents too.
Result<void, LaunchError> prepare_data_dir(const fs::path& data_dir) {
  if (auto made = make_own_folders(data_dir); !made) {
    return Failure{fatal(std::string(kDataDirFailed) + made.error().message())};
  }
  std::error_code ec;
  fs::permissions(data_dir, fs::perms::owner_all, ec);  // a failure here changes nothing
  const fs::path run = data_dir / "run";
  if (auto made = make_own_folders(run); !made) {
    return Failure{fatal(std::string(kSocketDirFailed) + made.error().message())};
  }
  fs::permissions(run, fs::perms::owner_all, ec);
  if (ec) return Failure{fatal(std::string(kSocketDirUnprotected) + ec.message())};
  return Ok{};
}

asio::awaitable<Result<RuntimeCommand, LaunchError>> check_runtime(const SupervisorRun& run) {
  auto check = [root = run.source_root, launch_id = run.launch_id, trust = run.trust] {
    return resolve_research_runtime(root, launch_id, trust);
  };
  auto checked = co_await async::run_blocking(std::move(check));
  if (!checked) co_return Failure{fatal(std::string(kRuntimeCheckLost))};
  co_return std::move(checked).value();
}

// A cleanup after a launch that went wrong: an unproved end locks restarts
// and is the attempt's fatal outcome; otherwise `otherwise` stands.
asio::awaitable<LaunchError> clean_up_failed_launch(Task& task, LiveCore& core, LaunchError otherwise) {
  const Status cleaned = co_await clean_up_tree(task, core);
  if (!cleaned) {
    task.shared().restart_locked.store(true);
    co_return fatal(cleaned.error());
  }
  co_return otherwise;
}

asio::awaitable<Result<LiveCore, LaunchError>> launch_core(Task& task) {
  const SupervisorRun& run = task.run;
  if (auto prepared = prepare_data_dir(run.data_dir); !prepared) co_return Failure{std::move(prepared).error()};

  auto command = co_await check_runtime(run);
  if (!command) co_return Failure{std::move(command).error()};

  auto spawned = spawn_core_process(command->program, command->args, run.source_root, run.data_dir);
  if (!spawned) co_return Failure{retryable(std::move(spawned).error())};
  LiveCore core;
  core.child.emplace(std::move(spawned).value());
  core.pid = core.child->pid();
  record_core_group(task, core.pid);

  const auto identity = read_process_identity(core.pid);
  if (!identity) {
    forget_core_group(task);
    auto kill = kill_core_process_group(core.pid, *core.child);
    if (!(co_await std::move(kill))) task.shared().restart_locked.store(true);
    co_return Failure{fatal(std::string(kIdentityLost))};
  }

  UniqueFd out = core.child->take_stdout();
  UniqueFd err = core.child->take_stderr();
  if (!out || !err) {
    auto cleanup = clean_up_failed_launch(task, core, retryable(out ? "no stderr" : "no stdout"));
    co_return Failure{co_await std::move(cleanup)};
  }

  auto ring = std::make_shared<StderrRing>();
  *task.shared().stderr_ring.lock() = ring;
  core.pump.emplace(pump_core_stderr(task.executor, std::move(err), ring));

  auto handshake = co_await read_core_handshake(out, run.config.handshake);
  if (!handshake) {
    auto cleanup = clean_up_failed_launch(task, core, retryable(handshake_incomplete(run.config.handshake)));
    LaunchError failed = co_await std::move(cleanup);
    if (!failed.fatal) sync_stderr_tail(task);
    co_return Failure{std::move(failed)};
  }

  drain_core_stdout(task.executor, std::move(out));
  sync_stderr_tail(task);
  *task.shared().live.lock() = make_core_endpoint(std::move(handshake).value(), run.launch_id, *identity);
  set_core_state(task, "ready");
  task.sink().emit("core://ready", nlohmann::json::object());
  co_return std::move(core);
}

// ---- stopping ----

std::optional<url::Url> shutdown_address(const CoreEndpoint& endpoint) {
  auto parsed = url::Url::parse("http://127.0.0.1:" + format_int(endpoint.port) + "/shutdown");
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The core is asked to shut down, given its grace, and then its tree is
// cleaned up whatever it did.
asio::awaitable<void> stop_running_core(Task& task, LiveCore& core) {
  std::optional<CoreEndpoint> endpoint = std::exchange(*task.shared().live.lock(), std::nullopt);
  if (endpoint) {
    if (auto address = shutdown_address(*endpoint)) {
      auto request = send_trusted_core_request(*endpoint, "POST", std::move(*address), std::nullopt,
                                               kShutdownDeadline, kShutdownAnswerLimit);
      (void)co_await std::move(request);  // the cleanup decides, not the answer
    }
  }
  asio::steady_timer grace(task.executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(task.run.config.shutdown_grace_seconds)));
  (void)co_await (exit_of(*core.child) || grace.async_wait(kTuple));

  const Status cleaned = co_await clean_up_tree(task, core);
  if (!cleaned) {
    report_restart_exhausted(task, cleaned.error());
    co_return;
  }
  task.sink().report(sync_stderr_tail(task));
  set_core_state(task, "stopped");
}

// ---- the channel ----

// Completes when the channel yields: a stop request, or its close. Raced
// against the core's exit or a timer, this wait is cancelled when the other
// side wins, yet a request that a sender handed over just before may still
// arrive here after that; it is noted all the same.
asio::awaitable<void> channel_yields(Task& task) {
  const auto [ec, request] = co_await task.receiver.async_receive(kTuple);
  if (!ec) task.stop_taken = true;  // a request, or none for a closed channel
}

// A stop request taken by an earlier wait, waiting in the channel, or a
// closed channel: the supervisor must end rather than launch again.
bool stop_pending(Task& task) {
  if (!task.stop_taken && (task.receiver.try_receive() || task.receiver.closed())) task.stop_taken = true;
  return task.stop_taken;
}

// ---- the task ----

// Waits `delay` unless the channel yields first; true when a stop is
// pending once the wait is over, whichever side ended it.
asio::awaitable<bool> wait_or_stop(Task& task, std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(task.executor, delay);
  co_await (timer.async_wait(kTuple) || channel_yields(task));
  co_return stop_pending(task);
}

// One start: launches until a core is ready (answered) or the task must end
// (none).
asio::awaitable<std::optional<LiveCore>> start_core(Task& task) {
  set_core_state(task, "starting");
  task.sink().emit("core://starting", nlohmann::json::object());
  for (unsigned failed = 1;; ++failed) {
    auto launched = co_await launch_core(task);
    if (launched) co_return std::move(launched).value();
    LaunchError error = std::move(launched).error();
    if (error.fatal) {
      log::error(kLogTarget, "core launch failed fatally: " + error.message);
      set_core_launch_error(task, error.message);
      set_core_state(task, task.shared().restart_locked.load() ? "restart-exhausted" : "failed");
      co_return std::nullopt;
    }
    log::error(kLogTarget, "core start failed (attempt " + format_int(failed) + "): " + error.message);
    task.shared().status.lock()->attempts = failed;
    set_core_launch_error(task, error.message);
    if (failed == kMaxFailedLaunches) {
      const std::string tail = task.shared().status.lock()->stderr_tail;
      give_up(task, last_stderr_line(tail).value_or(std::string(kRelaunchFailed)));
      co_return std::nullopt;
    }
    if (co_await wait_or_stop(task, failed * task.run.config.retry_base)) co_return std::nullopt;
  }
}

asio::awaitable<void> supervise(Task& task) {
  unsigned short_runs = 0;
  for (;;) {
    std::optional<LiveCore> core = co_await start_core(task);
    if (!core) co_return;
    const auto ready_at = std::chrono::steady_clock::now();

    auto first = co_await (exit_of(*core->child) || channel_yields(task));
    if (first.index() == 1) {
      // A stop request, or a closed channel (its sender was replaced): in
      // both cases this supervisor is done. Starting again on a closed
      // channel would meet "closed" at once, forever.
      co_await stop_running_core(task, *core);
      co_return;
    }

    const auto& exited = *std::get<0>(first);
    log::error(kLogTarget,
               "core exited unexpectedly: " + (exited ? exited->describe() : "wait failed: " + exited.error()));
    task.shared().live.lock()->reset();
    const Status cleaned = co_await clean_up_tree(task, *core);
    if (!cleaned) {
      report_restart_exhausted(task, cleaned.error());
      co_return;
    }
    task.sink().report(sync_stderr_tail(task));
    // A stop that came with the exit, or while the tree was cleaned up,
    // wins over the relaunch: sign-out and updates count on no core
    // following it. The core has ended already, so there is nothing to ask.
    if (stop_pending(task)) {
      set_core_state(task, "stopped");
      co_return;
    }
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ready_at);
    if (ran < task.run.config.short_run) {
      if (++short_runs == kMaxShortRuns) {
        give_up(task, std::string(kShortRunsExhausted));
        co_return;
      }
    } else {
      short_runs = 0;
    }
    task.sink().emit("core://crashed", nlohmann::json::object());
  }
}

}  // namespace

std::string handshake_incomplete(std::chrono::seconds limit) {
  return "Core started but did not complete its handshake within " + format_int(limit.count()) + "s.";
}

std::optional<std::string> last_stderr_line(std::string_view stderr_tail) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= stderr_tail.size()) {
    std::size_t end = stderr_tail.find('\n', start);
    if (end == std::string_view::npos) end = stderr_tail.size();
    std::string_view line = stderr_tail.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) last = line;
    start = end + 1;
  }
  if (!last) return std::nullopt;
  // Characters, not bytes: the tail is valid UTF-8 (the ring's text form).
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kDetailChars && pos < last->size(); ++chars) {
    if (!next_code_point(*last, pos)) break;
  }
  return std::string(last->substr(0, pos));
}

asio::awaitable<void> run_core_supervisor(SupervisorRun run, SupervisorChannel::Receiver receiver) {
  const std::shared_ptr<SupervisorShared> shared = run.shared;
  shared->task_alive.store(true);
  {
    // Not inside the aggregate: g++ 12 destroys such a temporary twice.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Task task{std::move(run), std::move(receiver), executor};
    try {
      co_await supervise(task);
    } catch (const std::exception& e) {
      log::error(kLogTarget, std::string("the core supervisor failed: ") + e.what());
      shared->core_group.lock()->reset();
    }
  }  // the receiver goes with the task
  shared->task_alive.store(false);
  shared->status_changed.notify_all();
}

}  // namespace tarn::core
