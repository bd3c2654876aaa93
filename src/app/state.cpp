/*
 * Builds the application state with every part in its initial state, finds it in the shell's
 * managed state, and releases its parts in a fixed order.
 */
#include "app/state.hpp"

namespace tarn::app {

// Without these resets, members would be destroyed in reverse declaration order; these resets
// release them in declaration order, channels first, and leave the others to normal destruction.
AppState::~AppState() {
  supervisor_channels.reset();
  supervisor.reset();
  updater.reset();
  session.reset();
  requests.reset();
  speech.reset();
}

std::shared_ptr<AppState> make_app_state(std::chrono::seconds handshake) {
  auto state = std::make_shared<AppState>();
  state->supervisor_channels =
      std::make_unique<Locked<core::SupervisorChannels>>("supervisor channels", core::SupervisorChannels::make());
  state->supervisor = std::make_shared<core::SupervisorShared>();
  core::SupervisorConfig config;
  // The handshake limit is the only setting changed from a default SupervisorConfig.
  config.handshake = handshake;
  state->supervisor_config = std::make_unique<Locked<core::SupervisorConfig>>("supervisor config", config);
  state->updater = std::make_unique<updates::UpdaterLock>("updater state");
  state->session = std::make_shared<auth::SessionContext>();
  state->requests = std::make_shared<core::CancelRegistry>();
  state->speech = std::make_unique<speech::SpeechState>();
  return state;
}

AppState& app_state(const shell::App& app) { return app.state<AppState>(); }

}  // namespace tarn::app
