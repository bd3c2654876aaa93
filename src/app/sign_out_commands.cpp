/*
 * Connects the account module's sign-out, account deletion and saved-session check to this
 * application. AppTeardown forwards each teardown step to the core link, broker and speech ports
 * of the managed Services. The command bodies read the sign-in scope from the App, run the account
 * operation, and turn its status or state into an answer.
 */
#include "app/sign_out_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/account_commands.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/session_answers.hpp"
#include "auth/verify.hpp"
#include "speech/services.hpp"

namespace tarn::app {

namespace {

// Holds its own copy of the App handle and looks the Services up again on every call, so it keeps
// no Services reference of its own.
class AppTeardown final : public auth::HostTeardown {
 public:
  explicit AppTeardown(shell::App app) : app_(std::move(app)) {}

  void cancel_all_core_requests() override { services().core->cancel_all_core_requests(app_); }
  void cancel_all_broker_logins() override { services().brokers->cancel_all_broker_logins(); }
  asio::awaitable<void> stop_active_speech() override {
    auto stop = services().speech->stop_active_speech(*app_state(app_).speech);
    co_await std::move(stop);
  }
  // Passes the caller's time budget through and returns the core's stop status unchanged.
  asio::awaitable<Status> stop_core(std::chrono::milliseconds budget) override {
    auto stop = services().core->stop_core(app_, budget);
    co_return co_await std::move(stop);
  }
  void reset_supervisor_channel() override { services().core->reset_supervisor_channel(app_); }
  void emit_core_stopped() override { services().core->emit_core_stopped(app_); }

 private:
  Services& services() const { return app_services(app_); }
  shell::App app_;
};

}  // namespace

// Makes a fresh teardown object for each call; it copies the App handle.
std::shared_ptr<auth::HostTeardown> host_teardown(const shell::App& app) {
  return std::make_shared<AppTeardown>(app);
}

// The scope is read before the sign-out starts and is handed over together with a new teardown.
asio::awaitable<Status> perform_sign_out(shell::App app) {
  const auth::SignInScope scope = sign_in_scope(app);
  auto run = auth::perform_sign_out(scope, host_teardown(app));
  co_return co_await std::move(run);
}

asio::awaitable<auth::AuthState> verify_saved_session(shell::App app) {
  auto run = auth::verify_saved_session(sign_in_scope(app), *app_state(app).updater);
  co_return co_await std::move(run);
}

// A successful status becomes null and a failure becomes its text.
asio::awaitable<Answer> sign_out(CommandCall call) {
  auto run = perform_sign_out(call.app());
  co_return null_or_text(co_await std::move(run));
}

asio::awaitable<Answer> account_delete(CommandCall call) {
  const auth::SignInScope scope = sign_in_scope(call.app());
  auto run = auth::delete_account(scope, host_teardown(call.app()));
  co_return null_or_text(co_await std::move(run));
}

asio::awaitable<Answer> session_verify(CommandCall call) {
  auto run = verify_saved_session(call.app());
  const auth::AuthState state = co_await std::move(run);
  // Declared member order, as auth_state does.
  call.invocation().resolve_json_text(auth::write_auth_state(state));
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
