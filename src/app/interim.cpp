// Stand-ins for the modules that do not exist yet. Each one is replaced by its
// module's real implementation; none of them is that implementation. They
// refuse with a sentence, or do nothing where doing nothing is what the
// missing module would do in a fresh installation.
#include <nlohmann/json.hpp>

#include "app/desktop_commands.hpp"
#include "app/menu.hpp"
#include "app/policies.hpp"
#include "app/quit.hpp"
#include "app/tray.hpp"
#include "app/services.hpp"
#include "logs/setup.hpp"
#include "paths/paths.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/file_store.hpp"
#include "app/state.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTarget = "app::interim";

// Account and sessions: nobody can be signed in yet.
class InterimAccount final : public auth::AccountServices {
 public:
  std::optional<std::string> require_core_access(const shell::App&) override {
    return "Signing in is not available yet.";
  }
  auth::AuthState read_auth_state(const shell::App&) override { return {}; }
  std::optional<auth::AccountRecord> read_account_record(const shell::App&) override { return std::nullopt; }
  // Brings the running window forward; completing a sign-in from a link
  // arrives with the account module.
  void handle_single_instance(shell::App& app, const std::vector<std::string>&, const std::string&) override {
    app.show("main");
    app.unminimize("main");
    app.focus("main");
  }
};

// Broker connections: no broker module, nothing recorded.
class InterimBrokers final : public auth::BrokerServices {
 public:
  std::optional<std::filesystem::path> logs_parent_dir() override { return std::nullopt; }
  Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>&) override {
    return fail(std::string("broker connections are not available yet"));
  }
};

// Research core link: no supervisor, so no core ever runs.
class InterimCore final : public core::CoreLink {
 public:
  // The one Linux value of the timing contract that start-up reads, until the
  // core link embeds the contract itself.
  std::chrono::seconds timing_contract_seconds(std::string_view section) override {
    if (section == "handshake_seconds") return std::chrono::seconds(10);
    log::error(kTarget, "the timing contract has no section " + std::string(section));
    std::abort();
  }
  void start_and_hydrate_core(const shell::App&) override {
    log::info(kTarget, "the research core link is not available yet");
  }
  // With no supervisor there is no core to stop.
  asio::awaitable<Status> stop_core(shell::App, std::chrono::milliseconds) override { co_return Ok{}; }
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App) override {
    co_return fail(std::string("The core is not running yet."));
  }
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string) override {
    co_return fail(std::string("The core is not running yet."));
  }
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string, std::optional<std::string>, std::optional<std::string>, bool) override {
    co_return Failure<core::CoreCallError>{core::CoreCallError{"unavailable", "The core is not running yet.", {}}};
  }
  void cancel_all_core_requests(const shell::App& app) override { app_state(app).requests->cancel_all(); }
};

// Support and release: no update service yet; the file-manager reveal is the
// host's own.
class InterimSupport final : public updates::SupportServices {
 public:
  asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App, bool) override {
    co_return fail(std::string("Updates are not available yet."));
  }
  asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path) override {
    return app::reveal_in_folder(std::move(app), std::move(path));
  }
};

// The acceptance runner: without its checks an acceptance run cannot pass,
// so it ends the run at once through the quit sequence with the status of a
// failed check.
class InterimAcceptance final : public acceptance::AcceptanceRunner {
 public:
  asio::awaitable<void> run_acceptance(shell::App app, acceptance::AcceptancePhase phase) override {
    log::error(kTarget, "the acceptance runner is not available yet (phase " +
                            std::string(acceptance::phase_name(phase)) + ")");
    auto quit = quit_gracefully(std::move(app), 1);
    co_await std::move(quit);
  }
};

}  // namespace

Services host_services() {
  Services services;
  services.account = std::make_shared<InterimAccount>();
  services.brokers = std::make_shared<InterimBrokers>();
  services.core = std::make_shared<InterimCore>();
  services.support = std::make_shared<InterimSupport>();
  services.acceptance = std::make_shared<InterimAcceptance>();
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
  return services;
}

Services& app_services(const shell::App& app) { return app.state<Services>(); }

}  // namespace tarn::app
