// The operation relay's test harness: an application (no display) with the
// program's core link and dispatcher, fake neighbours, a real application
// state, and the stand-in research core in a generated sealed runtime,
// started by the real supervisor. Calls go through the dispatcher as the
// page sends them; what reached the core is read back from the stand-in's log.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core_link.hpp"
#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "core/control.hpp"
#include "core/quiet_sink.hpp"
#include "core/test_async.hpp"
#include "core/test_support.hpp"
#include "shell/call_args.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "support/fake_services.hpp"
#include "util/json.hpp"

namespace tarn::app::relay_harness {

using namespace std::chrono_literals;
using nlohmann::json;

// An account port whose gate runs `answer` (which may block or throw).
class ScriptedGate final : public auth::AccountServices {
 public:
  std::function<std::optional<std::string>()> answer = [] { return std::nullopt; };
  std::optional<std::string> require_core_access(const shell::App&) override { return answer(); }
  auth::AuthState read_auth_state(const shell::App&) override { return {}; }
  std::optional<auth::AccountRecord> read_account_record(const shell::App&) override { return std::nullopt; }
  void handle_single_instance(shell::App&, const std::vector<std::string>&, const std::string&) override {}
};

// ---- calls through the dispatcher ----

// One call's answer envelope, parsed: {"ok": value} or {"err": value}.
class Pending final : public shell::ReplySink {
 public:
  void deliver(std::string envelope) override {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(std::move(envelope));
    changed_.notify_all();
  }
  // The one answer; null when none came within `limit`.
  json get(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !envelopes_.empty(); })) return nullptr;
    EXPECT_EQ(envelopes_.size(), 1u) << "answered once";
    return json::parse(envelopes_.front());
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return !envelopes_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> envelopes_;
};

inline json error_object(std::string_view kind, std::string_view detail, json status = nullptr) {
  return json{{"err", {{"kind", kind}, {"detail", detail}, {"status", status}}}};
}
inline json ok_answer(json value) { return json{{"ok", std::move(value)}}; }
inline json cancelled() { return error_object("cancelled", "Request cancelled."); }

// ---- the harness ----

// A sealed runtime with the stand-in, its data folder, and an application
// (no display) with the program's core link, fake neighbours and a real
// application state.
class StandIn {
 public:
  explicit StandIn(const json& scenario) {
    digest_ = core::test::make_runtime(root_);
    std::filesystem::create_directories(data_);
    core::test::write_scenario(data_, scenario);
    Services services = fakes.services();
    services.account = gate;
    services.core = make_core_link(core::test::trust_in(digest_), std::make_shared<core::test::QuietSink>());
    app.manage(std::make_shared<Services>(std::move(services)));
    app.manage(state);
    app.manage(core::HostRuntime{&async::host_runtime()});
  }
  ~StandIn() {
    if (state->supervisor->task_alive.load()) {
      state->supervisor_running.store(true);
      (void)stop();
    }
    for (const auto& e : core::test::read_events(data_)) {
      if (e["event"] == "launch") ::kill(-e["pgid"].get<pid_t>(), SIGKILL);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts the core, waits until it is ready and marks it hydrated.
  bool start() {
    const bool started = core::start_core_supervisor(
        supervisor_part(*state), core::SupervisorStart{async::host_runtime().executor(), root_, data_,
                                                       core::test::trust_in(digest_), std::make_shared<core::test::QuietSink>()});
    if (!started) return false;
    if (!core::test::eventually([&] { return core::read_core_status(*state->supervisor).state == "ready"; }, 20s)) {
      return false;
    }
    state->session->hydrated.store(true);
    return true;
  }
  Status stop() { return core::test::on_host(core::stop_core(supervisor_part(*state), 20s)); }
  core::CoreEndpoint endpoint() const { return *core::read_core_endpoint(*state->supervisor); }

  // The arguments arrive as the page's message does: parsed from JSON text.
  std::shared_ptr<Pending> send(std::string command, const json& args) {
    return send_text(std::move(command), args.dump());
  }
  // Read as the window's channel reads it: strictly, keeping the texts of
  // the numbers.
  std::shared_ptr<Pending> send_text(std::string command, const std::string& args) {
    auto pending = std::make_shared<Pending>();
    NumberTexts numbers;
    auto parsed = shell::read_call_args(args, numbers);
    EXPECT_TRUE(parsed.ok()) << args;
    if (!parsed) return pending;
    EXPECT_TRUE(command_dispatcher().dispatch(
        app, shell::Invocation(std::move(command), std::move(parsed).value(), std::move(numbers), "main", pending)));
    return pending;
  }
  json call(std::string command, const json& args) { return send(std::move(command), args)->get(); }
  json call_text(std::string command, const std::string& args) { return send_text(std::move(command), args)->get(); }
  json cancel(std::uint64_t id) { return call("cancel_core_request", {{"requestId", id}}); }

  // The requests the stand-in received for `path`, in order.
  std::vector<json> requests(std::string_view path) const {
    std::vector<json> out;
    for (auto& e : core::test::read_events(data_)) {
      if (e["event"] == "request" && e["path"] == path) out.push_back(e);
    }
    return out;
  }
  bool received(std::string_view path, std::size_t count = 1, std::chrono::milliseconds limit = 10s) const {
    return core::test::eventually([&] { return requests(path).size() >= count; }, limit);
  }
  std::optional<json> wait_for_event(std::string_view kind, std::chrono::milliseconds limit) const {
    return core::test::wait_for_event(data_, kind, limit);
  }
  std::size_t in_flight() const { return state->requests->size(); }

  test::FakeServices fakes;
  std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
  std::shared_ptr<AppState> state = make_app_state(10s);
  shell::App app{std::make_shared<shell::Core>()};

 private:
  core::test::TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "runtime";
  std::filesystem::path data_ = dir_.path() / "data";
  std::string digest_;
};

inline json request(std::string operation, json more = json::object()) {
  more["operation"] = std::move(operation);
  return more;
}

}  // namespace tarn::app::relay_harness
