/*
 * Implements the core::CoreLink port for the host. Each method forwards to the core supervisor
 * functions or the ops layer, using the parts of AppState that supervisor_part bundles.
 * HostCoreLink holds the runtime trust, an optional event sink and an optional override for the
 * ready deadline; make_core_link is how callers obtain one. Requests pass through a fixed order:
 * require_core_endpoint checks the account gate, then hydration, then a live endpoint. Any JSON
 * headed for the core is parsed strictly, and its handed secrets are held before it is sent.
 */
#include "app/core_link.hpp"

#include <nlohmann/json.hpp>

#include "app/core_events.hpp"
#include "app/events.hpp"
#include "app/hydration.hpp"
#include "app/services.hpp"
#include "async/runtime.hpp"
#include "auth/gate.hpp"
#include "core/runtime_config.hpp"
#include "core/timing_contract.hpp"
#include "ops/relay.hpp"
#include "paths/paths.hpp"
#include "secrets/held_secrets.hpp"
#include "util/json.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kReadySection = "ready_seconds";
constexpr std::string_view kRequestNotJson = "The host's request to the core is not JSON.";

// A query or body that the host's own caller wrote as JSON text; none stays
// none.
Result<std::optional<nlohmann::json>> read_request_json(const std::optional<std::string>& text,
                                                        NumberTexts* numbers = nullptr) {
  // A missing text is not an error: it yields an empty optional, which callers pass on as "no
  // query" or "no body".
  if (!text) return std::optional<nlohmann::json>();
  // Lets callers that do not need the number texts skip the argument; the texts are parsed into
  // this local and dropped.
  NumberTexts unused;
  auto parsed = json::parse_strict(*text, numbers ? *numbers : unused);
  if (!parsed) return fail(std::string(kRequestNotJson));
  return std::optional<nlohmann::json>(std::move(parsed).value());
}

class HostCoreLink final : public core::CoreLink {
 public:
  HostCoreLink(core::RuntimeTrust trust, std::shared_ptr<core::CoreEventSink> sink,
               std::optional<std::chrono::milliseconds> ready_deadline)
      : trust_(std::move(trust)), sink_(std::move(sink)), ready_deadline_(ready_deadline) {}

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
        .sink = sink_ ? sink_ : make_core_event_sink(app),
    };
    return core::start_core_supervisor(supervisor_part(app_state(app)), std::move(start));
  }

  void reset_supervisor_channel(const shell::App& app) override {
    core::reset_supervisor_channel(supervisor_part(app_state(app)));
  }

  void emit_core_stopped(const shell::App& app) override {
    // The flag is cleared before the event so a page reacting to "stopped" reads the supervisor as
    // not running.
    app_state(app).supervisor_running.store(false);
    emit_app_event("core://status", nlohmann::json{{"state", "stopped"}});
  }

  asio::awaitable<Status> ensure_core_started(shell::App app) override {
    auto run = app::ensure_core_started(std::move(app), ready_deadline());
    co_return co_await std::move(run);
  }
  asio::awaitable<Status> start_and_hydrate_core(shell::App app) override {
    auto run = app::start_and_hydrate_core(std::move(app), ready_deadline());
    co_return co_await std::move(run);
  }
  // Whatever a push carries is held before it leaves, whichever caller
  // built it: a key the core refuses is stored nowhere else.
  asio::awaitable<Status> push_core_config(core::CoreEndpoint endpoint, std::string document_json) override {
    // A document that does not parse still goes to the core unchanged; only its secrets go unheld.
    if (auto document = json::parse_strict(document_json); document.ok()) secrets::hold_handed_secrets(*document);
    auto push = core::push_core_config(std::move(endpoint), std::move(document_json));
    co_return co_await std::move(push);
  }

  // Changes nothing and takes no lock of its own: the gate runs on the
  // blocking pool, the flag is atomic, the endpoint is a copy.
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App app) override {
    auto gate = auth::await_core_access(app_services(app).account, app);
    if (auto refused = co_await std::move(gate)) co_return fail(std::move(*refused));
    AppState& state = app_state(app);
    if (!state.session->hydrated.load()) co_return fail(std::string(kCoreStillStarting));
    auto endpoint = core::read_core_endpoint(*state.supervisor);
    if (!endpoint) co_return fail(std::string(kCoreNotRunning));
    co_return std::move(*endpoint);
  }

  // The host's own callers; the data comes back as compact JSON text.
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint endpoint, std::string operation, std::optional<std::string> query_json,
      std::optional<std::string> body_json, bool host) override {
    using Failed = Failure<core::CoreCallError>;
    NumberTexts query_numbers;
    // The query's numbers go on as the caller wrote them.
    auto query = read_request_json(query_json, &query_numbers);
    // A bad query is reported as ops::kBadQuery, while a bad body uses ops::kTransport.
    if (!query) co_return Failed{core::CoreCallError{std::string(ops::kBadQuery), std::move(query).error(), {}}};
    auto body = read_request_json(body_json);
    if (!body) co_return Failed{core::CoreCallError{std::string(ops::kTransport), std::move(body).error(), {}}};
    // Only a present body is scanned; the query is never passed to hold_handed_secrets.
    if (body->has_value()) secrets::hold_handed_secrets(**body);
    auto call = ops::call_core_operation(std::move(endpoint), std::move(operation), std::move(query).value(),
                                         std::move(body).value(), host, std::move(query_numbers));
    auto answered = co_await std::move(call);
    if (!answered) co_return Failed{std::move(answered).error()};
    // The data is written as compact JSON text for the host's callers.
    co_return core::CoreReply{answered->status, answered->data.dump()};
  }

  void cancel_all_core_requests(const shell::App& app) override { app_state(app).requests->cancel_all(); }

 private:
  std::chrono::milliseconds ready_deadline() {
    // value_or evaluates its argument, so the timing contract is read even when an override
    // exists. Its seconds convert to milliseconds, so 30 s becomes 30000 ms.
    return ready_deadline_.value_or(timing_contract_seconds(kReadySection));
  }

  core::RuntimeTrust trust_;
  std::shared_ptr<core::CoreEventSink> sink_;
  std::optional<std::chrono::milliseconds> ready_deadline_;
};

}  // namespace

core::SupervisorPart supervisor_part(AppState& state) {
  // Dereferences the channel and config pointers, so AppState must hold both before any supervisor
  // call.
  return core::SupervisorPart{state.supervisor, *state.supervisor_channels, *state.supervisor_config,
                              state.supervisor_running};
}

std::shared_ptr<core::CoreLink> make_core_link(core::RuntimeTrust trust, std::shared_ptr<core::CoreEventSink> sink,
                                               std::optional<std::chrono::milliseconds> ready_deadline) {
  return std::make_shared<HostCoreLink>(std::move(trust), std::move(sink), ready_deadline);
}

}  // namespace tarn::app
