// An application handle over the in-memory vault and the fake ports, with a
// running core, for the plugin commands and the re-arm task: commands run as
// tasks on the shell runtime, the core link's calls are recorded, and the
// re-arm events and the process log's records are kept.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "plugin_fixture.hpp"
#include "plugins/rearm.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "support/fake_services.hpp"
#include "support/log_capture.hpp"

namespace tarn::plugins {

using nlohmann::json;
using Entries = std::map<std::string, std::string>;
using CommandBodyFn = asio::awaitable<app::Answer> (*)(app::CommandCall);
using OperationAnswer = test::FakeCoreLink::OperationAnswer;

// The answers of bodies called directly go to the task's result instead.
class DiscardReply final : public shell::ReplySink {
 public:
  void deliver(std::string) override {}
};

// "error: <text>" or the value's compact JSON.
inline std::string shown(const Result<json>& answer) {
  return answer.ok() ? answer.value().dump() : "error: " + answer.error();
}

// An answer as a task's result (a future needs a default-constructible one).
inline std::string shown(const std::optional<Result<json>>& answer) {
  return answer ? shown(*answer) : std::string("no answer");
}

inline OperationAnswer reply(int status, std::string body) { return core::CoreReply{status, std::move(body)}; }
inline OperationAnswer call_error(std::string detail) {
  return Failure<core::CoreCallError>{core::CoreCallError{"transport", std::move(detail), std::nullopt}};
}

// One call as "operation body" (the body's JSON text, or "-" for none).
inline std::string call_text(const test::FakeCoreLink::OperationCall& call) {
  return call.operation + " " + call.body_json.value_or("-");
}

class PluginApp : public PluginVault {
 protected:
  void SetUp() override {
    PluginVault::SetUp();
    core::CoreEndpoint endpoint;
    endpoint.token = "control-token";
    endpoint.pid = 4242;
    endpoint.port = 45123;
    endpoint_ = endpoint;
    fakes_.core->endpoint = endpoint;
    app_.manage(app::make_app_state(std::chrono::seconds(10)));
    app_.manage(std::make_shared<app::Services>(fakes_.services()));
    app_.listen(std::string(kRearmEvent), [this](std::string_view, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload.dump());
    });
  }

  static asio::awaitable<std::optional<app::Answer>> boxed(asio::awaitable<app::Answer> task) {
    co_return co_await std::move(task);
  }

  // Starts a command body as a task on the shell runtime.
  std::future<std::optional<app::Answer>> start(CommandBodyFn body, const std::string& command, json args) {
    app::CommandCall call(app_, shell::Invocation(command, std::move(args), "main", std::make_shared<DiscardReply>()));
    return asio::co_spawn(async::shell_runtime().executor(), boxed(body(std::move(call))), asio::use_future);
  }
  std::optional<app::Answer> run(CommandBodyFn body, const std::string& command, json args) {
    return start(body, command, std::move(args)).get();
  }

  std::future<void> start_rearm() {
    std::shared_ptr<core::CoreLink> link = app::app_services(app_).core;
    return asio::co_spawn(async::shell_runtime().executor(), rearm_plugins(app_, std::move(link), endpoint_), asio::use_future);
  }

  // The recorded calls as "operation body"; each must have been made as the
  // host and without a query.
  std::vector<std::string> calls() const {
    std::vector<std::string> texts;
    for (const auto& call : fakes_.core->operation_calls()) {
      EXPECT_TRUE(call.host) << call.operation << ": a plugin call is the host's own";
      EXPECT_EQ(call.query_json, std::nullopt) << call.operation;
      texts.push_back(call_text(call));
    }
    return texts;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The records of the re-arm's target since the last reset_core(), as
  // "<level> <message>".
  std::vector<std::string> warnings() const {
    const std::string prefix = " " + std::string(kRearmLogTarget) + " ";
    std::vector<std::string> records;
    const auto lines = log_.lines();
    for (std::size_t i = log_mark_; i < lines.size(); ++i) {
      const auto at = lines[i].find(prefix);
      if (at != std::string::npos) records.push_back(lines[i].substr(0, at) + " " + lines[i].substr(at + prefix.size()));
    }
    return records;
  }
  auth::SessionContext& session() { return *app::app_state(app_).session; }

  // A fresh fake core (no scripts, holds or calls) and no events or records.
  void reset_core() {
    fakes_.core = std::make_shared<test::FakeCoreLink>();
    fakes_.core->endpoint = endpoint_;
    app::app_services(app_).core = fakes_.core;
    log_mark_ = log_.lines().size();
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  test::LogCapture log_;
  std::size_t log_mark_ = 0;
  test::FakeServices fakes_;
  core::CoreEndpoint endpoint_;
  shell::App app_{std::make_shared<shell::Core>()};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace tarn::plugins
