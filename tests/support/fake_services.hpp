// Programmable fakes of the neighbouring modules' ports, and a Services
// bundle built from them whose start-up steps record their order. The real
// modules are bound in src/app/host_services.cpp; tests of the host shell use these.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "app/state.hpp"
#include "async/one_shot.hpp"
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

// A door at which a fake's calls wait until the test opens it. The test can
// wait until calls have arrived; once opened it stays open, also for later
// calls. Open every hold a test set before the test ends.
class Hold {
 public:
  // The fake's side: counts the arrival, then waits for the door to open.
  asio::awaitable<void> pass() {
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
    }
    arrival_.notify_all();
    co_await opened_.wait();
  }

  // The test's side: blocks until `count` calls have arrived in all, or
  // answers false when `limit` passes first.
  bool wait_arrived(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return arrival_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  std::size_t arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void release() { opened_.set(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrival_;
  std::size_t arrived_ = 0;
  async::OneShot<> opened_;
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

  std::optional<std::string> require_core_access(const shell::App&) override {
    {
      std::lock_guard lock(mutex_);
      ++gate_calls_;
      if (closing_ && gate_calls_ > closing_->passes) return closing_->sentence;
    }
    return gate;
  }
  // Plays a sign-out that lands while a command runs: counting from now, the
  // gate answers the first `passes` calls as `gate` says and refuses every
  // later one with `sentence`. Any thread; reopen_gate ends it.
  void close_gate_after(std::size_t passes, std::string sentence) {
    std::lock_guard lock(mutex_);
    gate_calls_ = 0;
    closing_ = Closing{passes, std::move(sentence)};
  }
  void reopen_gate() {
    std::lock_guard lock(mutex_);
    closing_.reset();
  }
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
  struct Closing {
    std::size_t passes = 0;
    std::string sentence;
  };

  mutable std::mutex mutex_;
  std::vector<Handoff> handoffs_;
  std::size_t gate_calls_ = 0;     // since close_gate_after
  std::optional<Closing> closing_;
};

class FakeBrokers final : public auth::BrokerServices {
 public:
  std::optional<std::filesystem::path> logs_dir;
  Result<bool> retirement = false;

  std::optional<std::filesystem::path> logs_parent_dir() override { return logs_dir; }
  // Records "cancel broker logins" on the recorder when there is one.
  void cancel_all_broker_logins() override {
    if (recorder) recorder->add("cancel broker logins");
    ++logins_cancelled_;
  }
  int logins_cancelled() const { return logins_cancelled_.load(); }
  std::shared_ptr<Recorder> recorder;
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
  std::atomic<int> logins_cancelled_{0};
};

// Records "stop speech" on the recorder when there is one, waits at the
// hold when there is one, then answers. speak records the text and answers
// speak_answer.
class FakeSpeech final : public speech::SpeechServices {
 public:
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Hold> hold;
  asio::awaitable<void> stop_active_speech(speech::SpeechState&) override {
    if (recorder) recorder->add("stop speech");
    ++stops_;
    if (hold) co_await hold->pass();
  }
  int stops() const { return stops_.load(); }

  // What speak answers; the texts it was given, in order.
  Status speak_answer = Ok{};
  asio::awaitable<Status> speak(speech::SpeechState&, std::string text, std::uint64_t) override {
    {
      std::lock_guard lock(mutex_);
      spoken_.push_back(std::move(text));
    }
    co_return speak_answer;
  }
  std::vector<std::string> spoken() const {
    std::lock_guard lock(mutex_);
    return spoken_;
  }

  // What transcribe answers, with nothing recorded.
  Result<std::string> transcribe_answer = std::string();
  asio::awaitable<Result<std::string>> transcribe(speech::SpeechState&, std::string, std::vector<std::string>,
                                                  std::uint64_t) override {
    co_return transcribe_answer;
  }

 private:
  std::atomic<int> stops_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> spoken_;
};

class FakeCoreLink final : public core::CoreLink {
 public:
  // One call of call_core_operation as the fake received it.
  struct OperationCall {
    std::string operation;
    std::optional<std::string> query_json;
    std::optional<std::string> body_json;
    bool host = false;
    bool operator==(const OperationCall&) const = default;
  };
  using OperationAnswer = Result<core::CoreReply, core::CoreCallError>;

  std::chrono::seconds handshake{10};
  std::chrono::milliseconds stop_latency{0};
  Status stop_answer = Ok{};
  Result<core::CoreEndpoint> endpoint = fail(std::string("The core is not running yet."));
  Status push_answer = Ok{};

  std::chrono::seconds timing_contract_seconds(std::string_view section) override {
    record("timing " + std::string(section));
    return handshake;
  }
  Status hydrate_answer = Ok{};
  asio::awaitable<Status> ensure_core_started(shell::App) override {
    record("ensure started");
    co_return hydrate_answer;
  }
  asio::awaitable<Status> start_and_hydrate_core(shell::App) override {
    record("start and hydrate");
    co_return hydrate_answer;
  }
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
  // Records the document, waits at the push hold when there is one, then
  // answers push_answer.
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string document_json) override {
    record("push");
    std::shared_ptr<Hold> hold;
    {
      std::lock_guard lock(mutex_);
      pushed_.push_back(std::move(document_json));
      hold = push_hold_;
    }
    if (hold) co_await hold->pass();
    co_return push_answer;
  }
  // Records the call, waits at the operation's hold and for its delay when
  // there are any, then answers the operation's script (200 with "{}" when
  // it has none).
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string operation, std::optional<std::string> query_json,
      std::optional<std::string> body_json, bool host) override {
    record("call " + operation);
    std::shared_ptr<Hold> hold;
    std::chrono::milliseconds delay{0};
    OperationAnswer answer = core::CoreReply{200, "{}"};
    {
      std::lock_guard lock(mutex_);
      operation_calls_.push_back(OperationCall{operation, std::move(query_json), std::move(body_json), host});
      if (const auto it = operation_holds_.find(operation); it != operation_holds_.end()) hold = it->second;
      if (const auto it = operation_delays_.find(operation); it != operation_delays_.end()) delay = it->second;
      if (const auto it = scripts_.find(operation); it != scripts_.end() && !it->second.empty()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    }
    if (hold) co_await hold->pass();
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return answer;
  }
  void cancel_all_core_requests(const shell::App& app) override {
    record("cancel all");
    app::app_state(app).requests->cancel_all();
  }

  // The answers to the next calls of `operation`, in order; the last one
  // answers every call after it. Replaces an earlier script.
  void script(const std::string& operation, std::vector<OperationAnswer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[operation] = std::move(answers);
  }
  void script(const std::string& operation, OperationAnswer answer) {
    script(operation, std::vector<OperationAnswer>{std::move(answer)});
  }
  // From now on calls of `operation` wait at the returned hold.
  std::shared_ptr<Hold> hold_operation(const std::string& operation) {
    auto hold = std::make_shared<Hold>();
    std::lock_guard lock(mutex_);
    operation_holds_[operation] = hold;
    return hold;
  }
  // From now on calls of `operation` answer only after `delay` (after any
  // hold); the wait ends early when the caller abandons the call.
  void delay_operation(const std::string& operation, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    operation_delays_[operation] = delay;
  }
  // From now on pushes wait at the returned hold.
  std::shared_ptr<Hold> hold_pushes() {
    auto hold = std::make_shared<Hold>();
    std::lock_guard lock(mutex_);
    push_hold_ = hold;
    return hold;
  }

  // "timing …", "ensure started", "start and hydrate", "start supervisor",
  // "reset channel", "stopped event", "stop …", "push", "call <operation>",
  // "cancel all".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every document handed to push_core_config, as sent.
  std::vector<std::string> pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }
  // Every call of call_core_operation, in arrival order.
  std::vector<OperationCall> operation_calls() const {
    std::lock_guard lock(mutex_);
    return operation_calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> pushed_;
  std::vector<OperationCall> operation_calls_;
  std::map<std::string, std::vector<OperationAnswer>> scripts_;
  std::map<std::string, std::shared_ptr<Hold>> operation_holds_;
  std::map<std::string, std::chrono::milliseconds> operation_delays_;
  std::shared_ptr<Hold> push_hold_;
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
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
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
    s.speech = speech;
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
