/*
 * Disconnects one broker connection and provides the two core helpers that the login command also
 * uses. broker_disconnect holds the session's account_operation lock, gets the core endpoint and
 * looks up the connection's broker id. It then takes one of two paths. The broker picked out by
 * is_zerodha_broker has its sessions retired. Any other broker is disconnected in the core and
 * then has its vault entry removed. Either success answers disconnected() with the matching
 * remote_revocation.
 */
#include "commands/brokers/broker_disconnect.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/zerodha_retirement.hpp"
#include "secrets/store.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTarget = "app::broker_disconnect";

// portfolio_retained is always true. remote_revocation is "revoked" after retirement and
// "use_broker_portal" on the other path.
nlohmann::json disconnected(std::string_view remote_revocation) {
  return nlohmann::json{{"ok", true}, {"portfolio_retained", true}, {"remote_revocation", remote_revocation}};
}

// Any other broker: the entry must be nameable before the core is asked, and
// stays when the core refuses.
asio::awaitable<Answer> disconnect_other_broker(core::CoreLink& core, core::CoreEndpoint endpoint,
                                                std::string connection_id) {
  // The vault entry is opened first, so a connection whose entry cannot be named fails before the
  // core is changed.
  auto entry = auth::open_broker_vault_entry(connection_id);
  if (!entry) co_return fail(std::move(entry).error());
  auto disconnect = disconnect_broker_connection(core, std::move(endpoint), std::move(connection_id));
  if (Status dropped = co_await std::move(disconnect); !dropped) co_return fail(std::move(dropped).error());
  // no_entry counts as success because there is nothing left to remove.
  if (auto removed = entry->remove(); !removed && removed.error().kind() != secrets::StoreErrorKind::no_entry) {
    log::warn(kTarget, "a broker session entry could not be removed after its disconnect");
    co_return fail(std::string(kSessionEntryKept));
  }
  co_return disconnected("use_broker_portal");
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> find_connection_broker(core::CoreLink& core,
                                                                           core::CoreEndpoint endpoint,
                                                                           std::string connection_id) {
  auto call = core.call_core_operation(std::move(endpoint), "brokers.connections", std::nullopt, std::nullopt, true);
  auto answered = co_await std::move(call);
  // A failed call gives kConnectionUnreadable. A malformed body, or one without a "connections"
  // array, gives an empty optional, which callers report as unavailable.
  if (!answered) co_return fail(std::string(kConnectionUnreadable));
  const nlohmann::json answer = json::parse_or_null(answered->body_json);
  if (!answer.is_object()) co_return std::optional<std::string>();
  const auto connections = answer.find("connections");
  if (connections == answer.end() || !connections->is_array()) co_return std::optional<std::string>();
  for (const nlohmann::json& element : *connections) {
    if (!element.is_object()) continue;
    const auto id = element.find("connection_id");
    // Ids are matched by exact string comparison, and non-object elements are skipped.
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != connection_id) continue;
    // Only the first match counts, with or without a usable broker id.
    const auto broker = element.find("broker_id");
    // The first matching element decides: without a string broker_id the answer is empty, and
    // later matches are not looked at.
    if (broker == element.end() || !broker->is_string()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(broker->get<std::string>());
  }
  co_return std::optional<std::string>();
}

asio::awaitable<Status> disconnect_broker_connection(core::CoreLink& core, core::CoreEndpoint endpoint,
                                                     std::string connection_id) {
  auto call = core.call_core_operation(std::move(endpoint), "brokers.disconnect", std::nullopt,
                                       nlohmann::json{{"connection_id", std::move(connection_id)}}.dump(), true);
  auto answered = co_await std::move(call);
  if (!answered) co_return fail(std::string(kCoreDisconnectFailed));
  const nlohmann::json answer = json::parse_or_null(answered->body_json);
  const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
  // Success needs an object whose "ok" equals true. A missing "ok" or any other value gives
  // kAccountNotDisconnected.
  if (!answer.is_object() || ok == answer.end() || *ok != true) co_return fail(std::string(kAccountNotDisconnected));
  co_return Ok{};
}

asio::awaitable<Answer> broker_disconnect(CommandCall call) {
  auto connection_id = call.arg<std::string>("connectionId");
  if (!connection_id) co_return fail(std::move(connection_id).error());
  const shell::App app = call.app();
  const Services& services = app_services(app);
  AppState& state = app_state(app);
  const std::shared_ptr<auth::SessionContext> session = state.session;
  // The guard is held until the command finishes, which serialises it with other holders of
  // account_operation.
  auto guard = co_await session->account_operation.lock();

  auto require = services.core->require_core_endpoint(app);
  auto endpoint = co_await std::move(require);
  if (!endpoint) co_return fail(std::move(endpoint).error());
  // connection_id is copied here because the other-broker path still needs it and moves it later.
  auto find = find_connection_broker(*services.core, *endpoint, *connection_id);
  auto broker = co_await std::move(find);
  if (!broker) co_return fail(std::move(broker).error());
  if (!*broker) co_return fail(std::string(kConnectionUnavailable));

  // Decided on the broker id returned by the lookup, not on the connection id.
  if (auth::is_zerodha_broker(**broker)) {
    auto retire = auth::retire_zerodha_sessions(auth::ZerodhaRetirementContext{services.core, state.supervisor});
    if (Status retired = co_await std::move(retire); !retired) co_return fail(std::move(retired).error());
    co_return disconnected("revoked");
  }
  // Any other broker ends with disconnect_other_broker's answer.
  auto other = disconnect_other_broker(*services.core, std::move(*endpoint), std::move(*connection_id));
  co_return co_await std::move(other);
}

}  // namespace tarn::app
