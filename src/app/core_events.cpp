#include "app/core_events.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "async/runtime.hpp"
#include "logs/redact.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kTarget = "app::core_events";

// ---- the reactions ----

bool loses_the_core(std::string_view name) {
  return name == "core://starting" || name == "core://crashed" || name == "core://restart-exhausted";
}

asio::awaitable<void> stop_speech(shell::App app) {
  auto stop = app_services(app).speech->stop_active_speech(*app_state(app).speech);
  co_await std::move(stop);
}

void react(const shell::App& app, std::string_view name) {
  if (name == "core://ready") {
    // Spawned rather than awaited so the supervisor's report returns at once; any failure surfaces
    // later as its own event.
    async::spawn_detached(async::shell_runtime().executor(), report_hydration_failure(app), std::string(kTarget));
  } else if (loses_the_core(name)) {
    app_state(app).session->hydrated.store(false);
    app_services(app).core->cancel_all_core_requests(app);
    async::spawn_detached(async::shell_runtime().executor(), stop_speech(app), std::string(kTarget));
  }
}

// A text detail scrubbed; everything else as it came.
nlohmann::json scrubbed(const nlohmann::json& payload) {
  // Only an object with a string detail is copied; every other payload is returned as given.
  if (!payload.is_object()) return payload;
  const auto detail = payload.find("detail");
  if (detail == payload.end() || !detail->is_string()) return payload;
  nlohmann::json out = payload;
  out["detail"] = logs::redact_secrets(detail->get_ref<const std::string&>());
  return out;
}

// ---- the sink ----

class HostCoreSink final : public core::CoreEventSink {
 public:
  explicit HostCoreSink(shell::App app) : app_(std::move(app)) {}

  void status(const std::string& state) override { on_core_status(app_, state); }
  void crashed(const std::string& detail) override { on_core_crashed(app_, detail); }
  void emit(const std::string& event, const nlohmann::json& payload) override { emit_core_event(app_, event, payload); }
  // The tail stays in the core's log; the pages never see it.
  void report(std::string) override {}

 private:
  shell::App app_;
};

}  // namespace

void emit_core_event(const shell::App& app, std::string_view name, const nlohmann::json& payload) {
  react(app, name);
  emit_app_event(name, scrubbed(payload));
}

void on_core_crashed(const shell::App& app, const std::string& detail) {
  emit_core_event(app, "core://crashed", nlohmann::json{{"detail", detail}});
}

asio::awaitable<void> report_hydration_failure(shell::App app) {
  auto hydrate = app_services(app).core->ensure_core_started(app);
  const Status hydrated = co_await std::move(hydrate);
  if (hydrated) co_return;
  // Sent with emit_app_event directly, so this event triggers no reactions.
  emit_app_event(kHydrationFailedEvent, nlohmann::json{{"detail", logs::redact_secrets(hydrated.error())}});
}

std::shared_ptr<core::CoreEventSink> make_core_event_sink(shell::App app) {
  return std::make_shared<HostCoreSink>(std::move(app));
}

}  // namespace tarn::app
