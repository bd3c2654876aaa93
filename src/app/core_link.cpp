#include "app/core_link.hpp"

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "async/runtime.hpp"
#include "core/timing_contract.hpp"
#include "paths/paths.hpp"
#include "util/log.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTarget = "app::core";
constexpr std::string_view kNotRunning = "The core is not running yet.";

class HostCoreLink final : public core::CoreLink {
 public:
  HostCoreLink(core::RuntimeTrust trust, std::shared_ptr<core::CoreEventSink> sink)
      : trust_(std::move(trust)), sink_(std::move(sink)) {}

  std::chrono::seconds timing_contract_seconds(std::string_view section) override {
    return core::timing_contract_seconds(section);
  }

  asio::awaitable<Status> stop_core(shell::App app, std::chrono::milliseconds budget) override {
    auto stop = core::stop_core(supervisor_part(app_state(app)), budget);
    co_return co_await std::move(stop);
  }

  bool start_core_supervisor(const shell::App& app) override {
    core::SupervisorStart start{
        .executor = app.state<core::HostRuntime>().runtime->executor(),
        .source_root = paths::core_source_root(),
        .data_dir = paths::resolve_data_dir(),
        .trust = trust_,
        .sink = sink_,
    };
    return core::start_core_supervisor(supervisor_part(app_state(app)), std::move(start));
  }

  void reset_supervisor_channel(const shell::App& app) override {
    core::reset_supervisor_channel(supervisor_part(app_state(app)));
  }

  void emit_core_stopped(const shell::App& app) override {
    app_state(app).supervisor_running.store(false);
    emit_app_event("core://status", nlohmann::json{{"state", "stopped"}});
  }

  // Until hydration exists, nothing starts a core on the user's behalf.
  void start_and_hydrate_core(const shell::App&) override {
    log::info(kTarget, "hydrating the research core is not available yet");
  }
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App) override {
    co_return fail(std::string(kNotRunning));
  }
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string) override {
    co_return fail(std::string(kNotRunning));
  }
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string, std::optional<std::string>, std::optional<std::string>, bool) override {
    co_return Failure<core::CoreCallError>{core::CoreCallError{"unavailable", std::string(kNotRunning), {}}};
  }
  void cancel_all_core_requests(const shell::App& app) override { app_state(app).requests->cancel_all(); }

 private:
  core::RuntimeTrust trust_;
  std::shared_ptr<core::CoreEventSink> sink_;
};

}  // namespace

core::SupervisorPart supervisor_part(AppState& state) {
  return core::SupervisorPart{state.supervisor, *state.supervisor_channels, *state.supervisor_config,
                              state.supervisor_running};
}

std::shared_ptr<core::CoreLink> make_core_link(core::RuntimeTrust trust, std::shared_ptr<core::CoreEventSink> sink) {
  return std::make_shared<HostCoreLink>(std::move(trust), std::move(sink));
}

}  // namespace tarn::app
