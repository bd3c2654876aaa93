// The research desk in the real window after a real first run (the program
// built from first_run_window.cpp with the research walk), the stand-in core
// answering the research routes from the interface's fixtures: a stock run
// shows its first turn's progress while the second waits in the core;
// "Stop" cancels that request through the host's relay, which the stand-in
// sees as a connection closed before its answer; a filed dossier draws its
// verdict sheet in WebKit with no policy violation.
#include <gtest/gtest.h>

#include <signal.h>


#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_RESEARCH_PROGRAM;

json research_routes() {
  json routes = window_run::shell_routes();
  routes.update(window_run::routes_from_fixtures({
      {"/research/state?subject=RELIANCE", "research.state", "reliance-turn"},
      {"/research/state?detail=cursor&subject=RELIANCE", "research.state", "cursor"},
      {"/research/state?subject=TCS", "research.state", "reliance-done"},
      {"/research/valuation", "research.valuation", "blocks"},
      {"/research/tripwire_check", "research.tripwireCheck", "nothing"},
      {"/market/levels", "market.levels", "year"},
  }));
  // The first turn answers at once; the second is held far beyond the test.
  json held = window_run::route_answer("research.advance", "stage");
  held["delay"] = 120;
  routes["/research/advance"] = {{"sequence", json::array({window_run::route_answer("research.advance", "stage"), held})}};
  return routes;
}

TEST(ResearchWindow, RunsTwoTurnsStopsThroughTheRelayAndDrawsTheVerdictSheet) {
  window_run::Sandbox sandbox(research_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 200s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["listed"], (json{"RELIANCE", "TCS", "HDFCBANK", "INFY", "ZOMATO", "PAYTM"})) << report.dump();
  EXPECT_EQ(report["progress"], "2 · Industry & Position · step 2 of 10 (9 stages + audit)") << report.dump();
  EXPECT_EQ(report["runTitle"], "Research in progress") << report.dump();
  EXPECT_EQ(report["runningBadge"], "Running") << report.dump();
  EXPECT_EQ(report["afterStop"], "Research stopped") << report.dump();
  EXPECT_EQ(report["stopError"], json()) << report.dump();
  EXPECT_EQ(report["verdict"], "DOSSIER · REVISION 2FILED 10 SEP 2026RELIANCENSE  ·  ENERGY (nse)  ·  42 EVIDENCE ROWS  ·  1 OPERATOR-SUPPLIED FIELD")
      << report.dump();
  EXPECT_EQ(report["audit"], "passed") << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  for (const char* name : {"research-running", "research-verdict"}) {
    ASSERT_TRUE(found.snapshots.contains(name)) << name;
    EXPECT_GT(std::filesystem::file_size(found.snapshots.at(name)), 1000u) << name;
  }

  // Stop closed the held turn's connection: the stand-in logs it once the
  // host's relay has dropped it.
  EXPECT_EQ(window_run::closed_early_paths(sandbox.data(), 10s), (std::vector<std::string>{"/research/advance"}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
