// Sign-out, deletion and the session check as the program runs them: an
// application handle with the fake neighbours (core link, broker logins,
// speech) and a fresh application state, over the in-memory vault, the data
// folder the program resolves and the fake account server. The events the
// account code sends, the warnings of the session target and the audit
// trail are recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "app/events.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/gate.hpp"
#include "auth/verify.hpp"
#include "paths/paths.hpp"
#include "shell/detail/core.hpp"
#include "support/log_capture.hpp"

namespace tarn::auth {

class SignOutFixture : public AccountFixture {
 public:
  void SetUp() override {
    AccountFixture::SetUp();
    data_ = paths::resolve_data_dir();
    std::filesystem::remove_all(data_);
    fakes_.brokers->recorder = fakes_.recorder;
    fakes_.speech->recorder = fakes_.recorder;
    app_.manage(std::make_shared<app::Services>(fakes_.services()));
    app_.manage(app::make_app_state(std::chrono::seconds(10)));
    app::fill_app_handle_slot(app_);
    for (const char* name : {"account://signed-out", "oauth://failed", "core://status", "core://crashed"}) {
      app_.listen(name, [events = events_](std::string_view event, const nlohmann::json& payload) {
        events->add(event, payload);
      });
    }
  }
  void TearDown() override {
    testing::set_wall_clock({});
    std::filesystem::remove_all(data_);
    AccountFixture::TearDown();
  }

  SessionContext& app_session() { return *app::app_state(app_).session; }

  // A signed-in account's four entries.
  void save_session(const std::string& token = "s1") {
    put(app("AUTH_SESSION_TOKEN"), token);
    put(app("AUTH_EMAIL"), "user@example.com");
    put(app("AUTH_PROVIDER"), "google");
    put(app("AUTH_SINCE"), "1700000000");
  }
  // The names of the app entries left in the vault.
  std::vector<std::string> app_entries() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : vault()) {
      if (key.starts_with("app/")) names.push_back(key.substr(4));
    }
    return names;
  }
  // The tokens of the logout requests, in order.
  std::vector<std::string> logouts() const {
    std::vector<std::string> tokens;
    for (const auto& request : server_.requests_to("/v1/auth/logout")) tokens.push_back(request.body.value("token", ""));
    return tokens;
  }
  // Warnings of the session target, without the prefix.
  std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    for (const std::string& line : log_.lines()) {
      if (line.starts_with("WARN auth::session ")) found.push_back(line.substr(19));
    }
    return found;
  }
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> found;
    for (const SentEvent& e : events()) {
      if (e.name == name) found.push_back(e.payload.dump());
    }
    return found;
  }
  // What the next launch finds: a fresh context over the same folder and vault.
  SignoutState state_on_relaunch() const {
    SessionContext fresh;
    return check_signout_pending(fresh, data_);
  }
  // A marker's place taken by a folder that cannot be removed as a file.
  void block_with_folder(const std::filesystem::path& marker) {
    std::filesystem::create_directories(marker / "inside");
  }
  void write_marker(const std::filesystem::path& marker) { ASSERT_TRUE(write_cleanup_marker(marker).ok()); }

  test::LogCapture log_;
  test::FakeServices fakes_;
  shell::App app_{std::make_shared<shell::Core>()};
};

// "null" for success, else the failure text.
inline std::string answer_text(const Status& done) { return done ? "null" : done.error(); }

}  // namespace tarn::auth
