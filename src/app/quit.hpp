// The ways out of the program. Every one of them (the quit command, a close
// of "main", the first exit request without a status, the menus' quit items,
// the acceptance runner) runs one quit sequence: stop the research core
// within 12 s, warn when the stop is not proved, then ask the window shell to
// exit with the entry's status. The run-event handler keeps a last stop at
// the final exit for ends that skipped the sequence (a restart).
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "shell/shell.hpp"

namespace tarn::app {

inline constexpr std::chrono::milliseconds kQuitStopBudget{12'000};
inline constexpr std::chrono::milliseconds kFinalExitStopBudget{5'000};

// True once any way out has been taken; never false again.
bool quitting();

// Sets the flag, stops the core (kQuitStopBudget), then calls exit(status);
// when the flag was already set (a sequence runs, or ran), does nothing.
// Cannot fail: a failed stop only adds the warning.
asio::awaitable<void> quit_gracefully(shell::App app, int status);

// Asks the core link to stop the core within `budget`; on an error writes the
// warning "quitting with the core not proved stopped: {}" and, when a core
// group is still recorded, kills it and warns "quitting: killed the research
// core's process group". The final exit's wait does the same when its 5 s
// run out.
asio::awaitable<void> stop_core_before_exit(shell::App app, std::chrono::milliseconds budget);

// quit_gracefully as a detached task on the shell runtime (nothing when a
// sequence runs already). Any thread.
void spawn_quit(const shell::App& app, int status);

// Run events (main thread): an exit request with a status passes; one
// without is held back and, the first time, turned into a quit sequence. At
// the final exit with the flag still clear, the main thread waits for the
// core's stop, at most kFinalExitStopBudget.
void handle_run_event(shell::App& app, shell::RunEvent& event);

// Window events (main thread): every close is refused; closing "main" starts
// a quit sequence (the window stays until the end), any other window hides.
bool handle_window_event(shell::App& app, const shell::WindowEvent& event);

// The command: runs the quit sequence in its own body and answers null once
// the exit has been requested.
asio::awaitable<Answer> quit_app(CommandCall call);

}  // namespace tarn::app
