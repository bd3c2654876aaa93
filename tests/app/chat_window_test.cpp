// The chat tab in the real window after a real first run (the program built
// from first_run_window.cpp with the chat walk), the stand-in core answering
// the chat routes from the interface's fixtures: a first message is answered
// through the host's relay and drawn as Markdown in WebKit; a second waits in
// the core, and "Stop" cancels it through the relay, which the stand-in sees
// as a connection closed before its answer; no policy violation.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_CHAT_PROGRAM;

json answer(const std::string& name, const std::string& which) {
  const json f = window_run::fixture(name, which);
  return {{"status", f.value("status", 200)}, {"body", f["data"]}};
}

json chat_routes() {
  json routes = window_run::routes_from_fixtures({
      {"/state", "state.get", "no-model"},
      {"/profile", "profile.get", "none"},
      {"/chat/sessions", "chat.sessions", "two"},
      {"/research/state", "research.state", "list"},
      {"/portfolio/overview", "portfolio.overview", "holdings"},
  });
  // The first message answers at once; the second is held far beyond the test.
  json held = answer("chat.send", "table-code-link");
  held["delay"] = 120;
  routes["/chat"] = {{"sequence", json::array({answer("chat.send", "table-code-link"), held})}};
  return routes;
}

std::vector<std::string> closed_early(const std::filesystem::path& data) {
  std::vector<std::string> paths;
  for (const json& event : window_run::standin_events(data, "closed_early")) paths.push_back(event.value("path", ""));
  return paths;
}

TEST(ChatWindow, AnswersThroughTheRelayAndStopClosesTheHeldTurn) {
  window_run::Sandbox sandbox(chat_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 200s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["empty"], "Where should we begin?") << report.dump();
  EXPECT_EQ(report["table"], "Table, 2 rows") << report.dump();
  EXPECT_EQ(report["link"], "https://www.nseindia.example/notice") << report.dump();
  EXPECT_EQ(report["turns"], (json{"You", "Tarn"})) << report.dump();
  EXPECT_EQ(report["images"], 0) << report.dump();
  EXPECT_EQ(report["afterStop"], "Stopped") << report.dump();
  EXPECT_EQ(report["turnsAfterStop"], (json{"You", "Tarn", "You"})) << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  ASSERT_TRUE(found.snapshots.contains("chat-conversation"));
  EXPECT_GT(std::filesystem::file_size(found.snapshots.at("chat-conversation")), 1000u);

  // Stop closed the held turn's connection: the stand-in logs it once the
  // host's relay has dropped it.
  std::vector<std::string> closed;
  for (int i = 0; i < 40 && closed.empty(); ++i) {
    closed = closed_early(sandbox.data());
    if (closed.empty()) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"/chat"}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
