/*
 * Three command bodies for Google sign-in, each passing the application's sign-in scope to an auth
 * routine and turning its outcome into an answer. The browser start answers the address it got,
 * and the paste answers null once the completion raises no refusal. The device start writes its
 * reply text straight into the invocation and then answers null.
 */
#include "app/google_commands.hpp"

#include <string>
#include <utility>

#include "app/account_commands.hpp"
#include "app/build_config.hpp"
#include "auth/google_sign_in.hpp"

namespace tarn::app {

asio::awaitable<Answer> oauth_google_start(CommandCall call) {
  // The page opener is passed in so the sign-in routine can open the address itself; the address
  // is still answered to the caller.
  auto start = auth::start_google_sign_in(sign_in_scope(call.app()), std::string(build_config::kGoogleClientId),
                                          auth::kBrowserSignInDuration, open_sign_in_page);
  auto address = co_await std::move(start);
  if (!address) co_return fail(std::move(address).error());
  co_return nlohmann::json(std::move(address).value());
}

asio::awaitable<Answer> oauth_google_paste(CommandCall call) {
  auto address = call.arg<std::string>("address");
  if (!address) co_return fail(std::move(address).error());
  auto completing = auth::complete_google_from_address(sign_in_scope(call.app()), std::move(address).value());
  // A present value from the completion is the refusal text; an empty one means the exchange went
  // ahead.
  if (auto refused = co_await std::move(completing)) co_return fail(std::move(*refused));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> oauth_google_device_start(CommandCall call) {
  auto start = auth::start_google_device_sign_in(sign_in_scope(call.app()),
                                                 std::string(build_config::kGoogleClientId),
                                                 auth::kDeviceSignInDuration);
  auto started = co_await std::move(start);
  if (!started) co_return fail(std::move(started).error());
  // Declared member order, as auth_state does.
  call.invocation().resolve_json_text(auth::write_device_start(*started));
  // The invocation was already resolved with the written text above; this null follows it.
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
