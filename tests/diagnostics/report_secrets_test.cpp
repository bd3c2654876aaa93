#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/preview_store.hpp"
#include "diagnostics/report.hpp"
#include "logs/event_log.hpp"
#include "logs/redact.hpp"
#include "paths/paths.hpp"
#include "support/credential_pair_rows.hpp"
#include "support/secret_rows.hpp"
#include "support/temp_env.hpp"

namespace tarn::diagnostics {
namespace {

using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// The report with `log_text` as the core log (written in `dir`, which is
// also the home folder) and as the core's stderr, beside `events`.
ReportInputs inputs_with_logs(const std::filesystem::path& dir, const std::string& log_text,
                              const logs::EventLog& events) {
  write_text(dir / "tarnagent.log", log_text);
  ReportInputs in;
  in.report_id = "TA-0000-0002";
  in.generated = "2026-12-14 03:30:00 +0000";
  in.app_version = "0.2.18";
  in.build_number = "20";
  in.home = dir.string();
  in.data_dir = dir / "data";
  in.event_lines = events.recent(kMaxReportLines);
  in.core_lines = read_core_log_tail(dir / "tarnagent.log", in.home);
  in.core_state = "ready";
  in.stderr_tail = logs::redact_log_lines(log_text, in.home);
  in.env_fact = "absent";
  return in;
}

// The preview's answer with `text` as the core's launch error.
std::string answer_with_launch_error(const std::string& text) {
  DiagnosticPreview preview{"0123456789abcdef0123456789abcdef", "TA-0000-0002", "", 0, 0};
  AnswerFacts facts;
  facts.core = {"failed", 1, text};
  return preview_answer(preview, facts).dump();
}

// Secrets of every shape the scrubbers promise to catch, seeded into every
// host source at once, the way the command gathers them: none may leave.
TEST(DiagnosticReportSecrets, NoSeededSecretLeaves) {
  // The event log rewrites the process's own home folder.
  const std::optional<std::string> real_home = paths::home_dir_text();
  ASSERT_TRUE(real_home && real_home->size() > 1) << "a home folder to seed";
  const std::string home = *real_home;
  const std::vector<std::string> secrets = {
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",  // a long hex token
      "api_key=Zq8Lm2Xv",
      "Bearer Tq9Wk4Ry",
      "https://secret-host.example/path?q=1",
      "mallory@third-party.example",
      home,
  };
  std::string seeded;
  for (const auto& secret : secrets) seeded += " " + secret;

  TempDir dir;
  write_text(dir / "tarnagent.log", "INFO tarnagent.server failed with" + seeded + "\n");
  logs::EventLog events;
  events.append("action", "sign_in", "detail" + seeded);

  ReportInputs in;
  in.report_id = "TA-0000-0001";
  in.generated = "2026-12-14 03:30:00 +0000";
  in.app_version = "0.2.18";
  in.build_number = "20";
  in.home = home;
  in.data_dir = home + "/.local/share/Tarnagent";
  in.event_lines = events.recent(kMaxReportLines);
  in.core_lines = read_core_log_tail(dir / "tarnagent.log", in.home);
  in.core_state = "ready";
  in.stderr_tail = logs::redact_log_lines("Traceback:" + seeded + "\n", in.home);
  const std::string model = "models/abcdefghijklmnopqrstuvwxyz-012345";  // 40 characters
  in.state_body = R"({"version":"1.0","llm":{"provider":"p","model":")" + model + R"(","key_set":true}})";
  in.account = AccountFact{"ada@example.org", "google", "1700000000"};
  in.keys = "indianapi yes(on) · genka no · voice no · zerodhaKite no";
  in.env_fact = "mode 600";
  const ReportText report = compose_report(in);

  DiagnosticPreview preview{"0123456789abcdef0123456789abcdef", in.report_id, report.text, report.app_events,
                            report.core_lines};
  AnswerFacts facts;
  facts.core = {"failed", 1, "launch failed:" + seeded};
  const std::string answer = preview_answer(preview, facts).dump();

  ASSERT_EQ(report.app_events, 1u);
  ASSERT_EQ(report.core_lines, 1u);
  for (const auto& secret : secrets) {
    EXPECT_EQ(report.text.find(secret), std::string::npos) << secret << "\n" << report.text;
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret << "\n" << answer;
  }
  EXPECT_NE(report.text.find("p / " + model + " · key present: yes"), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("data dir       ~/.local/share/Tarnagent\n"), std::string::npos) << report.text;
}

// Every spelling of a secret in each log source the report shows (event
// lines, the core log, the core's stderr) and in the launch error of the
// answer, beside the vault's own warning about its credentials file: no
// secret leaves, and the warning shows whole in all three sections.
TEST(DiagnosticReportSecurity, NoSecretOfAnySpellingLeavesAndOurWarningReadsWhole) {
  TempDir dir;
  const std::string home = dir.path().string();
  ScopedEnv env;
  env.set("HOME", home);  // the event log takes the home folder from here
  const std::string warning = tarn::testing::credentials_file_warning(dir / "data", dir / "scratch");
  ASSERT_THAT(warning, ::testing::HasSubstr(" Secret Service")) << "the sentence this test guards";
  ASSERT_THAT(warning, ::testing::HasSubstr(home));
  std::string expected = warning;
  expected.replace(expected.find(home), home.size(), "~");

  const auto rows = tarn::testing::secret_rows();
  std::string log_text;
  logs::EventLog events;
  for (const auto& row : rows) {
    log_text += row.text + "\n";
    events.append("ui", "error", row.text);
  }
  log_text += warning + "\n";
  events.append("core", "vault", warning);
  const ReportText report = compose_report(inputs_with_logs(dir.path(), log_text, events));
  ASSERT_EQ(report.app_events, rows.size() + 1);
  ASSERT_EQ(report.core_lines, rows.size() + 1);

  for (const auto& row : rows) {
    EXPECT_EQ(report.text.find(row.secret), std::string::npos) << row.name;
    const std::string answer = answer_with_launch_error(row.text);
    EXPECT_EQ(answer.find(row.secret), std::string::npos) << row.name << " as the launch error: " << answer;
  }
  std::size_t shown = 0;
  for (auto at = report.text.find(expected); at != std::string::npos; at = report.text.find(expected, at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 3u) << "expected in every section:\n" << expected << "\n" << report.text;
}

// Credentials written as name/value pairs, each in an event line, the core
// log and the core's stderr of its own report, and as the launch error of the
// answer: no word of a value leaves, and the text around each value shows in
// all three sections.
TEST(DiagnosticReportSecrets, CredentialPairsLeaveNoValueAndKeepTheTextAround) {
  for (const auto& row : tarn::testing::credential_pair_rows()) {
    TempDir dir;
    logs::EventLog events;
    events.append("ui", "error", row.text);
    const ReportText report = compose_report(inputs_with_logs(dir.path(), row.text + "\n", events));
    ASSERT_EQ(report.core_lines, 1u) << row.name;
    const std::string answer = answer_with_launch_error(row.text);
    for (const std::string& value : row.values) {
      for (const std::string& word : tarn::testing::value_words(value)) {
        EXPECT_EQ(report.text.find(word), std::string::npos) << row.name << ": " << word << "\n" << report.text;
        EXPECT_EQ(answer.find(word), std::string::npos) << row.name << " as the launch error: " << word;
      }
    }
    for (const std::string& kept : row.kept) {
      std::size_t shown = 0;
      for (auto at = report.text.find(kept); at != std::string::npos; at = report.text.find(kept, at + 1)) ++shown;
      EXPECT_EQ(shown, 3u) << row.name << ": " << kept << " in every section\n" << report.text;
    }
  }
}

}  // namespace
}  // namespace tarn::diagnostics
