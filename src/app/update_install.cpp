/*
 * Runs the update install command and gives the installer its hooks into the application.
 * AppInstallHost implements updates::InstallHost by forwarding to the application state and
 * Services: the account lock, core status, stopping and starting the core, sign-in and speech
 * cancellation, the installed path, the installer and the restart. Test seams sit in a global
 * under a mutex and are copied once per host and command, so a change does not reach an install
 * already running. update_install answers the state when install_update returns one, and otherwise
 * waits for the restart.
 */
#include "app/update_install.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/account_commands.hpp"
#include "app/build_config.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/update_commands.hpp"
#include "auth/gate.hpp"
#include "auth/sign_in.hpp"
#include "core/link.hpp"
#include "core/state.hpp"
#include "speech/services.hpp"
#include "updates/installer.hpp"

namespace tarn::app {

namespace {

// Guards g_seams; current_seams copies it out by value under this lock.
std::mutex g_seams_mutex;
std::optional<testing::UpdateInstallSeams> g_seams;

std::optional<testing::UpdateInstallSeams> current_seams() {
  std::lock_guard lock(g_seams_mutex);
  return g_seams;
}

class AppInstallHost final : public updates::InstallHost {
 public:
  AppInstallHost(shell::App app, std::optional<testing::UpdateInstallSeams> seams)
      : app_(std::move(app)), seams_(std::move(seams)) {}

  // Install progress uses the same ordered emit as the other update commands.
  void publish(const updates::UpdateState& state) override { emit_update_state(app_, state); }

  asio::awaitable<async::AsyncMutex::Guard> lock_account_operations() override {
    auto locking = app_state(app_).session->account_operation.lock();
    co_return co_await std::move(locking);
  }
  bool core_running() override {
    const std::string state = core::read_core_status(*app_state(app_).supervisor).state;
    // Only "starting" and "ready" count as running; any other state string counts as stopped.
    return state == "starting" || state == "ready";
  }
  void cancel_all_core_requests() override { services().core->cancel_all_core_requests(app_); }
  asio::awaitable<void> cancel_pending_sign_ins() override {
    // The registry's coroutine keeps a reference to the scope.
    const auth::SignInScope scope = sign_in_scope(app_);
    auto cancel = auth::cancel_pending_sign_ins(scope);
    co_await std::move(cancel);
  }
  asio::awaitable<void> stop_active_speech() override {
    auto stop = services().speech->stop_active_speech(*app_state(app_).speech);
    co_await std::move(stop);
  }
  void clear_hydrated() override { app_state(app_).session->hydrated.store(false); }
  asio::awaitable<Status> stop_core(std::chrono::milliseconds budget) override {
    auto stop = services().core->stop_core(app_, budget);
    co_return co_await std::move(stop);
  }
  void reset_supervisor_channel() override { services().core->reset_supervisor_channel(app_); }
  asio::awaitable<std::optional<std::string>> require_core_access() override {
    auto gate = auth::await_core_access(services().account, app_);
    co_return co_await std::move(gate);
  }
  asio::awaitable<Status> ensure_core_started() override {
    auto start = services().core->ensure_core_started(app_);
    co_return co_await std::move(start);
  }

  // The AppImage the desktop started, else the link target of our own
  // executable: the installed path, which the package replaces.
  std::filesystem::path installed_program() override {
    // AppImage builds take the APPIMAGE variable when it is set and non-empty.
    if (build_config::kPackageFormat == std::string_view("appimage")) {
      if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') return appimage;
    }
    std::error_code ec;
    // Any error reading the link gives an empty path.
    std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : target;
  }
  Status run_installer(const updates::PendingOffer& offer, std::string_view bytes) override {
    // An installer seam, when set, replaces the real installer; the same holds for restart below.
    if (seams_ && seams_->installer) return seams_->installer(offer, bytes);
    return updates::run_installer(updates::InstallerConfig{}, offer, bytes);
  }
  void restart(std::filesystem::path program) override {
    if (seams_ && seams_->restart) return seams_->restart(std::move(program));
    app_.restart_into(std::move(program));
  }

 private:
  Services& services() const { return app_services(app_); }
  shell::App app_;
  std::optional<testing::UpdateInstallSeams> seams_;
};

}  // namespace

std::shared_ptr<updates::InstallHost> update_install_host(const shell::App& app) {
  return std::make_shared<AppInstallHost>(app, current_seams());
}

asio::awaitable<Answer> update_install(CommandCall call) {
  auto offer_id = call.arg<std::string>("offerId");
  if (!offer_id) co_return fail(std::move(offer_id).error());
  const auto seams = current_seams();
  // Download settings come from the seams when given, else the defaults.
  updates::DownloadSettings download = seams && seams->download ? *seams->download : updates::DownloadSettings{};
  auto run = updates::install_update(*app_state(call.app()).updater, update_install_host(call.app()),
                                     std::move(download), std::move(*offer_id));
  auto answer = co_await std::move(run);
  if (!answer) co_return fail(std::move(answer).error());
  // A returned state is answered as text; an empty optional means the package was installed.
  if (*answer) {
    // Declared member order, as the other update commands answer.
    call.invocation().resolve_json_text(updates::write_update_state(**answer));
    co_return nlohmann::json(nullptr);
  }
  // Installed: the restart ends the process, and the call stays unanswered
  // until then.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code ignored;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return fail(std::string(updates::kInstallerTaskFailed));
}

namespace testing {
// Takes effect for hosts and installs started after the call; nullopt clears the seams.
void set_update_install_seams(std::optional<UpdateInstallSeams> seams) {
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(seams);
}
}  // namespace testing

}  // namespace tarn::app
