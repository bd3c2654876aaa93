/*
 * Connects the updates library to the application: the build's settings, the application state's
 * updater record, the event to web views and the three command bodies. host_updater_config reads
 * the managed context on every call. emit_update_state passes each state through update_order,
 * which sends the newest revision. Every command answers with the state's written text through
 * resolve_json_text, so the fields keep their declared order.
 */
#include "app/update_commands.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "app/build_config.hpp"
#include "app/context.hpp"
#include "app/services.hpp"
#include "app/state.hpp"

namespace tarn::app {

namespace {

// Dereferences the application state's updater pointer without a check; the record must exist.
updates::UpdaterLock& updater(const shell::App& app) { return *app_state(app).updater; }

// The record keeps its declared member order, which a JSON value would sort:
// the body answers the text itself, and the dispatcher's later answer of the
// same call is ignored.
Answer answer_state(CommandCall& call, const updates::UpdateState& state) {
  call.invocation().resolve_json_text(updates::write_update_state(state));
  return nlohmann::json(nullptr);
}

}  // namespace

updates::UpdaterConfig host_updater_config(const shell::App& app) {
  const Context& context = *app.state<ManagedContext>().context;
  updates::UpdaterConfig config;
  // Only the first configured endpoint is used; none gives an empty endpoint.
  config.endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front();
  config.pubkey = context.updater.pubkey;
  config.package_format = std::string(build_config::kPackageFormat);
  config.installed_version = context.version_text;
  config.installed_build = build_number(build_config::kBuildNumber);
  return config;
}

void emit_update_state(const shell::App& app, const updates::UpdateState& state) {
  // The state is written and then parsed back, so the event carries the same member order as the
  // command answers; a throw from parsing or emitting is swallowed.
  app_state(app).update_order.send(state, [&app](const updates::UpdateState& newest) {
    try {
      app.emit(updates::kUpdateStateEvent, nlohmann::json::parse(updates::write_update_state(newest)));
    } catch (const std::exception&) {
      // Nobody waits for the event; the next state carries the change again.
    }
  });
}

asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App app, bool user_initiated) {
  // A new Updater per check, with emit_update_state as its progress callback; the callback
  // captures the App by value.
  const updates::Updater checker(host_updater_config(app), updater(app),
                                 [app](const updates::UpdateState& state) { emit_update_state(app, state); });
  auto check = checker.check(user_initiated);
  co_return co_await std::move(check);
}

Answer update_status(CommandCall& call) {
  const updates::UpdaterConfig config = host_updater_config(call.app());
  // The installed version is recorded before the snapshot, so the answered state reflects this
  // build.
  updates::record_installed_version(updater(call.app()), config.installed_version, config.installed_build);
  return answer_state(call, updates::snapshot_update_state(updater(call.app())));
}

Answer update_cancel(CommandCall& call) {
  auto offer_id = call.arg<std::string>("offerId");
  if (!offer_id) return fail(std::move(offer_id).error());
  auto cancelled = updates::cancel_update(updater(call.app()), *offer_id);
  if (!cancelled) return fail(std::move(cancelled).error());
  // The event goes out before the answer, so every web view sees the cancelled state, not just the
  // caller.
  emit_update_state(call.app(), *cancelled);
  return answer_state(call, *cancelled);
}

asio::awaitable<Answer> update_check(CommandCall call) {
  auto user_initiated = call.optional_arg<bool>("userInitiated");
  if (!user_initiated) co_return fail(std::move(user_initiated).error());
  const std::shared_ptr<updates::SupportServices> support = app_services(call.app()).support;
  // The check goes through the support service, so that service can be swapped out; a missing
  // userInitiated counts as false.
  auto check = support->check_for_update(call.app(), user_initiated->value_or(false));
  auto state = co_await std::move(check);
  if (!state) co_return fail(std::move(state).error());
  co_return answer_state(call, *state);
}

}  // namespace tarn::app
