// The account code against the fake account server: the session fixture
// (in-memory vault, data folder, session context) plus the fake, the client's
// base pointed at it, the events of the sign-in code and the audit trail
// recorded. No proxy from the environment stands in between.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/account_client.hpp"
#include "auth/sign_in.hpp"
#include "secrets/audit.hpp"
#include "session_fixture.hpp"
#include "support/fake_account_server.hpp"
#include "support/fake_services.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"

namespace tarn::auth {

struct SentEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const SentEvent&) const = default;
};

inline void PrintTo(const SentEvent& e, std::ostream* os) { *os << e.name << " " << e.payload.dump(); }

class EventRecord {
 public:
  void add(std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// "{action} {detail}" per audited action.
class AuditRecord final : public secrets::AuditSink {
 public:
  void record(std::string_view action, std::string_view detail) override {
    lines_.add(std::string(action) + " " + std::string(detail));
  }
  std::vector<std::string> lines() const { return lines_.events(); }

 private:
  test::Recorder lines_;
};

inline SentEvent failed_event(std::string_view detail) { return {"oauth://failed", {{"detail", detail}}}; }

class AccountFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      env_.set(name, std::nullopt);
    }
    set_account_api_base_override(server_.base());
    secrets::set_audit_sink(audit_);
  }
  void TearDown() override {
    secrets::set_audit_sink(nullptr);
    SessionFixture::TearDown();
  }

  // The scope over the fixture's context, which outlives every task a test
  // starts.
  SignInScope sign_in_scope() {
    return SignInScope{std::shared_ptr<SessionContext>(std::shared_ptr<void>(), session_.get()), data_,
                       [events = events_](std::string_view name, const nlohmann::json& payload) {
                         events->add(name, payload);
                       }};
  }

  std::vector<SentEvent> events() const { return events_->events(); }

  tarn::testing::ScopedEnv env_;
  test::FakeAccountServer server_;
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  std::shared_ptr<AuditRecord> audit_ = std::make_shared<AuditRecord>();
};

}  // namespace tarn::auth
