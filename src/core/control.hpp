// Starting and stopping the supervisor from the host's side: the start that
// spawns a supervisor when none runs, stop_core, which asks it to stop and
// waits up to the caller's budget until it has ended with its cleanup
// proved, and the renewal of the command channel after a proven stop.
//
// The start's decision and stop_core's request are taken under the
// "supervisor channels" lock, so a stop either comes before a start is
// decided (and the start still happens later only if asked again) or finds
// the new supervisor's task_alive set and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/runtime_trust.hpp"
#include "core/state.hpp"
#include "core/supervisor.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarn::core {

// The supervisor's part of the application state. The parts live for the
// whole process; this only points at them.
struct SupervisorPart {
  std::shared_ptr<SupervisorShared> shared;
  Locked<SupervisorChannels>& channels;  // "supervisor channels"
  Locked<SupervisorConfig>& config;
  std::atomic<bool>& running;  // supervisor_running
};

inline constexpr std::string_view kCleanupLocked = "Core cleanup could not be proved; restart is locked.";
// "core did not stop within {} ms (state: {})"
std::string stop_timed_out(std::chrono::milliseconds budget, std::string_view state);

// Sends one stop request when a supervisor was started (and not yet asked),
// then checks task_alive at once and every stop_poll (clamped to 10–200 ms)
// until it is false or the budget has passed. Answers success once the
// supervisor has ended with its cleanup proved, kCleanupLocked when the
// cleanup was not proved, or stop_timed_out (the supervisor goes on).
asio::awaitable<Status> stop_core(SupervisorPart part, std::chrono::milliseconds budget);

// A fresh command channel (closing the old one, which ends a supervisor
// still holding it) and supervisor_running cleared; nothing while restarts
// are locked.
void reset_supervisor_channel(SupervisorPart part);

// What a start hands the new supervisor besides the part.
struct SupervisorStart {
  asio::any_io_executor executor;  // the host runtime; the task gets a strand of it
  std::filesystem::path source_root;
  std::filesystem::path data_dir;
  RuntimeTrust trust;
  std::shared_ptr<CoreEventSink> sink;
};

// Starts a supervisor unless restarts are locked, one is running already
// (supervisor_running) or the channel's receiver was taken. A supervisor
// that ended by itself because a launch was refused for good ("failed", its
// task no longer alive, no stop asked since) does not count as running: its
// channel is renewed and a fresh one starts. One that ended
// "restart-exhausted" waits for a channel reset (the user's restart). True when one was spawned;
// it gets a fresh launch id and a copy of the config.
bool start_core_supervisor(SupervisorPart part, SupervisorStart start);

namespace testing {
// Runs inside start_core_supervisor after its decision, before the spawn.
// Only test targets call this.
void set_before_supervisor_spawn(std::function<void()> hook);
}  // namespace testing

}  // namespace tarn::core
