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
  // The page receives a generic JSON value, whose members sort by name.
  co_return nlohmann::json::parse(auth::write_auth_state(answer));
}

}  // namespace tarn::app
