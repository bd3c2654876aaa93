// The first-run screens in the real window, signed in through the fake
// account server: the program (first_run_window.cpp) runs on a private
// session bus with no keyring and fresh home, data and cache folders, so its
// secrets go to the credentials file. The stand-in core answers the screens'
// core routes from the interface test kit's fixture files.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/test_support.hpp"
#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_FIRST_RUN_PROGRAM;

TEST(FirstRunWindow, EmailSignInStartsTheCoreThenSetupSavesLocalAndOnboardingSkipsToTheShell) {
  window_run::Sandbox sandbox(
      window_run::routes_from_fixtures({{"/state", "state.get", "no-model"}, {"/profile", "profile.get", "none"}}));
  ASSERT_TRUE(sandbox.bus_ok());
  const auto& data = sandbox.data();
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 150s);
  json report = found.report;
  const json vault = found.asked.contains("vault") ? found.asked.at("vault") : json();
  auto snapshots = found.snapshots;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  const auto credentials = (data / "credentials.json").string();
  EXPECT_EQ(report["first"], "sign-in") << report.dump();
  EXPECT_NE(report["credentialsNote"].get<std::string>().find("sealed with this computer's ID: " + credentials + "."),
            std::string::npos)
      << report["credentialsNote"];
  EXPECT_EQ(report["alert"]["text"], "Email or password is incorrect.Just signed up? Check your email for a confirmation link.")
      << report.dump();
  EXPECT_NE(report["alert"]["position"], "fixed") << "the refused password's alert is in the page's flow";
  EXPECT_EQ(report["alert"]["inForm"], true) << "the refused password's alert is inside the form";
  EXPECT_EQ(report["afterSignIn"], "setup") << report.dump();
  EXPECT_EQ(report["coreState"], "ready") << report.dump();
  EXPECT_EQ(report["afterSetup"], "onboarding") << report.dump();
  // Ticking the consent box at the end of the form moves nothing: a click
  // aimed at Save Profile next still lands on it.
  EXPECT_GT(report["consentBefore"]["scrollTop"], json(0)) << "the form is taller than the window: " << report.dump();
  EXPECT_EQ(report["consentAfter"]["checked"], true) << report.dump();
  EXPECT_EQ(report["consentAfter"]["saveEnabled"], true) << report.dump();
  EXPECT_EQ(report["consentAfter"]["saveTop"], report["consentBefore"]["saveTop"]) << report.dump();
  EXPECT_EQ(report["consentAfter"]["scrollTop"], report["consentBefore"]["scrollTop"]) << report.dump();
  EXPECT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  EXPECT_EQ(vault, (json{{"LLM_PROVIDER", "local"},
                         {"LLM_MODEL", "qwen3.8"},
                         {"LLM_BASE_URL", "http://127.0.0.1:11434/v1"},
                         {"LLM_API_KEY", "local-any"}}));
  for (const char* name : {"sign-in", "sign-in-alert", "setup", "onboarding", "onboarding-consent"}) {
    ASSERT_TRUE(snapshots.contains(name)) << name;
    EXPECT_GT(std::filesystem::file_size(snapshots[name]), 1000u) << name;
  }
  EXPECT_EQ(core::test::wait_for_event(data, "ready", 1s).has_value(), true) << "the stand-in core started";

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
