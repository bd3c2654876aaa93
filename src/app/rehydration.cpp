/*
 * Builds the rehydration ports from this application's managed state and services, then hands them
 * with the app to secrets::rehydrate_core, with or without a drop list.
 */
#include "app/rehydration.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"

namespace tarn::app {

secrets::RehydrationPorts rehydration_ports(const shell::App& app) {
  const Services& services = app_services(app);
  return secrets::RehydrationPorts{app_state(app).supervisor, services.brokers, services.core};
}

asio::awaitable<Status> rehydrate_core(shell::App app) {
  // The ports are read from app here, before app itself is moved into the call on the next line.
  secrets::RehydrationPorts ports = rehydration_ports(app);
  auto run = secrets::rehydrate_core(std::move(app), std::move(ports));
  co_return co_await std::move(run);
}

asio::awaitable<Status> rehydrate_core(shell::App app, nlohmann::json drop) {
  secrets::RehydrationPorts ports = rehydration_ports(app);
  auto run = secrets::rehydrate_core(std::move(app), std::move(ports), std::move(drop));
  co_return co_await std::move(run);
}

}  // namespace tarn::app
