/*
 * Opens a Kite login attempt from the command's arguments and starts its watchdog.
 * recheck_kite_attempt is called after any step that waited: it fails on a cancelled attempt first
 * and only then asks the gate again.
 */
#include "commands/kite/kite_attempt.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/gate.hpp"

namespace tarn::app {

asio::awaitable<Result<KiteAttempt>> open_kite_attempt(CommandCall call) {
  auto expected = call.optional_arg<std::string>("expectedUserId");
  if (!expected) co_return fail(std::move(expected).error());
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) co_return fail(std::move(request_id).error());
  const shell::App& app = call.app();
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // The arguments are checked before anything is registered, so bad arguments leave no registry
  // entry and start no watchdog.
  auto registered = auth::register_broker_attempt(*request_id);
  if (!registered) co_return fail(std::move(registered).error());
  auth::spawn_broker_watchdog(session, registered->flag(), session->account_generation.load());
  co_return KiteAttempt{std::move(expected).value(), std::move(registered).value()};
}

asio::awaitable<Status> recheck_kite_attempt(shell::App app, auth::CancelFlag attempt) {
  if (Status live = auth::check_broker_attempt(attempt); !live) co_return std::move(live);
  auto regate = auth::await_core_access(app_services(app).account, app);
  // An empty result means the gate let the command through; a filled one is its refusal sentence.
  if (auto refused = co_await std::move(regate)) co_return fail(std::move(*refused));
  co_return Ok{};
}

}  // namespace tarn::app
