// The diagnostic report as the program gathers it: the stand-in core started
// by the real supervisor and reached through the program's core link, the
// vault on a sealed credentials file in a temporary data folder, and a fixed
// clock, ids and home folder, so whole texts are compared byte for byte.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/build_config.hpp"
#include "app/context.hpp"
#include "app/services.hpp"
#include "commands/mod/diagnostics_commands.hpp"
#include "diagnostics/preview_store.hpp"
#include "fixture_assets.hpp"
#include "logs/event_log.hpp"
#include "ops/stand_in_app.hpp"
#include "secrets/credfile_fixture.hpp"
#include "secrets/naming.hpp"
#include "secrets/vault.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relay_harness::StandIn;

// Returned by the report_id source; the text shows it on the ref line and again on the closing END
// line, and the answer carries it as ref.
constexpr std::string_view kRef = "TA-0a1b-2c3d";
// Returned by the preview_id source; it becomes the answer's id and the key under which the
// preview store keeps the text, which CoreObjectIsTakenAfterTheText looks up.
constexpr std::string_view kPreviewId = "00112233445566778899aabbccddeeff";
// 2026-12-14 03:30:00.250 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'219'000)) + 250ms;

// A signed-in account, or nobody; the core is never gated here.
class Account final : public auth::AccountServices {
 public:
  // What read_account_record hands back; empty gives the account line "signed out". The fixture
  // shares this object with the services, so setting it after world(), as
  // SignedInGoogleWithTwoProviders does, still reaches the report.
  std::optional<auth::AccountRecord> record;
  std::optional<std::string> require_core_access(const shell::App&) override { return std::nullopt; }
  auth::AuthState read_auth_state(const shell::App&) override { return {}; }
  std::optional<auth::AccountRecord> read_account_record(const shell::App&) override { return record; }
  void handle_single_instance(shell::App&, const std::vector<std::string>&, const std::string&) override {}
};

// Fixture on top of the credentials-file fixture, which supplies dir and data_dir. It pins the
// time zone and home folder so the generated line, the data dir line and every scrubbed path come
// out the same on any machine.
class DiagnosticsGolden : public secrets::CredentialsFile {
 protected:
  // The base SetUp runs first because dir and data_dir come from it. tzset follows the TZ change
  // so time conversions already see UTC when a report is built.
  void SetUp() override {
    CredentialsFile::SetUp();
    // With TZ=UTC, kNow prints as "2026-12-14 03:30:00 +0000" on the generated line.
    env_.set("TZ", "UTC");
    env_.set("HOME", dir.path().string());  // the event log scrubs the process's home folder
    ::tzset();
    choose();  // no Secret Service: the sealed credentials file in data_dir
    // Stops the test at once if choose() did not settle on the file backend, since every expected
    // vault line reads "credentials file".
    ASSERT_TRUE(secrets::credentials_file_state()) << "the credentials file backend";
  }
  void TearDown() override {
    CredentialsFile::TearDown();
    ::tzset();
  }

  // The stand-in with `scenario`, the program's core link, the fixture
  // context and the fixed sources.
  std::unique_ptr<StandIn> world(const json& scenario) {
    // The scenario's routes map each core path to the body it answers with. An empty object gives
    // a core that has nothing to serve, and it is only started when a test calls start().
    auto w = std::make_unique<StandIn>(scenario);
    // Built from the generated fixture assets; its version_text is the version that app_line()
    // prints.
    auto context = build_context(generated::fixture_assets());
    // A context that fails to build ends the test with its error rather than returning a world
    // without one.
    if (!context) throw std::runtime_error(context.error());
    version_ = context->version_text;
    w->app.manage(ManagedContext{std::make_shared<const Context>(std::move(context).value())});
    // The sources are replaced in place after the context is managed, so every value the report
    // reads is fixed before build() runs.
    Services& services = app_services(w->app);
    // This is the same shared Account object the fixture holds, which is why later changes to
    // account->record are seen.
    services.account = account;
    // Always kNow. The text's generated line drops the .250 ms, while generated_at_utc in the
    // answer keeps it.
    services.report_sources.now = [] { return kNow; };
    services.report_sources.report_id = [] { return std::string(kRef); };
    // Runs on_preview_id first when it is set. This lets a test change the supervisor status at
    // the moment the id is asked for, which is after the text is written.
    services.report_sources.preview_id = [this] {
      if (on_preview_id) on_preview_id();
      return std::string(kPreviewId);
    };
    // The same folder HOME is set to, so paths under it print with a ~ prefix, as in "~/data" and
    // "~/data/index".
    services.report_sources.home = [this] { return std::optional<std::string>(dir.path().string()); };
    services.report_sources.data_dir = [this] { return data_dir; };
    return w;
  }

  // The supervisor copies the core's standard error into its status only
  // when a handshake or a core ends, and the pump that reads it runs beside
  // the handshake, so a tail written before the handshake may or may not be
  // in that copy. The report reads the copy; the tests set it.
  static void set_stderr_tail(StandIn& w, std::string tail) {
    // The guard from status.lock() lives only for this statement, so the tail is written with the
    // lock held and the lock is released right after.
    w.state->supervisor->status.lock()->stderr_tail = std::move(tail);
  }

  // Returns the whole answer object. Its text member holds the report compared byte for byte, and
  // its other members hold the counts and the core status.
  json build(StandIn& w) { return core::test::on_host(build_diagnostic_report(w.app)); }

  // "0.2.18 (build 20)": the configured version and build number.
  std::string app_line() const { return version_ + " (build " + std::string(build_config::kBuildNumber) + ")"; }

  std::shared_ptr<Account> account = std::make_shared<Account>();
  // Empty unless a test sets it; called each time the preview_id source is asked for an id.
  std::function<void()> on_preview_id;
  // Holds the TZ and HOME settings made in SetUp.
  tarn::testing::ScopedEnv env_;

 private:
  // Set by world() from the built context, so app_line() is only meaningful after world() has run.
  std::string version_;
};

// With an empty scenario the core is never started. Every line that depends on the core falls
// back: not running, llm unknown, core stopped, no core log, and a clean stderr.
TEST_F(DiagnosticsGolden, CoreStoppedNobodySignedIn) {
  auto w = world(json::object());
  const json answer = build(*w);

  // Each label is padded to 15 columns ("ref" plus 12 spaces), so a change in any label width or
  // section wording fails this whole-text comparison.
  const std::string expected = "=== TARNAGENT DIAGNOSTIC REPORT ===\n"
                               "ref            TA-0a1b-2c3d\n"
                               "generated      2026-12-14 03:30:00 +0000\n"
                               "app / core     " + app_line() + " / not running\n"
                               "os             linux · x86_64\n"
                               "account        signed out\n"
                               "llm            unknown\n"
                               "keys           indianapi no · genka no · voice no · zerodhaKite no\n"
                               "core           stopped\n"
                               ".env           absent\n"
                               "data dir       ~/data\n"
                               "vault          credentials file\n"
                               "\n=== APP EVENTS (last 0) ===\n"
                               "(none recorded this launch)\n"
                               "\n=== CORE LOG (last 0 eligible lines) ===\n"
                               "(no core log yet)\n"
                               "\n=== CORE STDERR (last 32 KB) ===\n"
                               "(clean — the core has not written to stderr)\n"
                               "\n=== END TA-0a1b-2c3d ===\n";
  EXPECT_EQ(answer["text"], expected);
  // bytes counts bytes, not characters. The · and — signs take several bytes each in UTF-8, so the
  // count is larger than the number of visible characters. app_version is app_line() up to its
  // first space. stderr_tail is always the placeholder, because the tail itself appears only in
  // the text.
  const json wanted = {
      {"app_build", std::stoull(std::string(build_config::kBuildNumber))},
      {"app_events", 0},
      {"app_version", app_line().substr(0, app_line().find(' '))},
      {"bytes", expected.size()},
      {"core", {{"attempts", 0}, {"launch_error", nullptr}, {"status", "stopped"}, {"stderr_tail", "[scrubbed; see text]"}}},
      {"core_lines", 0},
      {"generated_at_utc", "2026-12-14T03:30:00.250+00:00"},
      {"id", kPreviewId},
      {"note", "Scrubbed by design: contains no secret values, researched subjects, URLs, or third-party addresses."},
      {"platform", "linux x86_64"},
      {"ref", kRef},
      {"text", expected},
      {"vault_backend", "Credentials file (no Secret Service)"},
  };
  // Comparing the whole object also proves there are no members beyond the thirteen listed.
  EXPECT_EQ(answer, wanted);
  // nlohmann::json's default object keeps its keys in a sorted map, so the dump must begin with
  // app_build, the alphabetically first member.
  EXPECT_EQ(answer.dump().rfind(R"({"app_build":)", 0), 0u) << "members in sorted order";
}

// Covers a running core, a signed-in account, a group-readable .env file, stored keys, a core log,
// a stderr tail and two provider capability lines.
TEST_F(DiagnosticsGolden, SignedInGoogleWithTwoProviders) {
  // The /state body feeds the app / core, llm and core lines. Here uptime_s 42.7 prints as "uptime
  // 42s", dropping the fraction. Each provider gets one capability line, with each capability
  // shown as OK or NO.
  const json scenario = {
      {"routes",
       {{"/state",
         {{"body",
           {{"version", "1.4.2"},
            {"llm", {{"provider", "openrouter"}, {"model", "anthropic/sonnet"}, {"key_set", true}}},
            {"uptime_s", 42.7},
            {"mode", "research"},
            {"caps_locked", false}}}}},
        {"/providers/capability",
         {{"body",
           {{"providers",
             {{{"provider", "openrouter"}, {"status", "ready"}, {"capabilities", {{"tools", true}, {"vision", false}}}},
              {{"provider", "local"}, {"status", "degraded"}, {"capabilities", {{"embeddings", true}}}}}}}}}}}},
  };
  auto w = world(scenario);
  // The third field is seconds since the epoch: 1700000000 falls on 14 Nov 2023 UTC, which becomes
  // the "since" part of the account line. "google" prints as "Google".
  account->record = auth::AccountRecord{"ada@example.org", "google", "1700000000"};
  tarn::testing::write_text(data_dir / ".env", "LLM_PROVIDER=openrouter\n");
  // Mode 0640 adds group read, so the .env line reports "mode 640" and flags it as broader than
  // 600.
  std::filesystem::permissions(data_dir / ".env", std::filesystem::perms(0640));
  // Of these four lines only the two tarnagent.server lines are counted as eligible, giving
  // core_lines 2. The home folder inside the last line is shown as ~.
  tarn::testing::write_text(data_dir / "logs" / "tarnagent.log",
                            "INFO tarnagent.server listening\n"
                            "INFO tarnagent.tools ran a search\n"
                            "\n"
                            "INFO tarnagent.server index at " + dir.path().string() + "/data/index\n");
  // The value "ik-1" never appears; the keys line reports only "indianapi yes(on)".
  ASSERT_TRUE(secrets::vault_set(secrets::vault_key(secrets::CredentialScope::fundamentals,
                                                    "FUNDAMENTALS_INDIANAPI_API_KEY"), "ik-1"));
  // The index names openrouter and local, but only openrouter gets a stored key, and the expected
  // keys line lists only llm:openrouter.
  ASSERT_TRUE(secrets::vault_set(secrets::kProviderIndexKey, "openrouter,local"));
  ASSERT_TRUE(secrets::vault_set(secrets::provider_key("openrouter"), "or-key"));
  // The credentials are stored before start() so they are in place when the report reads them.
  ASSERT_TRUE(w->start()) << "the stand-in is ready";
  // Set after start(), because the supervisor replaces its copy of the tail when a handshake ends.
  set_stderr_tail(*w, "Traceback (most recent call last):\n  warming the index\n");

  const json answer = build(*w);
  const std::string expected = "=== TARNAGENT DIAGNOSTIC REPORT ===\n"
                               "ref            TA-0a1b-2c3d\n"
                               "generated      2026-12-14 03:30:00 +0000\n"
                               "app / core     " + app_line() + " / 1.4.2\n"
                               "os             linux · x86_64\n"
                               "account        ada@example.org · Google · since 14 Nov 2023\n"
                               "llm            openrouter / anthropic/sonnet · key present: yes\n"
                               "keys           indianapi yes(on) · genka no · voice no · zerodhaKite no · llm:openrouter yes\n"
                               "core           ready · uptime 42s · mode research · caps_locked no\n"
                               ".env           mode 640 — BROADER THAN 600\n"
                               "data dir       ~/data\n"
                               "vault          credentials file\n"
                               "capability     openrouter · ready · tools OK · vision NO\n"
                               "capability     local · degraded · embeddings OK\n"
                               "\n=== APP EVENTS (last 0) ===\n"
                               "(none recorded this launch)\n"
                               "\n=== CORE LOG (last 2 eligible lines) ===\n"
                               "INFO tarnagent.server listening\n"
                               "INFO tarnagent.server index at ~/data/index\n"
                               "\n=== CORE STDERR (last 32 KB) ===\n"
                               "Traceback (most recent call last):\n  warming the index\n"
                               "\n=== END TA-0a1b-2c3d ===\n";
  EXPECT_EQ(answer["text"], expected);
  EXPECT_EQ(answer["bytes"], expected.size());
  EXPECT_EQ(answer["core_lines"], 2);
  EXPECT_EQ(answer["core"], json({{"attempts", 0}, {"launch_error", nullptr}, {"status", "ready"},
                                   {"stderr_tail", "[scrubbed; see text]"}}));
  // Shows that the version, llm and capability lines came from the core over the program's link,
  // not from defaults.
  EXPECT_TRUE(w->received("/state")) << "state.get reached the core";
  EXPECT_TRUE(w->received("/providers/capability")) << "providers.capability reached the core";
}

// The text reads the first status snapshot; the answer's "core" object reads
// one taken after the text is written (here the core fails while the preview
// is being kept).
TEST_F(DiagnosticsGolden, CoreObjectIsTakenAfterTheText) {
  auto w = world(json::object());
  // Runs when the preview id is requested, after the text is written. It changes the status under
  // its lock, so state failed, attempts 3 and the launch error show up only in the answer's core
  // object.
  on_preview_id = [&] {
    auto status = w->state->supervisor->status.lock();
    status->state = "failed";
    status->attempts = 3;
    status->launch_error = "the core exited with status 2";
  };
  const json answer = build(*w);
  const std::string text = answer["text"];
  // The text still says "stopped", taken from the snapshot read before the change.
  EXPECT_NE(text.find("\ncore           stopped\n"), std::string::npos) << text;
  EXPECT_EQ(answer["core"], json({{"attempts", 3}, {"launch_error", "the core exited with status 2"}, {"status", "failed"},
                                   {"stderr_tail", "[scrubbed; see text]"}}));
  // The build kept the text in the preview store under kPreviewId.
  const auto kept = diagnostics::preview_store().find(kPreviewId);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, text) << "the kept preview is the text answered";
}

// Secrets of every shape the scrubbers promise to catch, seeded into every
// host source at once: none leaves in the text or any member of the answer,
// and stored credential values never appear at all. The core's own values
// enter unchanged.
TEST_F(DiagnosticsGolden, NoSeededSecretLeaves) {
  const std::string home = dir.path().string();
  struct Secret {
    std::string name;
    std::string seeded;
    std::string telltale;  // what must not appear
  };
  // Each telltale is a part of the seeded value that no scrubbed form may keep, such as a link's
  // host or the home folder itself.
  const std::vector<Secret> secrets = {
      {"a long hex token", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "9f86d081884c7d659a2f"},
      {"a key-value secret", "api_key=Zq8Lm2Xv", "Zq8Lm2Xv"},
      {"a bearer token", "Bearer Tq9Wk4Ry", "Tq9Wk4Ry"},
      {"a link", "https://secret-host.example/path?q=1", "secret-host.example"},
      {"a third party's address", "mallory@third-party.example", "third-party.example"},
      {"the home folder", home + "/private", home},
  };
  // The six secrets are joined, each after a space, so one string carries every shape into each
  // source it is seeded into.
  std::string seeded;
  for (const auto& secret : secrets) seeded += " " + secret.seeded;

  // Pinned at 40 characters by the next assertion. It comes from the core, and the llm line must
  // show it whole, unlike a long token from a host source.
  const std::string model = "models/abcdefghijklmnopqrstuvwxyz-012345";
  ASSERT_EQ(model.size(), 40u);
  const json scenario = {
      {"routes", {{"/state", {{"body", {{"version", "1.4.2"}, {"llm", {{"provider", "p"}, {"model", model}, {"key_set", true}}}}}}}}},
  };
  auto w = world(scenario);
  // Stored values: a key, a provider slot and a paused credential.
  const std::vector<std::string> stored = {"sk-live-Vt7Qp3Xr9Lm2Kd8Wn4Hs", "or-Yh6Jb2Nc5Mq8Rt1Lw3", "gm-Pz4Ds9Fk2Ua7Ce5Xo1"};
  using secrets::CredentialScope;
  // The stored key also carries every seeded secret, yet neither the key nor the secrets may show,
  // because only whether a key is present is reported.
  ASSERT_TRUE(secrets::vault_set(secrets::vault_key(CredentialScope::fundamentals, "FUNDAMENTALS_INDIANAPI_API_KEY"),
                                 stored[0] + seeded));
  ASSERT_TRUE(secrets::vault_set(secrets::kProviderIndexKey, "p"));
  ASSERT_TRUE(secrets::vault_set(secrets::provider_key("p"), stored[1]));
  ASSERT_TRUE(secrets::vault_set(secrets::vault_key(CredentialScope::voice, "VOICE_GEMINI_API_KEY"), stored[2]));
  // Setting the disabled entry to "1" pauses the voice credential, which the keys line reports as
  // "voice yes(off)".
  ASSERT_TRUE(secrets::vault_set(secrets::disabled_key(CredentialScope::voice, "VOICE_GEMINI_API_KEY"), "1"));
  // A single log line, so the log section counts one eligible line.
  tarn::testing::write_text(data_dir / "logs" / "tarnagent.log", "INFO tarnagent.server failed with" + seeded + "\n");
  // A single app event, so app_events is 1.
  logs::append_event_log("action", "sign_in", "detail" + seeded);
  ASSERT_TRUE(w->start()) << "the stand-in is ready";
  // Set after start(), as in the earlier test, so the handshake does not replace it.
  set_stderr_tail(*w, "Traceback:" + seeded + "\n");
  // The launch error carries the secrets too: core.launch_error must stay a string, yet hold none
  // of the telltales.
  w->state->supervisor->status.lock()->launch_error = "launch failed:" + seeded;

  const json answer = build(*w);
  const std::string text = answer["text"];
  // The dump covers every member of the answer, including core.launch_error, not only the text.
  const std::string all = answer.dump();
  ASSERT_EQ(answer["app_events"], 1) << text;
  ASSERT_EQ(answer["core_lines"], 1) << text;
  ASSERT_NE(text.find("Traceback:"), std::string::npos) << "the stderr tail is in the text\n" << text;
  ASSERT_TRUE(answer["core"]["launch_error"].is_string()) << all;
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret.telltale), std::string::npos) << secret.name << "\n" << text;
    EXPECT_EQ(all.find(secret.telltale), std::string::npos) << secret.name << "\n" << all;
  }
  // Stored credential values are checked against the whole dump, so no member may hold them in any
  // form.
  for (const auto& value : stored) EXPECT_EQ(all.find(value), std::string::npos) << value;
  EXPECT_NE(text.find("\nkeys           indianapi yes(on) · genka no · voice yes(off) · zerodhaKite no · llm:p yes\n"),
            std::string::npos)
      << "presence only\n" << text;
  EXPECT_NE(text.find("\nllm            p / " + model + " · key present: yes\n"), std::string::npos) << text;
  // The home folder is still shown as ~ even though it is also one of the seeded secrets.
  EXPECT_NE(text.find("\ndata dir       ~/data\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarn::app
