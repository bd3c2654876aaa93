// Settings in the real window after a real first run (the program built from
// first_run_window.cpp with the settings walk): Ctrl+"," opens the account
// pane with the signed-in e-mail and the account's "Connected since" from the
// real bootstrap; a key for a second provider shows under "Connected
// providers" from the real llm_provider_keys; "Sign Out" goes through the real
// sign_out and leaves no session in the vault.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_SETTINGS_PROGRAM;

bool lists_provider(const json& keys, const std::string& id) {
  if (!keys.is_array()) return false;
  for (const json& entry : keys) {
    if (entry.value("provider", "") == id && (entry.value("stored", false) || entry.value("active", false))) return true;
  }
  return false;
}

TEST(SettingsWindow, OpensOnTheAccountAddsASecondProviderAndSignsOutThroughTheHost) {
  window_run::Sandbox sandbox(
      window_run::routes_from_fixtures({{"/state", "state.get", "no-model"}, {"/profile", "profile.get", "none"}}));
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 200s);
  json report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report["settingsPane"], "account") << report.dump();
  EXPECT_EQ(report["email"], "newuser@example.com") << report.dump();
  // The account's start as the real bootstrap reports it, written as a day.
  ASSERT_TRUE(report["connectedSince"].is_string()) << report.dump();
  EXPECT_TRUE(std::regex_match(report["connectedSince"].get<std::string>(), std::regex(R"(\d{1,2} [A-Z][a-z]{2} \d{4})")))
      << report.dump();
  EXPECT_FALSE(report["bootSince"].is_null()) << report.dump();

  EXPECT_TRUE(lists_provider(report["providerKeys"], "openai")) << report.dump();
  EXPECT_TRUE(lists_provider(report["providerKeys"], "local")) << report.dump();
  const json shown = report["connectedProviders"];
  EXPECT_NE(std::find(shown.begin(), shown.end(), json("OpenAI")), shown.end()) << report.dump();
  EXPECT_NE(std::find(shown.begin(), shown.end(), json("Local / advanced")), shown.end()) << report.dump();

  EXPECT_EQ(report["afterSignOut"], "sign-in") << report.dump();
  ASSERT_TRUE(found.asked.contains("session")) << report.dump();
  EXPECT_EQ(found.asked.at("session"), (json{{"token", false}})) << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  for (const char* name : {"settings-account", "settings-models"}) {
    ASSERT_TRUE(found.snapshots.contains(name)) << name;
    EXPECT_GT(std::filesystem::file_size(found.snapshots.at(name)), 1000u) << name;
  }

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
