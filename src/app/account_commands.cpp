/*
 * Implements the account command bodies. Each one reads its arguments from the CommandCall and
 * reaches the account or sign-in code through the managed Services or the shared session context.
 * It answers either a failure text or JSON. auth_state and account_password resolve the invocation
 * with raw JSON text and then return null. sign_in_scope bundles what the sign-in code needs and
 * is shared with oauth_cancel and the Apple commands.
 */
#include "app/account_commands.hpp"

#include "app/events.hpp"
#include "app/links.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "auth/gate.hpp"
#include "auth/password.hpp"
#include "auth/session_answers.hpp"
#include "paths/paths.hpp"

namespace tarn::app {

asio::awaitable<Answer> auth_state(CommandCall call) {
  // The init-captures copy the account port and the app into the lambda, so the read still has
  // both when it runs on the blocking pool after this coroutine suspends.
  auto read = [account = app_services(call.app()).account, app = call.app()] {
    return account->read_auth_state(app);
  };
  auto state = co_await async::run_blocking(std::move(read));
  // A failed read becomes retry, signout_pending false and the unverified notice, so this command
  // never answers a failure.
  const auth::AuthState answer =
      state ? std::move(state).value() : auth::AuthState{auth::SessionCheck::retry, false, auth::session_unverified_notice()};
  // The record keeps its declared member order, which a JSON value would
  // sort: the body answers the text itself, and the dispatcher's later
  // answer of the same call is ignored.
  call.invocation().resolve_json_text(auth::write_auth_state(answer));
  co_return nlohmann::json(nullptr);
}

// The data folder is resolved afresh at each call, and the emitter forwards every sign-in event
// name and payload to emit_app_event unchanged.
auth::SignInScope sign_in_scope(const shell::App& app) {
  return auth::SignInScope{app_state(app).session, paths::resolve_data_dir(),
                           [](std::string_view name, const nlohmann::json& payload) { emit_app_event(name, payload); }};
}

// The link policy must pass before the opener runs, so a refused address never reaches the
// browser.
Status open_sign_in_page(std::string_view address) {
  auto link = check_external_link(address);
  if (!link) return fail(std::move(link).error());
  return open_in_browser(*link, process_environment());
}

// Arguments are checked in the order intent, email, password; the first missing or mistyped one
// answers its failure text, and later ones are not read.
asio::awaitable<Answer> account_password(CommandCall call) {
  auto intent = call.arg<std::string>("intent");
  if (!intent) co_return fail(std::move(intent).error());
  auto email = call.arg<std::string>("email");
  if (!email) co_return fail(std::move(email).error());
  auto password = call.arg<std::string>("password");
  if (!password) co_return fail(std::move(password).error());

  // The local shared_ptr lives in the coroutine frame, so it keeps the session context alive while
  // the request built from *session is awaited.
  const std::shared_ptr<auth::SessionContext> session = app_state(call.app()).session;
  auto request = auth::account_password_request(*session, paths::resolve_data_dir(), std::move(intent).value(),
                                                std::move(email).value(), std::move(password).value());
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer).error());
  // Declared member order, as auth_state does.
  call.invocation().resolve_json_text(auth::write_password_answer(*answer));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> oauth_cancel(CommandCall call) {
  const auth::SignInScope scope = sign_in_scope(call.app());
  // The cancellation is awaited to completion before null is answered.
  auto cancel = auth::cancel_pending_sign_ins(scope);
  co_await std::move(cancel);
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
