// The whole program along its main path in the real window: the stand-ins
// program (standins_window.cpp: the real start-up, the sealed stand-in core
// keeping its state in the data folder, the loopback account server of one
// account) on a private session bus with no keyring, walked through its page
// from sign-in to sign-out and in again (a typed voice turn on the way), then
// quit and launched again in the same folders, where the session and the
// chat are still there and the stand-in update service offers a newer release.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "shell/desktop_support.hpp"
#include "util/semver.hpp"
#include "window_run.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_STANDINS_PROGRAM;

struct Launch {
  window_run::Findings found;
  std::optional<int> exit;
  std::string stderr_tail;
};

// One launch of the program in the sandbox's folders with one walk, quit by
// SIGTERM once the page reported (as a desktop session ends it).
Launch launch(const window_run::Sandbox& sandbox, const std::string& walk, std::chrono::seconds limit) {
  const auto err = sandbox.data().parent_path().parent_path() / ("stderr-" + walk + ".log");
  Launch out;
  testing::Child program({kProgram, sandbox.data().string(), walk, err.string()}, sandbox.env());
  out.found = window_run::read_until_report(program, limit);
  program.signal(SIGTERM);
  out.exit = program.wait_exit(60s);
  std::ifstream in(err);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.stderr_tail = all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  return out;
}

std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

TEST(StandinsWindow, TheMainPathSignedInThenARelaunchKeepsTheSessionAndTheChat) {
  window_run::Sandbox sandbox(json::object());
  ASSERT_TRUE(sandbox.bus_ok());
  const auto started = std::chrono::steady_clock::now();

  const Launch first = launch(sandbox, "first", 300s);
  // Copies, whose operator[] reads a missing member as null.
  json report = first.found.report;
  ASSERT_TRUE(report.is_object()) << "no report from the first launch\n" << first.stderr_tail;
  EXPECT_EQ(report.value("failed", json()), json()) << report.dump(1);
  EXPECT_EQ(report.value("error", json()), json()) << report.dump(1);
  const std::vector<std::string> steps = {"sign-in",   "setup",  "onboarding", "settings-models", "settings-profile",
                                          "research",  "chat",   "voice",      "portfolio",       "market",
                                          "news",      "brokers", "support",   "sign-out",        "sign-in-again"};
  EXPECT_EQ(strings(report["done"]), steps) << report.dump(1);

  // Sign-in leads to setup; the model chosen there (not the provider's
  // first) is stored in the vault and is the one Settings shows running.
  EXPECT_EQ(report["sign-in"]["next"], "setup");
  json setup = report["setup"];
  ASSERT_TRUE(setup["chosen"].is_string()) << setup.dump();
  EXPECT_NE(setup["chosen"], setup["defaultModel"]);
  EXPECT_EQ(setup["next"], "onboarding");
  json vault = first.found.asked.contains("vault") ? first.found.asked.at("vault") : json();
  EXPECT_EQ(vault["LLM_PROVIDER"], "openai") << vault.dump();
  EXPECT_EQ(vault["LLM_MODEL"], setup["chosen"]) << vault.dump();
  EXPECT_EQ(report["settings-models"]["running"], setup["chosen"]);

  // The profile saved at onboarding is the one the preferences pane reads back.
  EXPECT_EQ(report["onboarding"]["next"], "shell");
  EXPECT_EQ(report["onboarding"]["error"], json());
  ASSERT_TRUE(report["onboarding"]["horizon"].is_string());
  EXPECT_EQ(report["settings-profile"]["horizon"], report["onboarding"]["horizon"]);

  // A dossier opened from the picker runs to its verdict sheet.
  json research = report["research"];
  ASSERT_TRUE(research["subject"].is_string()) << research.dump();
  ASSERT_TRUE(research["verdict"].is_string()) << research.dump();
  EXPECT_NE(research["verdict"].get<std::string>().find(research["subject"].get<std::string>()), std::string::npos)
      << research.dump();
  EXPECT_EQ(research["badge"], "Complete") << research.dump();
  EXPECT_EQ(research["audit"], "passed") << research.dump();

  // The chat's answer and the session it opened.
  json chat = report["chat"];
  EXPECT_EQ(chat["turns"], (json{"You", "Tarn"})) << chat.dump();
  ASSERT_TRUE(chat["answer"].is_string()) << chat.dump();
  EXPECT_FALSE(chat["answer"].get<std::string>().empty());
  ASSERT_FALSE(strings(chat["sessions"]).empty()) << chat.dump();

  // A typed voice turn: the core's answer to this very turn is shown under
  // the question and its action (the news screen) applied. The only error
  // line left may be the machine's microphone (none in CI), which listening
  // meets again once the turn is done: in live listening it ends live voice
  // with the notice that it could not connect.
  json voice = report["voice"];
  const json turn = window_run::fixture("voice.turn", "plain")["data"];
  ASSERT_TRUE(turn["display_text"].is_string()) << "the voice answer's fixture";
  const json error = voice["error"];
  EXPECT_TRUE(error.is_null() || error == "No usable microphone input." ||
              error == "Microphone access is off. Typed voice still works." ||
              error == "Gemini Live could not connect. Using on-device recognition." ||
              error == "Gemini Live could not connect. Type your question below.")
      << voice.dump();
  EXPECT_EQ(voice["answer"], turn["display_text"]) << voice.dump();
  EXPECT_EQ(voice["captions"], (json{{{"who", "You"}, {"text", voice["asked"]}},
                                     {{"who", "Tarnagent"}, {"text", turn["display_text"]}}}))
      << voice.dump();
  EXPECT_EQ(voice["results"], (json{"Opened news."})) << voice.dump();
  EXPECT_EQ(voice["newsShown"], true) << voice.dump();

  // The portfolio's holdings and values, the market report and the news
  // wire, each as the core answers them; the broker search.
  const auto in = [](const std::vector<std::string>& shown, const std::vector<std::string>& answered) {
    return !shown.empty() && std::ranges::all_of(shown, [&](const std::string& s) { return std::ranges::find(answered, s) != answered.end(); });
  };
  json portfolio = report["portfolio"];
  EXPECT_TRUE(in(strings(portfolio["holdings"]), strings(portfolio["coreHoldings"]))) << portfolio.dump();
  EXPECT_TRUE(std::ranges::any_of(strings(portfolio["totals"]), [](const std::string& l) { return l.starts_with("Market value "); }))
      << portfolio.dump();
  EXPECT_TRUE(report["market"]["heading"].is_string()) << report["market"].dump();
  EXPECT_TRUE(in(strings(report["news"]["stories"]), strings(report["news"]["coreStories"]))) << report["news"].dump();
  bool zerodha = false;
  for (const auto& name : strings(report["brokers"]["brokers"])) zerodha = zerodha || name.find("Zerodha") != std::string::npos;
  EXPECT_TRUE(zerodha) << report["brokers"].dump();

  // The diagnostic report names the running core's version (as the core
  // itself tells it) and an uptime no longer than the test has run.
  json support = report["support"];
  ASSERT_TRUE(support["appCore"].is_string()) << support.dump();
  ASSERT_TRUE(support["version"].is_string()) << support.dump();
  const std::string app_core = support["appCore"];
  const std::string version = support["version"];
  EXPECT_EQ(app_core.substr(app_core.size() - std::min(app_core.size(), version.size() + 3)), " / " + version) << app_core;
  ASSERT_TRUE(support["core"].is_string()) << support.dump();
  std::smatch uptime;
  const std::string core_line = support["core"];
  ASSERT_TRUE(std::regex_search(core_line, uptime, std::regex(R"(uptime (\d+)s)"))) << core_line;
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(std::stoll(uptime[1]), ran) << core_line;

  // Sign-out ends the session in the vault; signing in again reaches the
  // shell with the chat still listed.
  EXPECT_EQ(report["sign-out"]["next"], "sign-in");
  EXPECT_EQ(report["sign-out"]["token"], false);
  EXPECT_EQ(report["sign-in-again"]["next"], "shell") << report["sign-in-again"].dump();
  EXPECT_EQ(report["sign-in-again"]["sessions"], chat["sessions"]) << report["sign-in-again"].dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump(1);
  EXPECT_EQ(first.exit, 0) << first.stderr_tail;
  ASSERT_EQ(report["failed"], json()) << "the relaunch would find nothing of a walk that stopped early";

  // The next launch in the same folders opens on the shell, with the chat.
  const Launch second = launch(sandbox, "relaunch", 150s);
  json again = second.found.report;
  ASSERT_TRUE(again.is_object()) << "no report from the relaunch\n" << second.stderr_tail;
  EXPECT_EQ(again.value("failed", json()), json()) << again.dump(1);
  EXPECT_EQ(again["shell"]["seen"], "shell") << again.dump(1);
  EXPECT_EQ(again["shell"]["coreState"], "ready") << again.dump(1);
  EXPECT_EQ(again["chat"]["sessions"], chat["sessions"]) << again.dump(1);
  json turns = again["chat"]["turns"];
  ASSERT_TRUE(turns.is_array() && turns.size() >= 2) << again.dump(1);
  EXPECT_EQ(turns[0], (json{{"role", "You"}, {"text", chat["asked"]}})) << again.dump(1);
  EXPECT_EQ(turns[1]["role"], "Tarn") << again.dump(1);
  EXPECT_EQ(turns[1]["text"], chat["answer"]) << again.dump(1);

  EXPECT_EQ(again["violations"], json::array()) << again.dump(1);
  EXPECT_EQ(second.exit, 0) << second.stderr_tail;
  EXPECT_GE(window_run::standin_events(sandbox.data(), "launch").size(), 2u) << "the core started in both launches";

  std::set<std::string> shots;
  for (const auto& found : {first.found, second.found}) {
    for (const auto& [name, file] : found.snapshots) {
      shots.insert(name);
      if (file == "failed") {
        ADD_FAILURE() << "no snapshot " << name;
        continue;
      }
      EXPECT_GT(std::filesystem::file_size(file), 1000u) << name;
    }
  }
  for (const char* name : {"01-sign-in", "02-setup", "03-onboarding", "04-settings-models", "05-settings-profile",
                           "06-research-brief", "07-research-running", "08-research-verdict", "09-chat", "10-voice",
                           "11-portfolio", "12-market", "13-news", "14-broker-search", "15-diagnostic-report",
                           "16-signed-out", "17-signed-in-again", "18-relaunch", "19-relaunch-chat", "20-relaunch-update"}) {
    EXPECT_TRUE(shots.contains(name)) << name;
  }

  // The program's update check asks the stand-in update service, which
  // offers a newer version and build; the notice the page shows names it.
  json update = again["update"]["state"];
  EXPECT_EQ(update["phase"], "available") << update.dump();
  EXPECT_EQ(update["detail"], json()) << update.dump();
  const auto text = [](const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); };
  const std::string offer = text(update["version"]);
  EXPECT_EQ(again["update"]["notice"], "Tarnagent " + offer + " is available") << again["update"].dump();
  const auto offered = parse_semver(offer);
  const auto installed = parse_semver(text(update["currentVersion"]));
  ASSERT_TRUE(offered && installed) << update.dump();
  EXPECT_GT(std::tie(offered->major, offered->minor, offered->patch),
            std::tie(installed->major, installed->minor, installed->patch))
      << update.dump();
  ASSERT_TRUE(update["build"].is_number_unsigned() && update["currentBuild"].is_number_unsigned()) << update.dump();
  EXPECT_GT(update["build"].get<std::uint64_t>(), update["currentBuild"].get<std::uint64_t>()) << update.dump();
}


// The data folder's parent is writable by others when the program starts:
// the sign-in card shows the refusal first, in view at 1040×680, with what
// to do and a Retry. The folder is mended while the program runs (chmod
// go-w); Retry takes it, the form comes back with nothing red left, and the
// sign-in that follows is saved, told as done, and written to the audit log
// in the data folder, beside the process and event logs of the same run.
TEST(StandinsWindow, ADataFolderMendedWhileRunningIsTakenOnRetryAndTheSignInIsAudited) {
  window_run::Sandbox sandbox(json::object());
  ASSERT_TRUE(sandbox.bus_ok());
  const std::filesystem::path parent = sandbox.data().parent_path();
  std::filesystem::permissions(parent, std::filesystem::perms::others_write, std::filesystem::perm_options::add);

  const Launch run = launch(sandbox, "refused", 300s);
  json report = run.found.report;
  ASSERT_TRUE(report.is_object()) << "no report\n" << run.stderr_tail;
  EXPECT_EQ(report.value("failed", json()), json()) << report.dump(1);
  EXPECT_EQ(report.value("error", json()), json()) << report.dump(1);
  EXPECT_EQ(strings(report["done"]), (std::vector<std::string>{"refused", "mended", "signed-in"})) << report.dump(1);
  EXPECT_NE(run.stderr_tail.find("~/data is writable by others"), std::string::npos) << run.stderr_tail;

  // Before the mend: reason, guidance and Retry first on the card and in view.
  json refused = report["refused"];
  EXPECT_EQ(refused["viewport"], "1040x680") << refused.dump();
  EXPECT_EQ(refused["first"], true) << refused.dump();
  EXPECT_EQ(refused["sentence"], sandbox.data().string() + " is not a folder of this user alone: ~/data is writable by others")
      << refused.dump();
  EXPECT_EQ(refused["guidance"], "Make ~/data writable by you alone (for example chmod go-w ~/data), then choose Retry.")
      << refused.dump();
  EXPECT_EQ(refused["retryEnabled"], true) << refused.dump();
  EXPECT_EQ(refused["placed"]["block"]["inView"], true) << refused.dump();
  EXPECT_EQ(refused["placed"]["retry"]["inView"], true) << refused.dump();
  EXPECT_EQ(refused["notesBelow"], true) << refused.dump();
  EXPECT_EQ(refused["signInDisabled"], true) << refused.dump();

  // After Retry: the refusal gone, nothing red; the sign-in saved and told so.
  EXPECT_EQ(report["mended"]["gone"], true) << report["mended"].dump();
  EXPECT_EQ(report["mended"]["alerts"], json::array()) << report["mended"].dump();
  EXPECT_EQ(report["signed-in"]["next"], "setup") << report["signed-in"].dump();
  EXPECT_EQ(report["signed-in"]["alerts"], json::array()) << report["signed-in"].dump();
  EXPECT_EQ(report["signed-in"]["session"], (json{{"token", true}})) << report["signed-in"].dump();
  EXPECT_EQ(report["violations"], json::array()) << report.dump(1);
  EXPECT_EQ(run.exit, 0) << run.stderr_tail;

  // The logs of that same run, in the data folder.
  const std::filesystem::path logs = sandbox.data() / "logs";
  const auto has = [](const std::vector<std::string>& lines, const std::string& tail) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(tail); });
  };
  const auto audit = tarn::testing::lines_of(logs / "audit.log");
  EXPECT_TRUE(has(audit, " signin email")) << "audit.log: " << json(audit).dump(1);
  const auto app_log = tarn::testing::lines_of(logs / "app.log");
  EXPECT_TRUE(has(app_log, "the data folder is this user's alone now; its logs are open")) << json(app_log).dump(1);
  const auto events = tarn::testing::lines_of(logs / "app-events.log");
  EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& l) { return l.find(" core app.launch ") != std::string::npos; }))
      << json(events).dump(1);
  EXPECT_TRUE(has(events, " signin email")) << json(events).dump(1);
  EXPECT_EQ(std::filesystem::status(sandbox.data() / "credentials.json").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const char* name : {"r1-refused", "r2-mended", "r4-signed-in"}) {
    EXPECT_TRUE(run.found.snapshots.contains(name) && run.found.snapshots.at(name) != "failed") << name;
  }
}

}  // namespace
}  // namespace tarn::app
