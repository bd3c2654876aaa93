/*
 * Checks compose_report, which turns a ReportInputs into report text plus the counts of app events
 * and core lines it kept. The results are compared against golden texts and against single fact
 * lines picked out by the fact helper. Each case starts from stopped_signed_out and changes only
 * the inputs under test, so every other line stays at its baseline. The file also covers
 * format_since_date, rfc3339_utc, the report and preview id makers, PreviewStore's limit of eight,
 * and the JSON that preview_answer builds from a preview and AnswerFacts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/preview_store.hpp"
#include "diagnostics/report.hpp"

namespace tarn::diagnostics {
namespace {

// Baseline inputs: no core answers, no account, no events or log lines, and an empty stderr tail.
// The data folder sits under home, so it prints with "~".
ReportInputs stopped_signed_out() {
  ReportInputs in;
  in.report_id = "TA-0a1b-2c3d";
  in.generated = "2026-12-14 03:30:00 +0000";
  in.app_version = "0.2.18";
  in.build_number = "20";
  in.home = "/home/ada";
  in.data_dir = "/home/ada/.local/share/Tarnagent";
  in.core_state = "stopped";
  in.keys = "indianapi no · genka no · voice no · zerodhaKite no";
  in.env_fact = "absent";
  in.credentials_file = true;
  return in;
}

TEST(DiagnosticReportText, GoldenCoreStoppedSignedOut) {
  // With no state body the core version reads "not running" and llm reads "unknown".
  // credentials_file true words the vault as a credentials file, and each empty section prints its
  // own placeholder line.
  const ReportText out = compose_report(stopped_signed_out());
  EXPECT_EQ(out.text,
            "=== TARNAGENT DIAGNOSTIC REPORT ===\n"
            "ref            TA-0a1b-2c3d\n"
            "generated      2026-12-14 03:30:00 +0000\n"
            "app / core     0.2.18 (build 20) / not running\n"
            "os             linux · x86_64\n"
            "account        signed out\n"
            "llm            unknown\n"
            "keys           indianapi no · genka no · voice no · zerodhaKite no\n"
            "core           stopped\n"
            ".env           absent\n"
            "data dir       ~/.local/share/Tarnagent\n"
            "vault          credentials file\n"
            "\n=== APP EVENTS (last 0) ===\n"
            "(none recorded this launch)\n"
            "\n=== CORE LOG (last 0 eligible lines) ===\n"
            "(no core log yet)\n"
            "\n=== CORE STDERR (last 32 KB) ===\n"
            "(clean — the core has not written to stderr)\n"
            "\n=== END TA-0a1b-2c3d ===\n");
  EXPECT_EQ(out.app_events, 0u);
  EXPECT_EQ(out.core_lines, 0u);
}

TEST(DiagnosticReportText, GoldenSignedInWithTwoProviders) {
  ReportInputs in = stopped_signed_out();
  in.core_state = "ready";
  // uptime_s 42.7 prints as "42s", key_set true as "key present: yes", and caps_locked false as
  // "no".
  in.state_body =
      R"({"version":"1.4.2","llm":{"provider":"openai","model":"gpt-x","key_set":true},)"
      R"("uptime_s":42.7,"mode":"research","caps_locked":false})";
  // Each provider gives one capability line, in array order, with each flag shown as OK or NO.
  in.capability_body =
      R"({"providers":[{"provider":"openai","status":"ready","capabilities":{"tools":true,"vision":false}},)"
      R"({"provider":"local","status":"missing","capabilities":{"tools":false}}]})";
  // The provider word "google" prints capitalised, and the since value, seconds from the epoch,
  // prints as a day.
  in.account = AccountFact{"ada@example.org", "google", "1700000000"};
  in.keys = "indianapi yes(on) · genka no · voice yes(off) · zerodhaKite no · llm:openai yes";
  in.env_fact = "mode 640 — BROADER THAN 600";
  in.credentials_file = false;
  in.event_lines = {"2026-12-14 03:29:58 action support.diagnostics.build"};
  // The bare "\r" line is copied into the core log section unchanged and still counts toward the
  // two lines.
  in.core_lines = {"INFO tarnagent.server started", "\r"};
  // Only the line with text survives from this tail; the whitespace-only and empty lines do not
  // appear in the section.
  in.stderr_tail = "  \nwarning: slow disk\n\n";
  const ReportText out = compose_report(in);
  EXPECT_EQ(out.text,
            "=== TARNAGENT DIAGNOSTIC REPORT ===\n"
            "ref            TA-0a1b-2c3d\n"
            "generated      2026-12-14 03:30:00 +0000\n"
            "app / core     0.2.18 (build 20) / 1.4.2\n"
            "os             linux · x86_64\n"
            "account        ada@example.org · Google · since 14 Nov 2023\n"
            "llm            openai / gpt-x · key present: yes\n"
            "keys           indianapi yes(on) · genka no · voice yes(off) · zerodhaKite no · llm:openai yes\n"
            "core           ready · uptime 42s · mode research · caps_locked no\n"
            ".env           mode 640 — BROADER THAN 600\n"
            "data dir       ~/.local/share/Tarnagent\n"
            "vault          Secret Service\n"
            "capability     openai · ready · tools OK · vision NO\n"
            "capability     local · missing · tools NO\n"
            "\n=== APP EVENTS (last 1) ===\n"
            "2026-12-14 03:29:58 action support.diagnostics.build\n"
            "\n=== CORE LOG (last 2 eligible lines) ===\n"
            "INFO tarnagent.server started\n"
            "\r\n"
            "\n=== CORE STDERR (last 32 KB) ===\n"
            "warning: slow disk\n"
            "\n=== END TA-0a1b-2c3d ===\n");
  EXPECT_EQ(out.app_events, 1u);
  EXPECT_EQ(out.core_lines, 2u);
}

// The fact line of `label` (the first one), without the padded label.
std::string fact(const std::string& text, std::string_view label) {
  // Labels are padded with spaces to 15 columns, the width of the label column, so "llm" becomes
  // "llm" plus 12 spaces. A label then only matches where the whole label column holds exactly
  // that label.
  std::string padded(label);
  padded.resize(15, ' ');
  // Searching after a newline anchors the match to the start of a line. The first match wins,
  // which for capability means the first provider.
  const auto at = text.find("\n" + padded);
  // Rows expect this marker when the report leaves a line out, as it does for a providers member
  // that is not an array.
  if (at == std::string::npos) return "<missing>";
  const auto start = at + 1 + padded.size();
  // On a last line with no feed, npos minus start still takes the rest of the text.
  return text.substr(start, text.find('\n', start) - start);
}

TEST(DiagnosticReportText, CoreAnswerVariants) {
  struct Row {
    std::string name;
    std::optional<std::string> state;
    std::optional<std::string> capability;
    std::string label;
    std::string expected;
  };
  // Only the boolean true counts for key_set, so 1 gives "no", and a model that is not text prints
  // "?". Uptime truncates toward zero, clamps a huge value to the int64 maximum, and reads a
  // non-number as 0. An answer that is not an object still prints the uptime, mode and caps_locked
  // parts with defaults. No state body at all leaves the core line as the bare state.
  const std::vector<Row> rows = {
      {"no llm member", R"({"version":"1"})", {}, "llm", "? / ? · key present: no"},
      {"llm not an object", R"({"llm":"x"})", {}, "llm", "? / ? · key present: no"},
      {"key_set truthy but not true", R"({"llm":{"provider":"p","model":7,"key_set":1}})", {}, "llm",
       "p / ? · key present: no"},
      {"long model id unchanged", R"({"llm":{"provider":"p","model":"abcdefghijklmnopqrstuvwxyz0123456789ABCD"}})", {},
       "llm", "p / abcdefghijklmnopqrstuvwxyz0123456789ABCD · key present: no"},
      {"uptime truncated", R"({"uptime_s":12.9,"mode":"m","caps_locked":true})", {}, "core",
       "ready · uptime 12s · mode m · caps_locked yes"},
      {"uptime negative truncated toward zero", R"({"uptime_s":-3.7})", {}, "core",
       "ready · uptime -3s · mode — · caps_locked no"},
      {"uptime too large", R"({"uptime_s":1e300})", {}, "core",
       "ready · uptime 9223372036854775807s · mode — · caps_locked no"},
      {"uptime not a number", R"({"uptime_s":"9"})", {}, "core", "ready · uptime 0s · mode — · caps_locked no"},
      {"answer not an object: version", R"([1,2])", {}, "app / core", "0.2.18 (build 20) / not running"},
      {"answer not an object: llm", R"([1,2])", {}, "llm", "? / ? · key present: no"},
      {"answer not an object: core", R"("x")", {}, "core", "ready · uptime 0s · mode — · caps_locked no"},
      {"no state answer: bare state", {}, {}, "core", "ready"},
      {"flags sorted as texts", {}, R"({"providers":[{"provider":"p","status":"s","capabilities":{"b":true,"a":false,"c":1}}]})",
       "capability", "p · s · a NO · b OK · c NO"},
      {"provider without capabilities", {}, R"({"providers":[{"provider":"p","status":"s"}]})", "capability",
       "p · s · "},
      {"element not an object", {}, R"({"providers":[5]})", "capability", "? · ? · "},
      {"providers not an array", {}, R"({"providers":{}})", "capability", "<missing>"},
  };
  // Each row sets core_state to "ready", so the core line shows whatever the state body adds to
  // it.
  for (const Row& row : rows) {
    ReportInputs in = stopped_signed_out();
    in.core_state = "ready";
    in.state_body = row.state;
    in.capability_body = row.capability;
    EXPECT_EQ(fact(compose_report(in).text, row.label), row.expected) << row.name;
  }
}

TEST(DiagnosticReportText, AccountProviderWordAndSinceDate) {
  struct Row {
    std::string name;
    AccountFact account;
    std::string expected;
  };
  // The provider word is matched case-sensitively: "Google" is not recognised and prints as
  // "Account". A since value in exponent form, or empty, prints "—".
  const std::vector<Row> rows = {
      {"google", {"a@b.example", "google", "1700000000"}, "a@b.example · Google · since 14 Nov 2023"},
      {"capitalised Google", {"a@b.example", "Google", "1700000000"}, "a@b.example · Account · since 14 Nov 2023"},
      {"apple", {"a@b.example", "apple", "0"}, "a@b.example · Apple · since 1 Jan 1970"},
      {"exponent form", {"a@b.example", "google", "17e8"}, "a@b.example · Google · since —"},
      {"empty", {"a@b.example", "google", ""}, "a@b.example · Google · since —"},
  };
  for (const Row& row : rows) {
    ReportInputs in = stopped_signed_out();
    in.account = row.account;
    EXPECT_EQ(fact(compose_report(in).text, "account"), row.expected) << row.name;
  }
}

TEST(DiagnosticReportText, SinceDateEdges) {
  // Accepted input is an optional sign followed only by digits that fit in int64, and the day must
  // fall in years 1 through 9999. A leading space, a decimal point, a lone sign, or a value past
  // either end gives "—". The "-1" row shows that negative values count back before the epoch, and
  // the last row checks a leap day.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1700000000", "14 Nov 2023"},
      {"+1700000000", "14 Nov 2023"},
      {"-1", "31 Dec 1969"},
      {"-62135596800", "1 Jan 1"},          // the first moment of year 1
      {"-62135596801", "—"},                // the last second of year 0
      {"253402300799", "31 Dec 9999"},
      {"253402300800", "—"},
      {"9223372036854775807", "—"},
      {"-9223372036854775808", "—"},
      {"9223372036854775808", "—"},  // beyond int64
      {"+", "—"},
      {"-", "—"},
      {" 1", "—"},
      {"1.0", "—"},
      {"951782400", "29 Feb 2000"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(format_since_date(input), expected) << "input: " << input;
}

TEST(DiagnosticReportText, EventAndCoreSectionsKeepTheLast200) {
  ReportInputs in = stopped_signed_out();
  // 250 events and 201 core lines both trim to the newest 200. The events then start at 50 (250 −
  // 200) and the core lines at 1 (201 − 200).
  for (int i = 0; i < 250; ++i) in.event_lines.push_back("event " + std::to_string(i));
  for (int i = 0; i < 201; ++i) in.core_lines.push_back("core " + std::to_string(i));
  const ReportText out = compose_report(in);
  EXPECT_EQ(out.app_events, 200u);
  EXPECT_EQ(out.core_lines, 200u);
  EXPECT_NE(out.text.find("=== APP EVENTS (last 200) ===\nevent 50\n"), std::string::npos);
  EXPECT_NE(out.text.find("event 249\n\n=== CORE LOG (last 200 eligible lines) ===\ncore 1\n"), std::string::npos);
  // event 49 is the newest dropped event, so it must not appear anywhere in the text.
  EXPECT_EQ(out.text.find("event 49\n"), std::string::npos);
}

TEST(DiagnosticReportText, TimesAndIds) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1700000000)};
  // The fraction is left out when it is zero. Otherwise it takes 3, 6 or 9 digits, the fewest that
  // hold the value exactly: 5 ms gives .005, 120 µs gives .000120, and 7 ns gives .000000007.
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(120)), "2023-11-14T22:13:20.000120+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  // Each byte becomes two lowercase hex digits, two bytes per group: 0x00 0xff gives "00ff", and
  // 0x1a 0x0b gives "1a0b".
  EXPECT_EQ(report_id_from_bytes({0x00, 0xff, 0x1a, 0x0b}), "TA-00ff-1a0b");
  const std::string id = new_report_id();
  // "TA-" plus two groups of four digits joined by a hyphen make 12 characters.
  EXPECT_EQ(id.size(), 12u) << id;
  EXPECT_EQ(id.rfind("TA-", 0), 0u) << id;
  EXPECT_EQ(new_preview_id().size(), 32u);
}

TEST(DiagnosticPreviewStore, KeepsTheEightNewest) {
  PreviewStore store;
  // Nine keeps into a store that holds eight drop the oldest, id0. Each entry is a preview id, a
  // report id, the text and two counts.
  for (int i = 0; i < 9; ++i) store.keep({"id" + std::to_string(i), "TA-0000-000" + std::to_string(i), "t", 0, 0});
  EXPECT_FALSE(store.find("id0").has_value()) << "the first of nine";
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(store.find("id" + std::to_string(i)).has_value()) << i;
  // Lookup goes by the preview id only.
  EXPECT_FALSE(store.find("TA-0000-0001").has_value()) << "the report id is no key";
}

TEST(DiagnosticPreviewAnswer, MembersAndScrubbedLaunchError) {
  // The text "é\n" is two UTF-8 bytes for é plus the feed, so bytes is 3 although it has two
  // characters. The first count becomes app_events.
  const DiagnosticPreview preview{"0123456789abcdef0123456789abcdef", "TA-0a1b-2c3d", "é\n", 3, 4};
  AnswerFacts facts;
  facts.build_number = 20;
  facts.app_version = "0.2.18";
  facts.generated_at_utc = "2026-12-14T03:30:00+00:00";
  facts.core = {"failed", 2, "spawn failed api_key=abcdef0123456789abcdef0123456789abcdef see https://x.example/a"};
  const nlohmann::json parsed = preview_answer(preview, facts);
  // nlohmann::json stores object members in a sorted map by default, so dump writes keys
  // alphabetically. The prefix check below depends on that order.
  const std::string answer = parsed.dump();
  EXPECT_EQ(parsed["bytes"], 3) << "UTF-8 bytes, not characters";
  // Here the stderr tail is not copied into the JSON; the member only points at the report text.
  EXPECT_EQ(parsed["core"]["stderr_tail"], "[scrubbed; see text]");
  EXPECT_EQ(parsed["vault_backend"], "Secret Service (libsecret)");
  // The launch error must no longer contain the key value after api_key= or the link's host.
  const std::string launch = parsed["core"]["launch_error"];
  EXPECT_EQ(launch.find("abcdef0123456789"), std::string::npos) << launch;
  EXPECT_EQ(launch.find("x.example"), std::string::npos) << launch;
  EXPECT_EQ(answer.find(R"({"app_build":20,"app_events":3,"app_version":"0.2.18","bytes":3,"core":{"attempts":2,)"), 0u)
      << answer;
  // Without a launch error the member is null rather than absent. credentials_file true switches
  // the vault_backend wording.
  facts.core.launch_error.reset();
  facts.credentials_file = true;
  const nlohmann::json second = preview_answer(preview, facts);
  EXPECT_TRUE(second["core"]["launch_error"].is_null());
  EXPECT_EQ(second["vault_backend"], "Credentials file (no Secret Service)");
}

}  // namespace
}  // namespace tarn::diagnostics
