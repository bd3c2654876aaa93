// The evidence forms in the real window after a real first run (the program
// built from first_run_window.cpp with the evidence walk), the stand-in core
// answering from the interface's fixtures: a typed value answer refused by
// the core with a 400 body reaches the page through the host's relay, whose
// text the card shows with the typed value kept, in WebKit with no policy
// violation.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_EVIDENCE_PROGRAM;

json evidence_routes() {
  json routes = window_run::shell_routes();
  routes.update(window_run::routes_from_fixtures({
      {"/research/inputs", "research.inputs", "pending"},
      {"/research/input", "research.inputSubmit", "value-not-finite"},
  }));
  return routes;
}

// The bodies the stand-in received on a path, in order.
std::vector<json> bodies_sent(const std::filesystem::path& data, const std::string& path) {
  std::vector<json> bodies;
  for (const json& event : window_run::standin_events(data, "request")) {
    if (event.value("path", "") == path) bodies.push_back(event.value("body", json()));
  }
  return bodies;
}

TEST(EvidenceWindow, AValueRefusedWithA400BodyShowsItsTextThroughTheRelay) {
  window_run::Sandbox sandbox(evidence_routes());
  ASSERT_TRUE(sandbox.bus_ok());
  testing::Child program({kProgram}, sandbox.env());

  const auto found = window_run::read_until_report(program, 200s);
  const json& report = found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_EQ(report["last"], "shell") << report.dump();
  EXPECT_EQ(report.value("error", json()), json()) << report.dump();
  EXPECT_EQ(report["inputsButton"], "Inputs (4)") << report.dump();
  EXPECT_EQ(report["sheetTitle"], "Research inputs") << report.dump();
  EXPECT_EQ(report["refusal"], "The value must be a finite number.") << report.dump();
  EXPECT_EQ(report["valueKept"], "1,250.5") << report.dump();
  EXPECT_EQ(report["afterCancel"], "cleared") << report.dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump();
  ASSERT_TRUE(found.snapshots.contains("evidence-refused"));
  EXPECT_GT(std::filesystem::file_size(found.snapshots.at("evidence-refused")), 1000u);

  const std::vector<json> sent = bodies_sent(sandbox.data(), "/research/input");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("input_id", ""), "in-101") << sent[0].dump();
  EXPECT_EQ(sent[0].value("mode", ""), "value") << sent[0].dump();
  EXPECT_EQ(sent[0].value("value", 0.0), 1250.5) << sent[0].dump();
  EXPECT_EQ(sent[0].value("source_label", ""), "Shareholding pattern, Dec quarter") << sent[0].dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarn::app
