#include "core/control.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "core/endpoint.hpp"
#include "util/numbers.hpp"

namespace tarn::core {

namespace {

constexpr std::chrono::milliseconds kFastestPoll{10};
constexpr std::chrono::milliseconds kSlowestPoll{200};

std::mutex g_hook_mutex;
std::function<void()> g_before_spawn;

void run_before_spawn_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_before_spawn;
  }
  if (hook) hook();
}

// The last supervisor ended on its own because a launch was refused for
// good (say the runtime's folder others could write): its state stayed
// "failed". One that spent its relaunches ("restart-exhausted") is not
// renewed here; only the user's explicit restart (a channel reset) starts
// another.
bool refused_for_good(SupervisorShared& shared) { return read_core_status(shared).state == "failed"; }

}  // namespace

std::string stop_timed_out(std::chrono::milliseconds budget, std::string_view state) {
  return "core did not stop within " + format_int(budget.count()) + " ms (state: " + std::string(state) + ")";
}

asio::awaitable<Status> stop_core(SupervisorPart part, std::chrono::milliseconds budget) {
  {
    auto channels = part.channels.lock();
    part.shared->stop_asked.store(true);
    // A send to a receiver that is gone is dropped; that supervisor ended.
    if (part.running.exchange(false)) (void)channels->sender.send(SupervisorCommand::stop);
  }
  const auto interval = std::clamp(part.config.lock()->stop_poll, kFastestPoll, kSlowestPoll);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (part.shared->task_alive.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail(stop_timed_out(budget, read_core_status(*part.shared).state));
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (part.shared->restart_locked.load()) co_return fail(std::string(kCleanupLocked));
  co_return Ok{};
}

void reset_supervisor_channel(SupervisorPart part) {
  if (part.shared->restart_locked.load()) return;
  {
    auto channels = part.channels.lock();
    *channels = SupervisorChannels::make();
    part.shared->stop_asked.store(false);
    part.running.store(false);
  }
}

bool start_core_supervisor(SupervisorPart part, SupervisorStart start) {
  if (part.shared->restart_locked.load()) return false;
  std::optional<SupervisorChannel::Receiver> receiver;
  {
    auto channels = part.channels.lock();
    if (part.running.exchange(true)) {
      // A supervisor whose launch was refused for good is none: asked again
      // (the user's Retry after a mend), a fresh one starts on a fresh
      // channel. One still alive, one that was asked to stop since (the quit
      // sequence's stop, no reset after it) or one that spent its relaunches
      // is left alone.
      if (part.shared->task_alive.load() || part.shared->stop_asked.load() || !refused_for_good(*part.shared)) {
        return false;
      }
      *channels = SupervisorChannels::make();
    }
    if (!channels->receiver) return false;  // supervisor_running stays set
    receiver = std::move(channels->receiver);
    channels->receiver.reset();
    part.shared->task_alive.store(true);
    part.shared->stop_asked.store(false);
  }
  run_before_spawn_hook();
  SupervisorRun run{
      .source_root = std::move(start.source_root),
      .data_dir = std::move(start.data_dir),
      .launch_id = new_launch_id(),
      .config = part.config.snapshot(),
      .trust = std::move(start.trust),
      .sink = std::move(start.sink),
      .shared = part.shared,
  };
  async::spawn_detached(asio::make_strand(start.executor), run_core_supervisor(std::move(run), std::move(*receiver)),
                        "core::supervisor");
  return true;
}

namespace testing {
void set_before_supervisor_spawn(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_spawn = std::move(hook);
}
}  // namespace testing

}  // namespace tarn::core
