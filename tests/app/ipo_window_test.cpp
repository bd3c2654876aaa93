// The IPO offering view in the real window after a real first run (the
// program built from first_run_window.cpp with the IPO walk), the stand-in
// core answering the IPO routes from the interface's fixtures: the IPOs mode
// lists the current and saved offerings, and a saved one draws its offering
// view in WebKit with no policy violation.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_IPO_PROGRAM;

json ipo_routes() {
  json routes = window_run::shell_routes();
  routes.update(window_run::routes_from_fixtures({
      {"/ipo/current", "ipo.current", "listed"},
      {"/ipo/list", "ipo.list", "saved"},
      {"/ipo/state?offering_id=ipo-aurora", "ipo.state", "full"},
  }));
  return routes;
}

TEST(IpoWindow, DrawsTheOfferingViewFromTheSavedList) {
  window_run::Sandbox sandbox(ipo_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 200s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["saved"], (json{"Aurora Cables Limited", "Heron Logistics"})) << report.dump();
  EXPECT_EQ(report["current"], "Aurora Cables Limited") << report.dump();
  EXPECT_EQ(report["seal"], "✓ Official record") << report.dump();
  EXPECT_EQ(report["title"], "Aurora Cables Limited") << report.dump();
  EXPECT_EQ(report["sections"],
            (json{"Offer terms & timeline", "Restated financial statements", "Earnings quality & durability",
                  "Price-band valuation", "Official subscription demand",
                  "Unofficial grey market — not an exchange market", "Synthesis & durability",
                  "Evidence & source receipts", "Unresolved gaps"}))
      << report.dump();
  EXPECT_EQ(report["band"], "₹412–₹434") << report.dump();
  EXPECT_EQ(report["filed"], "2 / 9 filed") << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  ASSERT_TRUE(found.snapshots.contains("ipo-offering-view"));
  EXPECT_GT(std::filesystem::file_size(found.snapshots.at("ipo-offering-view")), 1000u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
