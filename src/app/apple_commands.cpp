/*
 * Holds the Apple sign-in command bodies and the single-instance hand-off. All of them go through
 * sign_in_scope, so they share the session context with the other account commands.
 */
#include "app/apple_commands.hpp"

#include <utility>

#include "app/account_commands.hpp"
#include "app/build_config.hpp"
#include "app/menu.hpp"
#include "async/runtime.hpp"
#include "auth/apple_sign_in.hpp"

namespace tarn::app {

asio::awaitable<Answer> oauth_apple_start(CommandCall call) {
  // The build's client identifier and open_sign_in_page are handed to the sign-in code. The
  // authorize address it yields is answered as a JSON string.
  auto start = auth::start_apple_sign_in(sign_in_scope(call.app()), std::string(build_config::kAppleClientId),
                                         open_sign_in_page);
  auto address = co_await std::move(start);
  if (!address) co_return fail(std::move(address).error());
  co_return nlohmann::json(std::move(address).value());
}

asio::awaitable<Answer> oauth_apple_native(CommandCall) { co_return fail(std::string(auth::kAppleNativeOnly)); }

void handle_single_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  // The window comes forward before the arguments are parsed, so even a launch without an Apple
  // link shows main. The completion is detached, so this returns at once.
  show_main_window(app);
  auto callback = auth::read_apple_callback(args);
  if (!callback) return;
  auto completion = auth::complete_apple_sign_in(sign_in_scope(app), std::move(callback->state),
                                                 std::move(callback->id_token));
  async::spawn_detached(async::shell_runtime().executor(), std::move(completion), "auth::apple");
}

}  // namespace tarn::app
