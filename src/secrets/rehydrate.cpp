/*
 * Both rehydrate_core overloads hand the work to push_fresh_payload and await it; they differ only
 * in whether a drop list comes along. The steps run in a fixed order: endpoint lookup, payload
 * build, merge of the drop list, push, audit, and then the event.
 */
#include "secrets/rehydrate.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "secrets/audit.hpp"
#include "secrets/payload.hpp"

namespace tarn::secrets {
namespace {

asio::awaitable<Status> push_fresh_payload(shell::App app, RehydrationPorts ports, std::optional<nlohmann::json> drop) {
  auto endpoint = core::read_core_endpoint(*ports.supervisor);
  // A missing endpoint means no core is running, so the function returns before anything is built.
  if (!endpoint) co_return Ok{};

  const std::shared_ptr<BrokerRetirementPort> brokers = std::move(ports.brokers);
  const std::shared_ptr<core::CoreLink> link = std::move(ports.core);

  auto payload = build_credential_payload(*brokers);
  if (!payload) {
    // The error is formatted once, and the same text is both audited and answered.
    std::string shown = format_vault_error(payload.error());
    record_audit_event("rehydrate_build_failed", shown);
    co_return fail(std::move(shown));
  }
  // The merge comes after the build, so the payload's own drop entries survive and the caller's
  // names are added without repeats.
  if (drop) merge_drop_list(*payload, *drop);

  // dump() with no indent sends the compact serialisation.
  auto push = link->push_core_config(std::move(*endpoint), payload->dump());
  const Status pushed = co_await std::move(push);
  if (!pushed) {
    record_audit_event("rehydrate_failed", pushed.error());
    co_return fail(std::string(kCoreRejectedCredentials) + pushed.error());
  }

  record_audit_event("rehydrated", "");
  try {
    app.emit(kCredentialsChangedEvent, nlohmann::json::object());
  } catch (const std::exception&) {
    // The core has the credentials; the notice to the pages is a courtesy
    // whose loss changes nothing the caller answers.
  }
  co_return Ok{};
}

}  // namespace

asio::awaitable<Status> rehydrate_core(shell::App app, RehydrationPorts ports) {
  auto run = push_fresh_payload(std::move(app), std::move(ports), std::nullopt);
  co_return co_await std::move(run);
}

asio::awaitable<Status> rehydrate_core(shell::App app, RehydrationPorts ports, nlohmann::json drop) {
  auto run = push_fresh_payload(std::move(app), std::move(ports), std::move(drop));
  co_return co_await std::move(run);
}

}  // namespace tarn::secrets
