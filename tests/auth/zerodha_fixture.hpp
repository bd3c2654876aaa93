// The Zerodha retirement's world: the credentials-file vault in a temporary
// data folder whose "logs" folder is recorded (so the marker lives there), a
// recording audit sink, the broker fake as Kite, the fake core link and a
// supervisor record, and a fresh unrevoked list and login registry.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/zerodha_retirement.hpp"
#include "core/state.hpp"
#include "logs/process_log.hpp"
#include "secrets/credfile_fixture.hpp"
#include "secrets/inventory.hpp"
#include "secrets/naming.hpp"
#include "secrets/transaction.hpp"
#include "support/broker_fake.hpp"
#include "support/fake_services.hpp"
#include "support/vault_app.hpp"

namespace tarn::auth {
// Failures name the pair (test data) instead of its bytes.
inline void PrintTo(const ZerodhaToken& pair, std::ostream* os) { *os << "(" << pair.api_key << ", " << pair.access_token << ")"; }
}  // namespace tarn::auth

namespace tarn::test {

inline const std::string kKiteLogoutPath = "/session/token";
inline const std::string kKiteConfirmed = R"({"status":"success","data":true})";

class ZerodhaWorld : public secrets::CredentialsFile {
 protected:
  void SetUp() override {
    CredentialsFile::SetUp();
    choose();
    ASSERT_TRUE(secrets::credentials_file_state());
    logs::testing::forget_logs_dirs();
    logs::record_logs_dir(data_dir / "logs");
    secrets::set_audit_sink(audit_);
    auth::testing::reset_unrevoked_zerodha_tokens();
    auth::testing::reset_broker_attempt_registry();
    broker_.script("DELETE", kKiteLogoutPath, BrokerAnswer{200, kKiteConfirmed});
  }
  void TearDown() override {
    broker_.release();
    auth::testing::reset_broker_attempt_registry();
    auth::testing::reset_unrevoked_zerodha_tokens();
    secrets::set_audit_sink(nullptr);
    logs::testing::forget_logs_dirs();
    CredentialsFile::TearDown();
  }

  // A live core behind the fake link and in the supervisor record; it lists
  // `connections` and confirms every disconnect unless scripted otherwise.
  void core_running(const nlohmann::json& connections = nlohmann::json::array()) {
    core::CoreEndpoint endpoint;
    endpoint.token = "control-token";
    endpoint.pid = 4242;
    endpoint.port = 45123;
    core_->endpoint = endpoint;
    *supervisor_->live.lock() = endpoint;
    core_->script("brokers.connections", core::CoreReply{200, nlohmann::json{{"connections", connections}}.dump()});
    core_->script("brokers.disconnect", core::CoreReply{200, R"({"ok":true})"});
  }
  void core_state(const std::string& state) { supervisor_->status.lock()->state = state; }

  // The program's budgets: a logout over TLS takes seconds under the
  // sanitizers. Tests of a budget shorten theirs.
  auth::ZerodhaRetirementContext context() const { return auth::ZerodhaRetirementContext{core_, supervisor_}; }

  static void put_name(std::string_view name, const std::string& value) {
    ASSERT_TRUE(secrets::vault_transaction_set(auth::kite_vault_key(name), value));
  }
  static void put_key(const std::string& key, const std::string& value) {
    ASSERT_TRUE(secrets::vault_transaction_set(key, value));
  }
  static std::optional<std::string> name_value(std::string_view name) {
    auto value = secrets::vault_get_scoped(secrets::CredentialScope::portfolio, name);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  static std::optional<std::string> flag_value() {
    auto value = secrets::vault_get_scoped(secrets::CredentialScope::app, auth::kZerodhaRetirePendingName);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  static void put_record(const std::string& user, const std::string& secret) {
    auto entry = secrets::open_entry(auth::kBrokerVaultService, user);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->set(secret));
  }
  static std::map<std::string, std::string> records() {
    std::map<std::string, std::string> out;
    auto listed = secrets::list_stored_credentials(auth::kBrokerVaultService);
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& entry : *listed) out[entry.account] = entry.secret;
    }
    return out;
  }
  static std::vector<auth::ZerodhaToken> listed_pairs() {
    auto copy = auth::unrevoked_zerodha_tokens().copy();
    EXPECT_TRUE(copy);
    return copy ? *copy : std::vector<auth::ZerodhaToken>{};
  }
  std::filesystem::path marker() const { return data_dir / auth::kZerodhaCleanupMarker; }
  bool pending() const {
    auto answer = auth::zerodha_retirement_pending(data_dir);
    EXPECT_TRUE(answer.ok());
    return answer.ok() && answer.value();
  }
  // The logout requests' targets (path and query), in arrival order.
  std::vector<std::string> logouts() const {
    std::vector<std::string> out;
    for (const auto& request : broker_.requests()) {
      if (request.path == kKiteLogoutPath) out.push_back(request.method + " " + request.target);
    }
    return out;
  }
  std::vector<std::string> core_bodies(const std::string& operation) const {
    std::vector<std::string> out;
    for (const auto& call : core_->operation_calls()) {
      if (call.operation == operation) out.push_back(call.body_json.value_or("(none)"));
    }
    return out;
  }

  std::shared_ptr<AuditRecord> audit_ = std::make_shared<AuditRecord>();
  std::shared_ptr<FakeCoreLink> core_ = std::make_shared<FakeCoreLink>();
  std::shared_ptr<core::SupervisorShared> supervisor_ = std::make_shared<core::SupervisorShared>();
  BrokerFake broker_;
};

// The same world behind the program's dispatcher: the application state and
// the fake ports share the fixture's core link and supervisor record.
class ZerodhaApp : public ZerodhaWorld {
 protected:
  void SetUp() override {
    ZerodhaWorld::SetUp();
    fakes_.core = core_;
    app_.manage(app::make_app_state(std::chrono::seconds(10)));
    app_.manage(std::make_shared<app::Services>(fakes_.services()));
    supervisor_ = app::app_state(app_).supervisor;
  }

  std::shared_ptr<WaitedReply> start(std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = std::make_shared<WaitedReply>();
    shell::Invocation invocation(std::move(command), std::move(args), "main", reply);
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, std::move(invocation)));
    return reply;
  }
  // The answer, or "" when none came within 30 s (a retirement's logouts
  // take seconds under the sanitizers).
  std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    return start(std::move(command), std::move(args))->wait(std::chrono::seconds(30));
  }

  FakeServices fakes_;
  shell::App app_{std::make_shared<shell::Core>()};
};

// "pending-revocation-" + 64 hex digits, for a record named like a cleanup
// record.
inline std::string cleanup_name_of(const auth::ZerodhaToken& pair) { return auth::cleanup_record_name(pair); }

}  // namespace tarn::test
