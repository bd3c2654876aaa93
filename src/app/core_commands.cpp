#include "app/core_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "core/link.hpp"
#include "logs/process_log.hpp"
#include "logs/redact.hpp"
#include "logs/setup.hpp"

namespace tarn::app {

asio::awaitable<Answer> core_ensure_started(CommandCall call) {
  // A retry is when a refused data folder the user has mended is taken; the
  // walk runs on the blocking pool.
  if (logs::folder_refused()) {
    auto rejudge = [] { return logs::judge_refused_folders_again(); };
    auto judging = async::run_blocking(std::move(rejudge));
    (void)co_await std::move(judging);
  }
  auto run = app_services(call.app()).core->ensure_core_started(call.app());
  co_return null_or_text(co_await std::move(run));
}

asio::awaitable<Answer> core_restart(CommandCall call) {
  const shell::App app = call.app();
  const Services& services = app_services(app);
  AppState& state = app_state(app);
  const std::shared_ptr<auth::SessionContext> session = state.session;

  session->hydrated.store(false);
  services.core->cancel_all_core_requests(app);
  services.brokers->cancel_all_broker_logins();
  auto speech = services.speech->stop_active_speech(*state.speech);
  co_await std::move(speech);

  auto stop = services.core->stop_core(app, kRestartStopBudget);
  if (Status stopped = co_await std::move(stop); !stopped) co_return fail(std::move(stopped).error());
  services.core->reset_supervisor_channel(app);

  auto start = services.core->start_and_hydrate_core(app);
  co_return null_or_text(co_await std::move(start));
}

asio::awaitable<Answer> core_status(CommandCall call) {
  AppState& state = app_state(call.app());
  core::CoreStatus status = core::read_core_status(*state.supervisor);
  if (status.launch_error) status.launch_error = logs::redact_secrets(*status.launch_error);
  // The tail may hold anything the core printed; it stays in the logs.
  status.stderr_tail.clear();
  const bool connected = core::read_core_endpoint(*state.supervisor).has_value() && state.session->hydrated.load();
  nlohmann::ordered_json answer;
  answer["connected"] = connected;
  answer["status"] = core::write_core_status(status);
  // Written out here: a generic value would sort the record's members. As
  // every answer is written, a text that is not UTF-8 is replaced.
  call.invocation().resolve_json_text(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
