// Rehydration as the commands start it: secrets::rehydrate_core with the
// ports this application handle manages (the supervisor's record of the
// AppState, the broker services and the core link of the Services).
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "secrets/rehydrate.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

secrets::RehydrationPorts rehydration_ports(const shell::App& app);

asio::awaitable<Status> rehydrate_core(shell::App app);
// With a drop list {scope: [names]} of credentials the core must forget.
asio::awaitable<Status> rehydrate_core(shell::App app, nlohmann::json drop);

}  // namespace tarn::app
