// The chat tab in the real window after a real first run (the program built
// from first_run_window.cpp with the chat walk), the stand-in core answering
// the chat routes from the interface's fixtures: a first message is answered
// through the host's relay and drawn as Markdown in WebKit; a second waits in
// the core, and "Stop" cancels it through the relay, which the stand-in sees
// as a connection closed before its answer; no policy violation.
#include <gtest/gtest.h>

#include <signal.h>


#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_CHAT_PROGRAM;

json chat_routes() {
  json routes = window_run::shell_routes();
  routes.update(window_run::routes_from_fixtures({{"/chat/sessions", "chat.sessions", "two"}}));
  // The first message answers at once; the second is held far beyond the test.
  json held = window_run::route_answer("chat.send", "table-code-link");
  held["delay"] = 120;
  routes["/chat"] = {{"sequence", json::array({window_run::route_answer("chat.send", "table-code-link"), held})}};
  return routes;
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
  const json heard = found.asked.count("heard") ? found.asked.at("heard") : json();
  EXPECT_EQ(heard, (json{{"path", "/chat"}, {"count", 2}, {"heard", true}})) << "Stop came before the core held the turn";
  for (const char* name : {"chat-conversation", "chat-waiting"}) {
    ASSERT_TRUE(found.snapshots.contains(name)) << name;
    EXPECT_GT(std::filesystem::file_size(found.snapshots.at(name)), 1000u) << name;
  }

  // Stop closed the held turn's connection: the stand-in logs it once the
  // host's relay has dropped it.
  EXPECT_EQ(window_run::closed_early_paths(sandbox.data(), 10s), (std::vector<std::string>{"/chat"}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
