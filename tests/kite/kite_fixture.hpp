// The Kite login's world: the in-memory vault with its fault injection, the
// application state with the fake ports (the core link records its pushes and
// answers as scripted), a recording audit port, the broker fake as Kite
// (profile and logout), a set clock, and a fresh login registry and list of
// unrevoked tokens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "broker_forms/ask.hpp"
#include "secrets/naming.hpp"
#include "support/broker_fake.hpp"
#include "support/vault_app.hpp"

namespace tarn::test {

inline const std::string kProfilePath = "/user/profile";
inline const std::string kLogoutPath = "/session/token";
// Wednesday 2026-12-16 20:00 IST (14:30 UTC).
inline constexpr std::int64_t kWednesdayEvening = 1'797'431'400;

inline std::string kite_key(std::string_view name) { return auth::kite_vault_key(name); }
// The vault keys of the Kite names.
namespace kite_keys {
inline const std::string kPin = kite_key(auth::kKitePinnedUserId);
inline const std::string kKey = kite_key(auth::kKiteApiKey);
inline const std::string kToken = kite_key(auth::kKiteAccessToken);
inline const std::string kIssued = kite_key(auth::kKiteIssuedAt);
inline const std::string kSecret = kite_key(auth::kKiteApiSecret);
}  // namespace kite_keys

// One row's text answer against the expected one, the row named.
inline void expect_text_result(const Result<std::string>& got, const Result<std::string>& want, const char* row) {
  ASSERT_EQ(got.ok(), want.ok()) << row << ": " << (got ? *got : got.error());
  if (got) {
    EXPECT_EQ(*got, *want) << row;
  } else {
    EXPECT_EQ(got.error(), want.error()) << row;
  }
}

// A Kite profile answer for `user_id`.
inline BrokerAnswer profile_of(const std::string& user_id) {
  return BrokerAnswer{200, nlohmann::json{{"status", "success"}, {"data", {{"user_id", user_id}}}}.dump()};
}

// Answers every window request with the values it was given, or dismisses
// it; records the titles and fields it was shown.
class ScriptedWindow final : public broker_forms::CredentialWindowPresenter {
 public:
  // none dismisses the window.
  std::optional<nlohmann::json> values = nlohmann::json::object();

  bool present(broker_forms::WindowRequest request) override {
    {
      std::lock_guard lock(mutex_);
      titles_.push_back(request.title);
      fields_.push_back(request.fields);
    }
    request.reply.send(values);
    return true;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<std::vector<broker_forms::Field>> fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
  std::vector<std::vector<broker_forms::Field>> fields_;
};

class KiteWorld : public VaultApp {
 protected:
  void SetUp() override {
    VaultApp::SetUp();
    auth::testing::reset_broker_attempt_registry();
    auth::testing::reset_unrevoked_zerodha_tokens();
    app::app_services(app_).unix_clock = [this] { return clock_.load(); };
    app::app_services(app_).credential_window = window_;
    broker_.script("DELETE", kLogoutPath, BrokerAnswer{200, R"({"status":"success","data":true})"});
  }
  void TearDown() override {
    broker_.release();
    auth::testing::reset_unrevoked_zerodha_tokens();
    auth::testing::reset_broker_attempt_registry();
    VaultApp::TearDown();
  }

  // Kite's logout requests, as "DELETE {target}".
  std::vector<std::string> logouts() const {
    std::vector<std::string> out;
    for (const auto& request : broker_.requests()) {
      if (request.path == kLogoutPath) out.push_back(request.method + " " + request.target);
    }
    return out;
  }
  std::size_t profile_requests() const {
    std::size_t count = 0;
    for (const auto& request : broker_.requests()) count += request.path == kProfilePath ? 1 : 0;
    return count;
  }
  // The vault without the broker service's records.
  std::map<std::string, std::string> kite_vault() const { return vault(); }
  // The pending-revocation records of the broker vault service.
  std::map<std::string, std::string> broker_records() const {
    return backend_->entries(std::string(auth::kBrokerVaultService));
  }
  // The number of writes (sets) of one vault key.
  std::size_t writes_of(const std::string& key) const {
    std::size_t count = 0;
    for (const auto& call : backend_->calls()) {
      count += call.op == secrets::Op::set && call.user == key ? 1 : 0;
    }
    return count;
  }
  bool hydrated() const { return app::app_state(app_).session->hydrated.load(); }

  std::atomic<std::int64_t> clock_{kWednesdayEvening};
  std::shared_ptr<ScriptedWindow> window_ = std::make_shared<ScriptedWindow>();
  BrokerFake broker_;
};

}  // namespace tarn::test
