// The portfolio tab and the broker section in the real window after a real
// first run (the program of portfolio_window.cpp, which stores the two Kite
// names in the vault first), the stand-in core answering from the
// interface's fixtures: the ledger and the broker section draw in WebKit
// with no policy violation; the "Kite" button shows through the real
// secret_status and kite_status; "Disconnect" reaches the real
// broker_disconnect, which the stand-in sees as brokers.disconnect with the
// connection's id, and the list is read again; the account pane's "Broker
// keys" row comes from the real broker_credential_status.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_PORTFOLIO_PROGRAM;
constexpr const char* kConnectionId = "0123456789abcdef0123456789abcdef";
constexpr const char* kListPath = "/portfolio/connections";
constexpr const char* kDisconnectPath = "/portfolio/connections/disconnect";

json portfolio_routes() {
  json routes = window_run::shell_routes();
  routes.update(window_run::routes_from_fixtures({
      {"/portfolio/overview", "portfolio.overview", "book"},
      {"/portfolio/state", "portfolio.state", "two-manual"},
      {kListPath, "brokers.connections", "upstox"},
  }));
  routes[kDisconnectPath] = {{"status", 200}, {"body", {{"ok", true}}}};
  return routes;
}

TEST(PortfolioWindow, DrawsTheLedgerAndBrokersAndDisconnectsThroughTheHost) {
  window_run::Sandbox sandbox(portfolio_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 240s);
  const json& report = found.report;
  ASSERT_TRUE(found.asked.contains("kite-names")) << "the program did not store the Kite names";
  ASSERT_EQ(found.asked.at("kite-names"), (json{{"stored", true}}));
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["ledger"], (json{"INFY", "RELIANCE", "TCS"})) << report.dump();
  EXPECT_EQ(report["kiteButton"], "Kite") << report.dump();
  EXPECT_EQ(report["connection"], "UP4321 · connected") << report.dump();
  EXPECT_EQ(report["kiteDetail"], "Key saved — not verified") << report.dump();
  EXPECT_EQ(report["confirmText"], "Removes the stored credentials for Upstox family. Holdings already imported stay on this computer.")
      << report.dump();
  EXPECT_EQ(report["disconnectError"], json()) << report.dump();
  ASSERT_TRUE(report["brokerKeys"].is_array()) << report.dump();
  ASSERT_EQ(report["brokerKeys"].size(), 3u) << report.dump();
  // The host's inventory counts the stored Kite key as one broker
  // credential (no broker session is saved), kept in the vault it names.
  const std::string where = report["brokerKeys"][1].get<std::string>();
  EXPECT_TRUE(where.ends_with(" · this computer's vault") && where.size() > std::string(" · this computer's vault").size())
      << report.dump();
  EXPECT_EQ(report["brokerKeys"][2], "1 CONNECTION") << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  for (const char* name : {"portfolio-ledger", "portfolio-connections"}) {
    ASSERT_TRUE(found.snapshots.contains(name)) << name;
    EXPECT_GT(std::filesystem::file_size(found.snapshots.at(name)), 1000u) << name;
  }

  // The stand-in saw the disconnect with the connection's id, and a read of
  // the list after it.
  std::vector<json> requests;
  std::size_t disconnect_at = 0;
  for (int i = 0; i < 40 && disconnect_at == 0; ++i) {
    requests = window_run::standin_events(sandbox.data(), "request");
    for (std::size_t at = 0; at < requests.size(); ++at) {
      if (requests[at].value("path", "") == kDisconnectPath) disconnect_at = at + 1;
    }
    if (disconnect_at == 0) std::this_thread::sleep_for(250ms);
  }
  ASSERT_GT(disconnect_at, 0u) << "no brokers.disconnect reached the stand-in";
  const json& disconnect = requests[disconnect_at - 1];
  EXPECT_EQ(disconnect.value("method", ""), "POST");
  EXPECT_EQ(disconnect["body"], (json{{"connection_id", kConnectionId}}));
  bool read_again = false;
  for (std::size_t at = disconnect_at; at < requests.size(); ++at) {
    if (requests[at].value("path", "") == kListPath && requests[at].value("method", "") == "GET") read_again = true;
  }
  EXPECT_TRUE(read_again) << "the connection list was not read again after the disconnect";

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
