// The program's services: each port of `Services` bound to the host module
// that implements it.
#include <nlohmann/json.hpp>

#include "app/acceptance_runner.hpp"
#include "app/apple_commands.hpp"
#include "app/core_link.hpp"
#include "app/desktop_commands.hpp"
#include "app/events.hpp"
#include "app/links.hpp"
#include "app/menu.hpp"
#include "app/policies.hpp"
#include "app/quit.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "app/update_commands.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/gate.hpp"
#include "auth/session_answers.hpp"
#include "broker_forms/window.hpp"
#include "commands/mod/file_picker.hpp"
#include "diagnostics/sources.hpp"
#include "logs/setup.hpp"
#include "paths/paths.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/file_store.hpp"
#include "speech_linux/speak.hpp"
#include "thumbs/allow_list.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

// What the account code reads of this application.
auth::AccountScope account_scope(const shell::App& app) {
  AppState& state = app_state(app);
  return auth::AccountScope{*state.session, *state.updater, paths::resolve_data_dir()};
}

// Account and sessions: the command gate, the session answers and the
// single-instance hand-off are the real ones.
class HostAccount final : public auth::AccountServices {
 public:
  std::optional<std::string> require_core_access(const shell::App& app) override {
    return auth::require_core_access(account_scope(app));
  }
  auth::AuthState read_auth_state(const shell::App& app) override { return auth::read_auth_state(account_scope(app)); }
  std::optional<auth::AccountRecord> read_account_record(const shell::App& app) override {
    return auth::read_account_record(account_scope(app));
  }
  void handle_single_instance(shell::App& app, const std::vector<std::string>& args,
                              const std::string& cwd) override {
    app::handle_single_instance(app, args, cwd);
  }
};

// Support and release: the update check and the file-manager reveal are the
// host's own.
class HostSupport final : public updates::SupportServices {
 public:
  asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App app, bool user_initiated) override {
    return app::check_for_update(std::move(app), user_initiated);
  }
  asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path) override {
    return app::reveal_in_folder(std::move(app), std::move(path));
  }
};

}  // namespace

Services host_services(core::RuntimeTrust runtime_trust) {
  Services services;
  const core::RuntimeTrust speech_trust = runtime_trust;  // local speech checks the same shipped runtime
  AcceptanceRunnerOptions acceptance_options;
  acceptance_options.trust = runtime_trust;
  services.account = std::make_shared<HostAccount>();
  services.brokers = auth::make_broker_services();
  services.broker_page_opener = [](std::string_view address) {
    return open_in_browser(address, process_environment());
  };
  services.core = make_core_link(std::move(runtime_trust));
  services.support = std::make_shared<HostSupport>();
  services.acceptance = std::make_shared<HostAcceptanceRunner>(std::move(acceptance_options));
  services.thumbnails = std::make_shared<thumbs::StoryImageMemory>();
  services.speech = speech::make_local_speech(speech_trust, [](std::string_view kind) {
    emit_app_event("speech://pulse", nlohmann::json{{"kind", kind}});
  });
  services.credential_window = broker_forms::make_credential_window_presenter();
  services.file_picker = make_dialog_file_picker();
  services.report_sources = diagnostics::system_report_sources();
  services.steps.open_logs = [](shell::App&) { logs::open_logs(paths::resolve_data_dir()); };
  services.steps.prepare_credential_store = [](shell::App&) {
    secrets::choose_credential_backend(paths::resolve_data_dir());
  };
  services.steps.build_tray = build_tray;
  services.steps.install_microphone_rule = install_microphone_rule;
  services.handlers.window_event = handle_window_event;
  // This platform's shell reports no application-menu clicks; the handler
  // ignores every id outside the application menu's table.
  services.handlers.menu_event = handle_menu_event;
  services.handlers.run_event = handle_run_event;
  services.allow_navigation = allow_navigation_request;
  services.unix_clock = unix_now;
  return services;
}

Services& app_services(const shell::App& app) { return app.state<Services>(); }

}  // namespace tarn::app
