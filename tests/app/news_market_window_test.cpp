// The news wire and the market report in the real window after a real first
// run (the program built from first_run_window.cpp with the news walk), the
// stand-in core answering news.* and marketMove.* from the interface's
// fixtures: the wire and the report draw in WebKit with no policy violation;
// a story opens through the real open_external, which a stand-in opener
// first on PATH records; an image link naming a loopback address is refused
// by the real news_thumbnail, so its story keeps its monogram.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_NEWS_MARKET_PROGRAM;
constexpr const char* kOpenerDir = TARN_TEST_OPENER_DIR;

json news_market_routes() {
  json routes = window_run::shell_routes();
  routes.update(window_run::routes_from_fixtures({
      {"/news/gather", "news.gather", "wire"},
      {"/news/state", "news.state", "feeds"},
      {"/market_move/state", "marketMove.state", "reported"},
      {"/market_move/report", "marketMove.report", "full"},
  }));
  return routes;
}

// The addresses the stand-in opener was given, once it has written any.
std::vector<std::string> opened(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40 && lines.empty(); ++i) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) std::this_thread::sleep_for(250ms);
  }
  return lines;
}

TEST(NewsMarketWindow, DrawsTheWireAndTheReportOpensAStoryAndRefusesALoopbackImage) {
  window_run::Sandbox sandbox(news_market_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  const std::filesystem::path opened_file = sandbox.data() / "opened.txt";
  auto env = sandbox.env();
  const char* path = std::getenv("PATH");
  env["PATH"] = std::string(kOpenerDir) + ":" + (path ? path : "/usr/bin:/bin");
  env["TARN_TEST_OPENED"] = opened_file.string();
  testing::Child program({kProgram}, env);

  const auto found = window_run::read_until_report(program, 200s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["stories"], (json{"RBI holds rates", "Rupee steady", "Banks slide on deposit costs"})) << report.dump();
  EXPECT_EQ(report["loopbackThumb"], "E") << report.dump();
  EXPECT_EQ(report["loopbackImg"], json()) << report.dump();
  EXPECT_EQ(report["thumbnailsOn"], "true") << report.dump();
  EXPECT_EQ(report["loopbackAnswer"], (json{{"refused", "Images are only fetched from public addresses."}})) << report.dump();
  EXPECT_EQ(report["warnings"],
            (json{"Best available data is stale — treat as uncertain context, not live tape.",
                  "gdelt, newsapi failed to respond — showing the remaining coverage."}))
      << report.dump();
  EXPECT_EQ(report["reportHeading"], "Banks dragged the Nifty lower") << report.dump();
  EXPECT_EQ(report["reasons"], (json{"Banks slid on deposit costs", "IT steadied on a weaker rupee"})) << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  for (const char* name : {"news-wire", "market-report"}) {
    ASSERT_TRUE(found.snapshots.contains(name)) << name;
    EXPECT_GT(std::filesystem::file_size(found.snapshots.at(name)), 1000u) << name;
  }
  EXPECT_EQ(opened(opened_file), (std::vector<std::string>{"https://wire.example/rupee"}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
