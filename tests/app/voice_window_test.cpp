// Voice in the real window after a real first run (the program built from
// first_run_window.cpp with the voice walk), the stand-in core answering the
// voice routes from the interface's fixtures: the overlay opens in WebKit,
// the live-key note follows the real vault's secret_status, the machine's
// microphone is heard or its capture failure shown, and a typed turn is
// answered, with no policy violation.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include <nlohmann/json.hpp>

#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_VOICE_PROGRAM;

constexpr const char* kKeyMissing =
    "Tarn Live couldn't start on your account. You can add your own Gemini Live key in Settings → Models. "
    "On-device recognition is still available.";

json voice_routes() {
  json routes = window_run::routes_from_fixtures({
      {"/state", "state.get", "openai-keyed"},
      {"/profile", "profile.get", "none"},
      {"/research/state", "research.state", "list"},
      {"/research/inputs", "research.inputs", "none"},
      {"/portfolio/overview", "portfolio.overview", "holdings"},
      {"/providers/capability", "providers.capability", "one-warning"},
      {"/voice/session", "voice.sessionCreate", "local"},
      {"/voice/context", "voice.context", "ok"},
      {"/voice/turn", "voice.turn", "plain"},
      {"/voice/action-receipt", "voice.actionReceipt", "ok"},
      {"/voice/abort", "voice.abort", "ok"},
      {"/voice/session/end", "voice.sessionEnd", "ok"},
  });
  // The recorded answer cannot know the turn's id: the stand-in echoes it.
  routes["/voice/turn"]["echo"] = json::array({"turn_id"});
  return routes;
}

TEST(VoiceWindow, OpensInWebKitShowsTheVaultsKeyNoteAndAnswersATypedTurn) {
  window_run::Sandbox sandbox(voice_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 200s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["keyNote"], kKeyMissing) << report.dump();
  // No microphone in CI: the capture failure is one of the overlay's texts.
  const std::string microphone = report.value("microphone", "");
  EXPECT_TRUE(microphone == "listening" || microphone == "Microphone access is off. Typed voice still works." ||
              microphone == "No usable microphone input.")
      << report.dump();
  EXPECT_EQ(report["answer"], "The news wire is open.") << report.dump();
  EXPECT_EQ(report["captions"], (json{"You", "Tarnagent"})) << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  ASSERT_TRUE(found.snapshots.contains("voice-overlay"));
  EXPECT_GT(std::filesystem::file_size(found.snapshots.at("voice-overlay")), 1000u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
