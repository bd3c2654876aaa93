#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/stderr.hpp"
#include "diagnostics/preview_store.hpp"
#include "diagnostics/report.hpp"
#include "logs/event_log.hpp"
#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"
#include "paths/paths.hpp"
#include "support/credential_pair_rows.hpp"
#include "support/secret_rows.hpp"
#include "support/temp_env.hpp"
#include "util/text.hpp"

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

// The report's stderr section (up to the END heading) of `text`.
std::string stderr_section(const std::string& text) {
  constexpr std::string_view heading = "=== CORE STDERR (last 32 KB) ===\n";
  const std::size_t start = text.find(heading);
  if (start == std::string::npos) return {};
  const std::size_t from = start + heading.size();
  return text.substr(from, text.find("\n=== END ", from) - from);
}

// `size` bytes of ordinary stderr lines, the last one ending in "\n".
std::string filler_lines(std::size_t size, std::string_view word) {
  std::string out;
  for (int n = 0; out.size() < size; ++n) out += std::string(word) + " step " + std::to_string(n) + " done\n";
  out.resize(size);
  if (size > 0) out.back() = '\n';
  return out;
}

// The core wrote more than the tail keeps, and the tail's first byte falls
// inside a credential line, at several points along it: the report's stderr
// section starts at the next whole line and shows no 4-character piece of
// the value, while the lines after it read whole. Written in the pump's
// chunks, through the ring, the gatherer's scrub and the report.
TEST(DiagnosticReportSecrets, AStderrTailCutInsideACredentialLineShowsNoPartOfTheValue) {
  struct Line {
    std::string text;
    std::string value;
  };
  const Line lines[] = {
      {"Authorization: Bearer Tk5Lm8Qz", "Tk5Lm8Qz"},
      {"client_secret = Hu7Tr2Wq", "Hu7Tr2Wq"},
      {"  File \"run.py\", line 3, in login(password='Pz4Kd9Vb')", "Pz4Kd9Vb"},
  };
  const std::string early = filler_lines(3000, "early");
  for (const Line& line : lines) {
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut < line.text.size(); cut += 3) cuts.push_back(cut);
    cuts.push_back(line.text.size() - line.value.size() + 1);  // the value's own first byte gone
    cuts.push_back(line.text.size() - 4);                       // only its last four bytes left
    for (const std::size_t cut : cuts) {
      const std::string row = line.text + " cut at " + std::to_string(cut);
      // What the ring keeps starts `cut` bytes into the credential line.
      const std::size_t kept_of_line = line.text.size() + 1 - cut;
      const std::string later = filler_lines(core::StderrRing::kCapacity - kept_of_line, "later");
      const std::string written = early + line.text + "\n" + later;
      core::StderrRing ring;
      for (std::size_t at = 0; at < written.size(); at += 4096) ring.append(std::string_view(written).substr(at, 4096));
      ASSERT_EQ(ring.bytes().substr(0, kept_of_line), line.text.substr(cut) + "\n") << row;

      TempDir dir;
      ReportInputs in = inputs_with_logs(dir.path(), "", logs::EventLog());
      in.stderr_tail = logs::redact_log_lines(ring.text(), in.home);
      const std::string section = stderr_section(compose_report(in).text);
      for (std::size_t at = 0; at + 4 <= line.value.size(); ++at) {
        const std::string piece = line.value.substr(at, 4);
        EXPECT_EQ(section.find(piece), std::string::npos) << row << ": " << piece << " shown\n" << section.substr(0, 200);
      }
      EXPECT_TRUE(section.starts_with("later step 0 done\n")) << row << "\n" << section.substr(0, 200);
      EXPECT_NE(section.find(trim(later.substr(later.size() - 200))), std::string::npos) << row;
    }
  }
}

}  // namespace
}  // namespace tarn::diagnostics

namespace tarn::diagnostics {
namespace {

// A value the host holds, printed in prose where no key word stands before
// it, in every source of the report and its answer, the core's own facts
// (which enter as given) among them: no piece of it shows, and the report
// around it reads as before.
TEST(DiagnosticReportSecrets, AHeldValueShowsNowhereInTheReportOrItsAnswer) {
  logs::testing::forget_held_secrets();
  const std::string held = "Rp4/Tq8+Wz2=Xn6";
  logs::hold_secret(held);
  TempDir dir;
  logs::EventLog events;
  events.append("core", "stopped", "the upstream answered " + held + " and gave up");
  ReportInputs in = inputs_with_logs(dir.path(), "INFO tarnagent.server retry(" + held + ") failed\n", events);
  in.state_body = R"({"version":")" + held + R"(","llm":{"provider":"p","model":"m-)" + held + R"(","key_set":true}})";
  in.capability_body = R"({"providers":[{"provider":")" + held + R"(","status":"ok","capabilities":{}}]})";
  in.keys = "indianapi " + held;
  const ReportText report = compose_report(in);
  DiagnosticPreview preview{"0123456789abcdef0123456789abcdef", in.report_id, report.text, report.app_events,
                            report.core_lines};
  AnswerFacts facts;
  facts.core = {"failed", 1, "launch failed: " + held};
  const std::string answer = preview_answer(preview, facts).dump();
  logs::testing::forget_held_secrets();

  for (std::size_t i = 0; i + 4 <= held.size(); ++i) {
    const std::string piece = held.substr(i, 4);
    EXPECT_EQ(report.text.find(piece), std::string::npos) << piece << "\n" << report.text;
    EXPECT_EQ(answer.find(piece), std::string::npos) << piece << "\n" << answer;
  }
  EXPECT_NE(report.text.find("core stopped the upstream answered \u00ABredacted\u00BB and gave up"), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("p / m-[redacted] · key present: yes"), std::string::npos) << report.text;
}

}  // namespace
}  // namespace tarn::diagnostics
