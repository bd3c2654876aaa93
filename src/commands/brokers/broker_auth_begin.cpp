/*
 * Implements the broker_auth_begin command. Its arguments are read into a BrokerLoginRequest,
 * BrokerLoginPorts are built from the app's services and state, and the result of run_broker_login
 * is awaited. pick_credential_file turns the callback-based FilePicker into an awaitable through a
 * OneShot held by PickAnswer. connection_broker and disconnect_connection adapt the disconnect
 * command's core helpers to the port signatures.
 */
#include "commands/brokers/broker_auth_begin.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "async/one_shot.hpp"
#include "auth/broker_login.hpp"
#include "commands/brokers/broker_disconnect.hpp"
#include "commands/mod/file_picker.hpp"

namespace tarn::app {

namespace {

using auth::CredentialFilePick;

// The picker's one answer. Dropped without one (the picker could not ask,
// or ended without an answer), it answers "no reply".
class PickAnswer {
 public:
  explicit PickAnswer(async::OneShot<CredentialFilePick> shot) : shot_(std::move(shot)) {}
  PickAnswer(const PickAnswer&) = delete;
  PickAnswer& operator=(const PickAnswer&) = delete;
  // Sets a default CredentialFilePick, the answer given when the picker drops its callback without
  // calling it.
  ~PickAnswer() { shot_.set(CredentialFilePick{}); }

  // Each FilePick kind maps to the CredentialFilePick kind of the same name. Only chosen carries a
  // path.
  void send(const FilePick& pick) {
    switch (pick.kind) {
      case FilePick::Kind::chosen:
        shot_.set(CredentialFilePick{CredentialFilePick::Kind::chosen, pick.path});
        return;
      case FilePick::Kind::dismissed:
        shot_.set(CredentialFilePick{CredentialFilePick::Kind::dismissed, {}});
        return;
      case FilePick::Kind::not_local:
        shot_.set(CredentialFilePick{CredentialFilePick::Kind::not_local, {}});
        return;
    }
  }

 private:
  async::OneShot<CredentialFilePick> shot_;
};

asio::awaitable<CredentialFilePick> pick_credential_file(std::shared_ptr<FilePicker> picker, shell::App app) {
  async::OneShot<CredentialFilePick> shot;
  if (picker) {
    // The callback holds a shared_ptr because PickAnswer cannot be copied. PickAnswer lives until
    // the picker's last copy of the callback is gone, and its destructor then runs.
    auto answer = std::make_shared<PickAnswer>(shot);
    // The filter offers a single extension, auth::kCredentialFileExtension, under
    // auth::kCredentialFileFilterName.
    PickFilter filter{std::string(auth::kCredentialFileFilterName), {std::string(auth::kCredentialFileExtension)}};
    picker->pick_file(app, std::string(auth::kCredentialFileDialogTitle), std::move(filter),
                      [answer](FilePick pick) { answer->send(pick); });
  } else {
    // Without a picker, the default pick is set at once, so the wait below returns immediately.
    shot.set(CredentialFilePick{});
  }
  // The coroutine waits on the same OneShot that PickAnswer, or the line above, sets.
  co_return co_await shot.wait();
}

asio::awaitable<Result<std::string>> connection_broker(std::shared_ptr<core::CoreLink> core,
                                                       core::CoreEndpoint endpoint, std::string connection_id) {
  auto finding = find_connection_broker(*core, std::move(endpoint), std::move(connection_id));
  auto found = co_await std::move(finding);
  // A failed lookup passes its own error through. A lookup that found no broker id becomes
  // kConnectionUnavailable.
  if (!found) co_return fail(std::move(found).error());
  if (!*found) co_return fail(std::string(kConnectionUnavailable));
  co_return std::move(**found);
}

asio::awaitable<Status> disconnect_connection(std::shared_ptr<core::CoreLink> core, core::CoreEndpoint endpoint,
                                              std::string connection_id) {
  auto disconnecting = disconnect_broker_connection(*core, std::move(endpoint), std::move(connection_id));
  // Only moves the arguments into the core helper so that it fits the ports' disconnect signature.
  co_return co_await std::move(disconnecting);
}

// Arguments are checked in this order, so the first bad one is the error reported. Absent
// "browser" and "credentialFile" default to false, and an absent "expectedAccount" stays empty.
Result<auth::BrokerLoginRequest> read_request(const CommandCall& call) {
  auth::BrokerLoginRequest request;
  auto connection_id = call.arg<std::string>("connectionId");
  if (!connection_id) return fail(std::move(connection_id).error());
  auto use_saved = call.arg<bool>("useSaved");
  // use_saved and confirm_legacy are tested with ok() and read with value(), while the other
  // results use operator bool and dereference.
  if (!use_saved.ok()) return fail(std::move(use_saved).error());
  auto confirm_legacy = call.arg<bool>("confirmLegacy");
  if (!confirm_legacy.ok()) return fail(std::move(confirm_legacy).error());
  auto browser = call.optional_arg<bool>("browser");
  if (!browser) return fail(std::move(browser).error());
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) return fail(std::move(request_id).error());
  auto credential_file = call.optional_arg<bool>("credentialFile");
  if (!credential_file) return fail(std::move(credential_file).error());
  auto expected_account = call.optional_arg<std::string>("expectedAccount");
  if (!expected_account) return fail(std::move(expected_account).error());

  request.connection_id = std::move(connection_id).value();
  request.use_saved = use_saved.value();
  request.confirm_legacy = confirm_legacy.value();
  request.browser = browser->value_or(false);
  request.request_id = *request_id;
  request.credential_file = credential_file->value_or(false);
  request.expected_account = std::move(expected_account).value();
  return request;
}

}  // namespace

asio::awaitable<Answer> broker_auth_begin(CommandCall call) {
  auto request = read_request(call);
  // An argument error returns before any port is built or login attempt begun.
  if (!request) co_return fail(std::move(request).error());
  const shell::App app = call.app();
  const Services& services = app_services(app);
  AppState& state = app_state(app);

  auth::BrokerLoginPorts ports{.app = app};
  ports.core = services.core;
  ports.session = state.session;
  ports.supervisor = state.supervisor;
  ports.presenter = services.credential_window;
  // The picker and app are captured by value, so the port can be run whenever the login flow needs
  // a file.
  ports.pick_file = [picker = services.file_picker, app] { return pick_credential_file(picker, app); };
  ports.open = services.broker_page_opener;
  // Each core adapter captures its own copy of services.core, so the link stays alive as long as
  // the port does.
  ports.find_broker = [core = services.core](core::CoreEndpoint endpoint, std::string connection_id) {
    return connection_broker(core, std::move(endpoint), std::move(connection_id));
  };
  ports.disconnect = [core = services.core](core::CoreEndpoint endpoint, std::string connection_id) {
    return disconnect_connection(core, std::move(endpoint), std::move(connection_id));
  };
  auto running = auth::run_broker_login(std::move(ports), std::move(request).value());
  // Whatever run_broker_login answers becomes the command's answer.
  co_return co_await std::move(running);
}

}  // namespace tarn::app
