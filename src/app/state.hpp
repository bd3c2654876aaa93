// The application state: one per process, created by the setup hook and kept
// in the window shell's managed state. Its parts belong to the core link, the
// updater, the account subsystem and the voice modules; this only holds them
// together. Commands and tasks reach it through app_state().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "auth/session.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"
#include "speech/state.hpp"
#include "updates/state.hpp"
#include "util/locked.hpp"

namespace tarn::app {

struct AppState {
  std::unique_ptr<Locked<core::SupervisorChannels>> supervisor_channels;  // "supervisor channels"
  std::shared_ptr<core::SupervisorShared> supervisor;
  std::unique_ptr<Locked<core::SupervisorConfig>> supervisor_config;
  std::atomic<bool> supervisor_running{false};
  std::unique_ptr<updates::UpdaterLock> updater;  // "updater state"
  std::shared_ptr<auth::SessionContext> session;
  std::shared_ptr<core::CancelRegistry> requests;  // "cancel registry"
  std::unique_ptr<speech::SpeechState> speech;
  // Keeps "update://state" events in revision order.
  updates::PublishOrder update_order;

  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Releases the parts in the order above: channels, supervisor record,
  // update state, session context, cancel registry, speech state.
  ~AppState();
};

// Every part in its initial state; `handshake` is the supervisor's handshake
// limit from the embedded timing contract.
std::shared_ptr<AppState> make_app_state(std::chrono::seconds handshake);

// The managed state. Before the setup hook has placed it the process stops
// with "state() called before manage() for tarn::app::AppState".
AppState& app_state(const shell::App& app);

}  // namespace tarn::app
