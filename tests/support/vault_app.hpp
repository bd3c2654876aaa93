// An application handle for command tests that reach the vault: the
// in-memory vault, the application state, the fake ports, a recording audit
// port, and calls through the program's dispatcher that can be waited for
// from any thread (async bodies need no main loop).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "paths/paths.hpp"
#include "secrets/audit.hpp"
#include "secrets/memory_vault.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "support/fake_services.hpp"

namespace tarn::test {

// Where one call's answer goes.
class WaitedReply final : public shell::ReplySink {
 public:
  void deliver(std::string envelope) override {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(std::move(envelope));
    changed_.notify_all();
  }
  // The first answer, or "" when none came within `limit`.
  std::string wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !envelopes_.empty(); });
    return envelopes_.empty() ? std::string() : envelopes_.front();
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return !envelopes_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> envelopes_;
};

// Each audited action as "action|detail".
class AuditRecord final : public secrets::AuditSink {
 public:
  void record(std::string_view action, std::string_view detail) override {
    recorder_.add(std::string(action) + "|" + std::string(detail));
  }
  std::vector<std::string> lines() const { return recorder_.events(); }

 private:
  Recorder recorder_;
};

inline std::string ok_answer(const nlohmann::json& value) { return shell::ok_envelope(value); }
inline std::string err_answer(std::string_view text) { return shell::err_envelope(text); }

class VaultApp : public secrets::MemoryVault {
 protected:
  using Vault = std::map<std::string, std::string>;

  void SetUp() override {
    MemoryVault::SetUp();
    std::filesystem::remove(env_file());
    secrets::set_audit_sink(audit_);
    app_.manage(app::make_app_state(std::chrono::seconds(10)));
    app_.manage(std::make_shared<app::Services>(fakes_.services()));
  }
  void TearDown() override {
    std::filesystem::remove(env_file());
    secrets::set_audit_sink(nullptr);
    MemoryVault::TearDown();
  }

  // The data folder's ".env", where an earlier edition named the model
  // provider; no test leaves one behind.
  static std::filesystem::path env_file() { return paths::resolve_data_dir() / ".env"; }

  // A fresh vault with these entries, a fresh audit record, and the core
  // link's pushes accepted again.
  void reset(const Vault& entries = {}) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    for (const auto& [key, value] : entries) put(key, value);
    audit_ = std::make_shared<AuditRecord>();
    secrets::set_audit_sink(audit_);
    fakes_.core->push_answer = Ok{};
  }
  std::vector<std::string> audit() const { return audit_->lines(); }

  // A live core in the supervisor's record and behind the fake link.
  void core_running() {
    core::CoreEndpoint endpoint;
    endpoint.token = "control-token";
    endpoint.pid = 4242;
    endpoint.port = 45123;
    fakes_.core->endpoint = endpoint;
    *app::app_state(app_).supervisor->live.lock() = endpoint;
  }

  // The documents pushed since the test's mark.
  std::vector<std::string> pushed_since(std::size_t mark) const {
    const auto all = fakes_.core->pushed();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }

  std::shared_ptr<WaitedReply> start(std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = std::make_shared<WaitedReply>();
    shell::Invocation invocation(std::move(command), std::move(args), "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply;
  }
  std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    return start(std::move(command), std::move(args))->wait();
  }

  FakeServices fakes_;
  std::shared_ptr<AuditRecord> audit_ = std::make_shared<AuditRecord>();
  shell::App app_{std::make_shared<shell::Core>()};
};

}  // namespace tarn::test
