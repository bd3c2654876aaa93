// Rehydration: after a credential change, the running research core receives
// a fresh credential payload, so that it never works with credentials the
// user has removed, paused or replaced.
//
// Runs on the caller's task and blocks its worker while it reads the vault.
// With no core running it does nothing at all (nothing built, audited or
// emitted). Otherwise it builds the payload (a failure is audited as
// "rehydrate_build_failed" and answered with its shown text), adds the
// caller's drop list, pushes the document through the core link's
// push_core_config (a refusal is audited as "rehydrate_failed" with the
// push's text and answered as kCoreRejectedCredentials + that text) and, once
// the core took it, audits "rehydrated" and emits "secrets://changed" {}.
// A failure never undoes the caller's vault change. Two rehydrations may
// overlap; each pushes a complete payload and nothing orders their pushes.
//
// What it reaches besides the vault comes as ports: the supervisor's record
// (whether a core runs), the broker side and the core link. The application
// handle only emits the event.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/link.hpp"
#include "core/state.hpp"
#include "secrets/broker_retirement.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kCoreRejectedCredentials = "the running core rejected the new credentials: ";
inline constexpr std::string_view kCredentialsChangedEvent = "secrets://changed";

struct RehydrationPorts {
  std::shared_ptr<core::SupervisorShared> supervisor;
  std::shared_ptr<BrokerRetirementPort> brokers;
  std::shared_ptr<core::CoreLink> core;
};

asio::awaitable<Status> rehydrate_core(shell::App app, RehydrationPorts ports);
// With a drop list {scope: [names]} of credentials the core must forget.
asio::awaitable<Status> rehydrate_core(shell::App app, RehydrationPorts ports, nlohmann::json drop);

}  // namespace tarn::secrets
