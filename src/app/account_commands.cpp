#include "app/account_commands.hpp"

#include "app/services.hpp"
#include "async/blocking.hpp"
#include "auth/gate.hpp"
#include "auth/session_answers.hpp"

namespace tarn::app {

asio::awaitable<Answer> auth_state(CommandCall call) {
  auto read = [account = app_services(call.app()).account, app = call.app()] {
    return account->read_auth_state(app);
  };
  auto state = co_await async::run_blocking(std::move(read));
  const auth::AuthState answer =
      state ? std::move(state).value() : auth::AuthState{auth::SessionCheck::retry, false, auth::session_unverified_notice()};
  // The record keeps its declared member order, which a JSON value would
  // sort: the body answers the text itself, and the dispatcher's later
  // answer of the same call is ignored.
  call.invocation().resolve_json_text(auth::write_auth_state(answer));
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
