// Programmable fakes of the neighbouring modules' ports, and a Services
// bundle built from them whose start-up steps record their order. The real
// modules replace the interim stand-ins; tests of the host shell use these.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "app/state.hpp"
#include "shell/origin.hpp"

namespace tarn::test {

// An ordered record of what happened, from any thread.
class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakeAccount final : public auth::AccountServices {
 public:
  struct Handoff {
    std::vector<std::string> args;
    std::string cwd;
  };

  // What the fake answers; set before use.
  std::optional<std::string> gate;
  auth::AuthState auth_state;
  std::optional<auth::AccountRecord> record;
  std::function<void(const Handoff&)> on_handoff;

  std::optional<std::string> require_core_access(const shell::App&) override { return gate; }
  auth::AuthState read_auth_state(const shell::App&) override { return auth_state; }
  std::optional<auth::AccountRecord> read_account_record(const shell::App&) override {
    return gate ? std::nullopt : record;
  }
  void handle_single_instance(shell::App&, const std::vector<std::string>& args, const std::string& cwd) override {
    Handoff handoff{args, cwd};
    {
      std::lock_guard lock(mutex_);
      handoffs_.push_back(handoff);
    }
    if (on_handoff) on_handoff(handoff);
  }

  std::vector<Handoff> handoffs() const {
    std::lock_guard lock(mutex_);
    return handoffs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Handoff> handoffs_;
};

class FakeBrokers final : public auth::BrokerServices {
 public:
  std::optional<std::filesystem::path> logs_dir;
  Result<bool> retirement = false;

  std::optional<std::filesystem::path> logs_parent_dir() override { return logs_dir; }
  Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>& data_dir) override {
    {
      std::lock_guard lock(mutex_);
      retirement_asked_.push_back(data_dir);
    }
    return retirement;
  }

  // The data directory of each retirement check, in call order.
  std::vector<std::optional<std::filesystem::path>> retirement_asked() const {
    std::lock_guard lock(mutex_);
    return retirement_asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::filesystem::path>> retirement_asked_;
};

class FakeCoreLink final : public core::CoreLink {
 public:
  std::chrono::seconds handshake{10};
  std::chrono::milliseconds stop_latency{0};
  Status stop_answer = Ok{};
  Result<core::CoreEndpoint> endpoint = fail(std::string("The core is not running yet."));
  Status push_answer = Ok{};

  std::chrono::seconds timing_contract_seconds(std::string_view section) override {
    record("timing " + std::string(section));
    return handshake;
  }
  void start_and_hydrate_core(const shell::App&) override { record("start"); }
  bool start_core_supervisor(const shell::App&) override {
    record("start supervisor");
    return false;
  }
  void reset_supervisor_channel(const shell::App&) override { record("reset channel"); }
  void emit_core_stopped(const shell::App&) override { record("stopped event"); }
  asio::awaitable<Status> stop_core(shell::App, std::chrono::milliseconds budget) override {
    record("stop " + std::to_string(budget.count()));
    if (stop_latency.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, stop_latency);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return stop_answer;
  }
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App) override { co_return endpoint; }
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string document_json) override {
    record("push");
    {
      std::lock_guard lock(mutex_);
      pushed_.push_back(std::move(document_json));
    }
    co_return push_answer;
  }
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string operation, std::optional<std::string>, std::optional<std::string>,
      bool) override {
    record("call " + operation);
    co_return core::CoreReply{200, "{}"};
  }
  void cancel_all_core_requests(const shell::App& app) override {
    record("cancel all");
    app::app_state(app).requests->cancel_all();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every document handed to push_core_config, as sent.
  std::vector<std::string> pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> pushed_;
};

class FakeSupport final : public updates::SupportServices {
 public:
  Result<updates::UpdateState> check_answer = updates::UpdateState{};
  Status reveal_answer = Ok{};

  asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App, bool user_initiated) override {
    {
      std::lock_guard lock(mutex_);
      checks_.push_back(user_initiated);
    }
    co_return check_answer;
  }
  asio::awaitable<Status> reveal_in_folder(shell::App, std::filesystem::path path) override {
    {
      std::lock_guard lock(mutex_);
      revealed_.push_back(std::move(path));
    }
    co_return reveal_answer;
  }
  std::vector<bool> checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> checks_;
  std::vector<std::filesystem::path> revealed_;
};

// Keeps every data value handed to remember_story_images, in call order.
class FakeThumbnails final : public thumbs::ThumbnailServices {
 public:
  void remember_story_images(const nlohmann::json& data) override {
    std::lock_guard lock(mutex_);
    remembered_.push_back(data);
  }
  std::vector<nlohmann::json> remembered() const {
    std::lock_guard lock(mutex_);
    return remembered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> remembered_;
};

// Records "runner <phase>" when it starts; ends at once.
class FakeAcceptanceRunner final : public acceptance::AcceptanceRunner {
 public:
  explicit FakeAcceptanceRunner(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  asio::awaitable<void> run_acceptance(shell::App, acceptance::AcceptancePhase phase) override {
    recorder_->add("runner " + std::string(acceptance::phase_name(phase)));
    co_return;
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

struct FakeServices {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeBrokers> brokers = std::make_shared<FakeBrokers>();
  std::shared_ptr<FakeCoreLink> core = std::make_shared<FakeCoreLink>();
  std::shared_ptr<FakeSupport> support = std::make_shared<FakeSupport>();
  std::shared_ptr<FakeAcceptanceRunner> runner = std::make_shared<FakeAcceptanceRunner>(recorder);
  std::shared_ptr<FakeThumbnails> thumbnails = std::make_shared<FakeThumbnails>();
  // Programmable outcomes of the steps.
  Status tray_answer = Ok{};
  Status microphone_answer = Ok{};

  // A Services bundle over these fakes; the steps record "logs",
  // "credential store", "tray" and "microphone" as they run.
  app::Services services() const {
    app::Services s;
    s.account = account;
    s.brokers = brokers;
    s.core = core;
    s.support = support;
    s.acceptance = runner;
    s.thumbnails = thumbnails;
    s.steps.open_logs = [r = recorder](shell::App&) { r->add("logs"); };
    s.steps.prepare_credential_store = [r = recorder](shell::App&) { r->add("credential store"); };
    s.steps.build_tray = [r = recorder, answer = tray_answer](shell::App&) {
      r->add("tray");
      return answer;
    };
    s.steps.install_microphone_rule = [r = recorder, answer = microphone_answer](shell::App&) {
      r->add("microphone");
      return answer;
    };
    s.handlers.window_event = [](shell::App&, const shell::WindowEvent&) { return false; };
    s.handlers.menu_event = [](shell::App&, const shell::MenuEvent&) {};
    s.handlers.run_event = [](shell::App&, shell::RunEvent&) {};
    s.allow_navigation = [](const shell::NavigationRequest& request) { return shell::is_app_uri(request.uri); };
    return s;
  }
};

}  // namespace tarn::test
