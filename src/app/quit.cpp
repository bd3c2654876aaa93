#include "app/quit.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <future>

#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTarget = "app::quit";
constexpr std::string_view kMain = "main";

std::atomic<bool> g_quitting{false};

void warn_not_stopped(std::string_view why) {
  log::warn(kTarget, "quitting with the core not proved stopped: " + std::string(why));
}

// A core whose stop was not proved gets no parent-death signal and could
// outlive the host with its data directory: its group is killed as the
// host leaves. The recorded group is signalled under its lock, so an id the
// supervisor already gave up (and may have reaped) is never used.
void kill_unproved_core(const shell::App& app) {
  const auto state = app.try_state<AppState>();
  if (!state || !state->supervisor) return;
  if (core::kill_recorded_core_group(*state->supervisor)) {
    log::warn(kTarget, "quitting: killed the research core's process group");
  }
}

std::string millis(std::chrono::milliseconds budget) { return std::to_string(budget.count()) + " ms"; }

// The main thread waits here at the final exit. The stop runs on the shell
// runtime and needs nothing of the main thread; should it overrun its own
// budget, the wait ends anyway and the stop is left behind.
void wait_for_final_stop(const shell::App& app) {
  auto stopped = asio::co_spawn(async::shell_runtime().executor(),
                                stop_core_before_exit(app, kFinalExitStopBudget), asio::use_future);
  if (stopped.wait_for(kFinalExitStopBudget) != std::future_status::ready) {
    warn_not_stopped("the stop did not answer within " + millis(kFinalExitStopBudget));
    kill_unproved_core(app);
    return;
  }
  try {
    stopped.get();
  } catch (const std::exception& e) {
    warn_not_stopped(e.what());
  }
}

}  // namespace

bool quitting() { return g_quitting.load(); }

asio::awaitable<void> stop_core_before_exit(shell::App app, std::chrono::milliseconds budget) {
  const std::shared_ptr<core::CoreLink> link = app_services(app).core;
  Status stopped = Ok{};
  try {
    auto stop = link->stop_core(app, budget);
    stopped = co_await std::move(stop);
  } catch (const std::exception& e) {
    stopped = fail(std::string(e.what()));
  }
  if (!stopped) {
    warn_not_stopped(stopped.error());
    kill_unproved_core(app);
  }
}

namespace {

// Claims the one quit sequence of the process: true for the first way out
// only, so a second one taken while the sequence runs (a close of "main"
// after SIGTERM, say) starts nothing.
bool claim_quit() { return !g_quitting.exchange(true); }

asio::awaitable<void> run_quit_sequence(shell::App app, int status) {
  auto stop = stop_core_before_exit(app, kQuitStopBudget);
  co_await std::move(stop);
  app.exit(status);
}

}  // namespace

asio::awaitable<void> quit_gracefully(shell::App app, int status) {
  if (!claim_quit()) co_return;
  auto sequence = run_quit_sequence(std::move(app), status);
  co_await std::move(sequence);
}

void spawn_quit(const shell::App& app, int status) {
  if (!claim_quit()) return;
  async::spawn_detached(async::shell_runtime().executor(), run_quit_sequence(app, status), std::string(kTarget));
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind()) {
    case shell::RunEvent::Kind::exit_requested:
      if (event.status()) return;  // the sequence's own exit, or a restart
      event.hold_back();
      spawn_quit(app, 0);
      return;
    case shell::RunEvent::Kind::exit:
      // Nobody is left to read an account answer; its transfer must not hold
      // the clean-up that follows this event.
      auth::abandon_account_requests();
      if (claim_quit()) wait_for_final_stop(app);
      return;
  }
}

bool handle_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return false;
  if (event.label == kMain) {
    spawn_quit(app, 0);
  } else {
    app.hide(event.label);
  }
  return true;
}

asio::awaitable<Answer> quit_app(CommandCall call) {
  auto sequence = quit_gracefully(call.app(), 0);
  co_await std::move(sequence);
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
