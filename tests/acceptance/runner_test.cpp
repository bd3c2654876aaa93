// The acceptance runner over the host's ports: the in-memory vault, the real
// command gate, sign-out and session check, a simulated core link, and the
// runner's own loopback account server. Each phase's exact lines and the
// status handed to the quit, the ways a check fails, and the pieces (hold,
// metadata, the server's answers, the single-writer test) on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acceptance/checks.hpp"
#include "acceptance/fake_account_server.hpp"
#include "app/acceptance_runner.hpp"
#include "app/context.hpp"
#include "auth/account_client.hpp"
#include "auth/gate.hpp"
#include "auth/session_answers.hpp"
#include "auth/session_record.hpp"
#include "auth/verify.hpp"
#include "core/process.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"
#include "fixture_assets.hpp"
#include "support/vault_app.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace tarn::app {
namespace {

// A single namespace-scope instance, so it is constructed before the first test in this binary
// runs and destroyed after the last one.
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using acceptance::AcceptancePhase;
using nlohmann::json;

// The run's namespace, 32 characters. It is the detail of the first prologue line, the "namespace"
// value in the metadata, and part of the second core's launch id, "acceptance-" + namespace +
// "-intruder".
constexpr std::string_view kNamespace = "0123456789abcdef0123456789ABCDEF";
// Handed to the runner as the expected seal. It is mixed case, and the metadata line reports it
// lowercased, as the metadata test checks against ascii_lower(kSeal).
constexpr std::string_view kSeal = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
// The refusal text the real gate gives when no session is held; the signed-out phase prints it as
// the detail of its ignition-refused check.
const std::string kSignInFirst = "Sign in before using the research core.";

// Every account call and the simulated core's gate check build this scope from the same app state,
// so all of them see the one session that the phases seed, read and wipe.
auth::AccountScope scope_of(const shell::App& app) {
  AppState& state = app_state(app);
  return auth::AccountScope{*state.session, *state.updater, paths::resolve_data_dir()};
}

// The account port as the program has it: the real gate and record over
// the vault.
class VaultAccount final : public auth::AccountServices {
 public:
  // Passes straight to the real gate. An empty optional lets the core start; a text is the reason
  // it may not.
  std::optional<std::string> require_core_access(const shell::App& app) override {
    return auth::require_core_access(scope_of(app));
  }
  auth::AuthState read_auth_state(const shell::App& app) override { return auth::read_auth_state(scope_of(app)); }
  std::optional<auth::AccountRecord> read_account_record(const shell::App& app) override {
    return auth::read_account_record(scope_of(app));
  }
  // Does nothing, so second-instance arguments reaching the account port are dropped.
  void handle_single_instance(shell::App&, const std::vector<std::string>&, const std::string&) override {}
};

// A core link whose start passes the real gate and then shows a ready,
// connected core in the supervisor's record; its stop clears both.
// `ignites_signed_out` skips the gate.
class SimulatedCore final : public core::CoreLink {
 public:
  // When true, a start skips the gate and succeeds while signed out; the failing-check test sets
  // it so that two signed-out checks fail.
  bool ignites_signed_out = false;
  // Counts every start attempt, refused ones included, since it is bumped before the gate. A zero
  // after a run shows the phase ended before any ignition.
  std::atomic<int> starts{0};

  // Ten seconds, whatever name is asked about.
  std::chrono::seconds timing_contract_seconds(std::string_view) override { return 10s; }
  asio::awaitable<Status> ensure_core_started(shell::App app) override {
    ++starts;
    if (!ignites_signed_out) {
      // A refusal ends the start with the gate's own text and leaves the supervisor untouched, so
      // a later state check still reads stopped and disconnected.
      if (auto refused = auth::require_core_access(scope_of(app))) co_return fail(std::move(*refused));
    }
    // The phase checks read these two records. "ready" with a live endpoint comes out as
    // "state=ready connected=true"; a stopped state with no endpoint gives "state=stopped
    // connected=false".
    core::SupervisorShared& supervisor = *app_state(app).supervisor;
    supervisor.status.lock()->state = "ready";
    core::CoreEndpoint endpoint;
    endpoint.token = "control-token";
    // Fixed values only: no process is started and nothing is bound for them.
    endpoint.pid = 4242;
    endpoint.port = 45123;
    *supervisor.live.lock() = endpoint;
    co_return Ok{};
  }
  // Start and hydration are one step here, so a hydrating start also goes through the gate and the
  // start counter.
  asio::awaitable<Status> start_and_hydrate_core(shell::App app) override { return ensure_core_started(app); }
  // The grace period is ignored. The stop is immediate and always succeeds.
  asio::awaitable<Status> stop_core(shell::App app, std::chrono::milliseconds) override {
    core::SupervisorShared& supervisor = *app_state(app).supervisor;
    supervisor.status.lock()->state = "stopped";
    supervisor.live.lock()->reset();
    co_return Ok{};
  }
  bool start_core_supervisor(const shell::App&) override { return false; }
  void reset_supervisor_channel(const shell::App&) override {}
  void emit_core_stopped(const shell::App&) override {}
  asio::awaitable<Result<core::CoreEndpoint>> require_core_endpoint(shell::App) override {
    // Every request for an endpoint fails with this text, whatever the supervisor record holds.
    co_return fail(std::string("The core is not running yet."));
  }
  asio::awaitable<Status> push_core_config(core::CoreEndpoint, std::string) override { co_return Ok{}; }
  asio::awaitable<Result<core::CoreReply, core::CoreCallError>> call_core_operation(
      core::CoreEndpoint, std::string, std::optional<std::string>, std::optional<std::string>, bool) override {
    // Every operation call answers status 200 with an empty JSON object, whatever its name or
    // body.
    co_return core::CoreReply{200, "{}"};
  }
  void cancel_all_core_requests(const shell::App&) override {}
};

// A second core as a small shell program in its own process group.
Result<core::CoreChild> shell_child(const std::string& script, const std::filesystem::path& data) {
  // The shell runs the script through "-c". The result, a running child or the spawn error, goes
  // back unchanged to the runner's single-owner check.
  return core::spawn_core_process("/bin/sh", {"-c", script}, "/", data);
}

// Two stderr lines and exit status 3. The single-writer check joins them into the detail
// "tarnagentd: another research core is already running" and passes; a READY line first, a zero
// exit or other words each fail it, as the SingleWriter rows show.
constexpr const char* kRefusingCore = "echo 'tarnagentd: another research core' >&2; "
                                      "echo 'is already running' >&2; exit 3";

// What one run produced: every line written, in order, and the quit status, which stays empty if
// quit was never called.
struct RunOutcome {
  std::vector<std::string> lines;
  std::optional<int> status;
};

class AcceptanceRunnerTest : public test::VaultApp {
 protected:
  void SetUp() override {
    VaultApp::SetUp();
    // The context comes from the fixture asset table. A build error stops the test here with its
    // message.
    auto built = build_context(generated::fixture_assets());
    ASSERT_TRUE(built.ok()) << built.error();
    app_.manage(ManagedContext{std::make_shared<const Context>(std::move(built).value())});
    Services& services = app_services(app_);
    // The app's account and core ports become this fixture's own objects, so tests can set and
    // read them through account_ and core_ while the runner uses them.
    services.account = account_;
    services.core = core_;
    // A packaged core file under the runtime root. Without it the single-owner check only reports
    // that there is no packaged core to contend with, as the last test shows.
    std::filesystem::create_directories(runtime_root_.path() / "tarnagentd");
    std::ofstream(runtime_root_.path() / "tarnagentd" / "tarnagentd") << "#!/bin/sh\n";
  }

  acceptance::AcceptanceConfig config() const {
    // The phase comes from phase_, which run() sets before the run starts. The options' config
    // lambda calls this at run time, so each run sees its own phase even though options() was
    // built earlier.
    return acceptance::AcceptanceConfig{std::string(kNamespace), data_.path(), "Tarn Agent.acceptance", phase_};
  }

  AcceptanceRunnerOptions options() {
    AcceptanceRunnerOptions options;
    // The seal the run is told to expect; it reappears lowercased in the metadata line.
    options.trust.expected_seal_sha256 = std::string(kSeal);
    // Lines and the status are collected under mutex_, and run() reads them under the same lock
    // once the run is over.
    options.write_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      outcome_.lines.emplace_back(line);
    };
    options.quit = [this](shell::App, int status) -> asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      outcome_.status = status;
      co_return;
    };
    options.config = [this] { return acceptance::AcceptanceOutcome{config()}; };
    // A hold of "0" makes hold_seconds return zero, so the phases print "HOLD 0" and "after 0s"
    // and wait no time.
    options.hold_value = [] { return std::optional<std::string>("0"); };
    options.core_root = [this] { return runtime_root_.path(); };
    options.data_dir = [this] { return data_.path(); };
    // The launch id is recorded before the spawn, so a run that launches a second core leaves its
    // id in launch_ids_ even if the spawn fails.
    options.second_core = [this](const std::filesystem::path&, const std::filesystem::path& data,
                                 const std::string& launch_id) {
      {
        std::lock_guard lock(mutex_);
        launch_ids_.push_back(launch_id);
      }
      return shell_child(second_core_script_, data);
    };
    // The time the runner allows the second core; the refusing script exits at once, well inside
    // it.
    options.second_core_wait = 5s;
    return options;
  }

  // One run of `phase`; the runner is kept for its counters.
  RunOutcome run(AcceptancePhase phase, AcceptanceRunnerOptions runner_options) {
    // Set first, because the config lambda reads phase_ when the runner asks for its
    // configuration.
    phase_ = phase;
    // A new runner per run, so its request counters start at zero. It stays in runner_ for the
    // test to read afterwards.
    runner_ = std::make_shared<HostAcceptanceRunner>(std::move(runner_options));
    // on_shell returns once run_acceptance has finished, so the outcome read next is complete.
    test::on_shell(runner_->run_acceptance(app_, phase));
    std::lock_guard lock(mutex_);
    // Hands back this run's outcome and leaves an empty one for the next run in the same test.
    return std::exchange(outcome_, RunOutcome{});
  }
  RunOutcome run(AcceptancePhase phase) { return run(phase, options()); }

  void seed_saved_session() {
    // A saved session for the relaunch and cleanup rows to find. Its provider is "google", unlike
    // the "acceptance" provider that the full phase's own seed writes.
    ASSERT_TRUE(auth::store_session_entries("acceptance-saved", "acceptance@tarnagent.invalid", "google",
                                            "1700000000")
                    .ok());
  }

  // The lines after the prologue's three, with the loopback base checked.
  static std::vector<std::string> checks_of(const RunOutcome& outcome, std::string_view name) {
    // A run that reaches its checks prints three lines first: isolation with the namespace, the
    // metadata, then the loopback base with a nonzero port. With fewer than three lines the
    // expectation has already failed, and an empty list comes back.
    EXPECT_GE(outcome.lines.size(), 3u) << name;
    if (outcome.lines.size() < 3) return {};
    EXPECT_EQ(outcome.lines[0], "PASS isolation/vault-and-data \u2014 " + std::string(kNamespace)) << name;
    EXPECT_TRUE(outcome.lines[1].starts_with("ACCEPTANCE_METADATA {")) << name;
    EXPECT_TRUE(std::regex_match(outcome.lines[2],
                                 std::regex("PASS account-api/loopback \u2014 http://127\\.0\\.0\\.1:[1-9][0-9]*")))
        << name << ": " << outcome.lines[2];
    // For example, a run of seven lines gives back its last four.
    return {outcome.lines.begin() + 3, outcome.lines.end()};
  }

  std::shared_ptr<VaultAccount> account_ = std::make_shared<VaultAccount>();
  std::shared_ptr<SimulatedCore> core_ = std::make_shared<SimulatedCore>();
  // data_ is the run's data directory and runtime_root_ its core root; each test gets fresh ones.
  testing::TempDir data_;
  testing::TempDir runtime_root_;
  AcceptancePhase phase_ = AcceptancePhase::signed_out;
  // The script every second core runs; it defaults to a proper refusal.
  std::string second_core_script_ = kRefusingCore;
  // Kept after run() returns so the test can read the request counters of that run's server.
  std::shared_ptr<HostAcceptanceRunner> runner_;
  // Guards outcome_ and launch_ids_, which the runner's callbacks write.
  std::mutex mutex_;
  RunOutcome outcome_;
  // Not cleared between runs, so a test that runs several phases sees every launch id.
  std::vector<std::string> launch_ids_;
};

// Check lines read "PASS name — detail" or "FAIL name — detail", with an em dash between the name
// and the detail, as check_line builds them.
const std::string P = "PASS ";
const std::string F = "FAIL ";
const std::string D = " \u2014 ";

TEST_F(AcceptanceRunnerTest, EachPhaseThatPassesPrintsItsChecksInOrderAndQuitsWithZero) {
  struct Row {
    const char* name;
    AcceptancePhase phase;
    bool saved_session;
    std::vector<std::string> checks;
  };
  // The rows run in this order within one fixture. Relaunch and cleanup seed a saved session of
  // their own.
  const std::vector<Row> rows = {
      {"signed-out", AcceptancePhase::signed_out, false,
       {P + "signed-out/no-account" + D + "a fresh install opens with no session",
        P + "signed-out/no-core" + D + "core state=stopped connected=false",
        P + "signed-out/ignition-refused" + D + kSignInFirst, "HOLD 0",
        P + "signed-out/still-no-core" + D + "after 0s: state=stopped connected=false",
        "ACCEPTANCE signed-out PASS"}},
      {"full", AcceptancePhase::full, false,
       {P + "full/seed-session" + D + "acceptance@tarnagent.invalid",
        P + "full/account-visible" + D + "the host reads back the session it just wrote",
        P + "full/ignite-handshake-hydrate" + D + "core READY and runtime config accepted",
        P + "full/ready" + D + "state=ready connected=true",
        P + "full/single-owner" + D + "second core refused: tarnagentd: another research core is already running",
        P + "full/sign-out" + D + "drain completed, supervisor reset",
        P + "full/sign-out-revoked" + D + "the session was revoked at the (loopback) account API, with its 204",
        P + "full/signed-out-core-gone" + D + "after sign-out: state=stopped connected=false",
        P + "full/session-wiped" + D + "sign-out removed AUTH_* from the vault",
        P + "full/relogin-seed" + D + "second session written",
        P + "full/relogin/ignite-handshake-hydrate" + D + "core READY and runtime config accepted",
        P + "full/relogin/ready" + D + "state=ready connected=true", "ACCEPTANCE full PASS"}},
      {"relaunch", AcceptancePhase::relaunch, true,
       {P + "relaunch/session-restored" + D + "a NEW process found the session in the OS vault",
        P + "relaunch/session-verified" + D + "session=Verified notice=None",
        P + "relaunch/ignite-handshake-hydrate" + D + "core READY and runtime config accepted",
        P + "relaunch/ready" + D + "state=ready connected=true", "ACCEPTANCE relaunch PASS"}},
      {"cleanup", AcceptancePhase::cleanup, true,
       {P + "cleanup/sign-out" + D + "session revoked and wiped",
        P + "cleanup/no-account" + D + "the machine is left as it was found", "ACCEPTANCE cleanup PASS"}},
  };
  for (const auto& row : rows) {
    // The sign-out flags are cleared by hand below, so that no row starts with what an earlier
    // row's sign-out set.
    reset();
    app_state(app_).session->signed_out.store(false);
    app_state(app_).session->signout_settled.store(false);
    if (row.saved_session) seed_saved_session();
    const RunOutcome outcome = run(row.phase);
    EXPECT_EQ(checks_of(outcome, row.name), row.checks) << row.name;
    // A phase whose checks all pass quits with status 0.
    EXPECT_EQ(outcome.status, 0) << row.name;
    // Nothing of the session is left where a phase signs out.
    if (row.phase == AcceptancePhase::cleanup) {
      // After cleanup the vault equals an empty one.
      EXPECT_EQ(vault(), (Vault{})) << row.name;
    }
    // Drop the simulated core before the next row.
    app_state(app_).supervisor->status.lock()->state = "stopped";
    app_state(app_).supervisor->live.lock()->reset();
  }
  // Across all four rows only the full phase contends with a second core, once, and its id carries
  // the run's namespace.
  EXPECT_EQ(launch_ids_, std::vector<std::string>{"acceptance-" + std::string(kNamespace) + "-intruder"})
      << "the second core's launch id is scoped to the run";
}

TEST_F(AcceptanceRunnerTest, TheSeededSessionIsTheLoopbackAccountsAndIsAudited) {
  const RunOutcome outcome = run(AcceptancePhase::full);
  ASSERT_EQ(outcome.status, 0);
  const Vault entries = vault();
  ASSERT_TRUE(entries.contains("app/AUTH_SESSION_TOKEN"));
  // The full phase writes its own token, "acceptance-" followed by 32 lowercase hex digits, with
  // the provider "acceptance".
  EXPECT_TRUE(std::regex_match(entries.at("app/AUTH_SESSION_TOKEN"), std::regex("acceptance-[0-9a-f]{32}")));
  EXPECT_EQ(entries.at("app/AUTH_EMAIL"), "acceptance@tarnagent.invalid");
  EXPECT_EQ(entries.at("app/AUTH_PROVIDER"), "acceptance");
  // A Unix time in whole seconds: ten digits or more, with no leading zero.
  EXPECT_TRUE(std::regex_match(entries.at("app/AUTH_SINCE"), std::regex("[1-9][0-9]{9,}")));
  const auto audited = audit();
  // One audit entry for the first seed and one for the relogin seed.
  EXPECT_EQ(std::count(audited.begin(), audited.end(), "acceptance_session_seeded|"), 2) << "both seeds";
  // Only the sign-out revoked a session at the loopback server; this phase does not revoke the
  // relogin session.
  EXPECT_EQ(runner_->counters().logout_requests.load(), 1u);
}

TEST_F(AcceptanceRunnerTest, OneFailingCheckMakesThePhaseFailWithStatusOne) {
  // The simulated core now starts without going through the gate.
  core_->ignites_signed_out = true;
  const RunOutcome outcome = run(AcceptancePhase::signed_out);
  const auto checks = checks_of(outcome, "a core that starts while signed out");
  // The phase does not stop at a failing check. All six lines, the hold line and the verdict among
  // them, are still printed.
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(checks[2], F + "signed-out/ignition-refused" + D + "the core ignited while signed out");
  // The core did start, so the later state check sees it ready and connected.
  EXPECT_EQ(checks[4], F + "signed-out/still-no-core" + D + "after 0s: state=ready connected=true");
  EXPECT_EQ(checks.back(), "ACCEPTANCE signed-out FAIL");
  // One FAIL is enough for status 1.
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(AcceptanceRunnerTest, AFailedSeedEndsTheFullPhaseAtOnce) {
  // A set operation on the in-memory vault is made to fail with a platform error; the seed is the
  // full phase's first write.
  backend_->inject({secrets::MemoryBackend::Op::set, std::nullopt, std::nullopt,
                    secrets::StoreError::platform_failure("the store went away")});
  const RunOutcome outcome = run(AcceptancePhase::full);
  const auto checks = checks_of(outcome, "failed seed");
  // Unlike a failing check in the signed-out phase, a failed seed stops the full phase: only its
  // FAIL line and the verdict follow the prologue.
  ASSERT_EQ(checks.size(), 2u) << ::testing::PrintToString(checks);
  EXPECT_TRUE(checks[0].starts_with(F + "full/seed-session" + D)) << checks[0];
  EXPECT_EQ(checks[1], "ACCEPTANCE full FAIL");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(core_->starts.load(), 0) << "nothing after the seed ran";
}

TEST_F(AcceptanceRunnerTest, AFailedBindEndsTheRunEarly) {
  AcceptanceRunnerOptions failing = options();
  // The listener cannot be bound, so the prologue's third line becomes a FAIL with the bind error
  // and the verdict follows at once: four lines in all.
  failing.bind = [] { return Result<acceptance::BoundListener>(fail(std::string("Address already in use"))); };
  const RunOutcome outcome = run(AcceptancePhase::full, std::move(failing));
  ASSERT_EQ(outcome.lines.size(), 4u) << ::testing::PrintToString(outcome.lines);
  EXPECT_EQ(outcome.lines[2], F + "account-api/loopback" + D + "Address already in use");
  EXPECT_EQ(outcome.lines[3], "ACCEPTANCE full FAIL");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(core_->starts.load(), 0);
}

TEST_F(AcceptanceRunnerTest, WithoutAnAcceptedConfigurationNothingIsPrinted) {
  // A NormalRun and a Refusal both mean there is no acceptance run. Nothing is written, and quit
  // still gets status 1.
  for (const acceptance::AcceptanceOutcome& decided :
       {acceptance::AcceptanceOutcome{acceptance::NormalRun{}},
        acceptance::AcceptanceOutcome{acceptance::Refusal{"Unknown acceptance phase."}}}) {
    AcceptanceRunnerOptions normal = options();
    normal.config = [decided] { return decided; };
    const RunOutcome outcome = run(AcceptancePhase::cleanup, std::move(normal));
    // index() tells which of the two cases failed.
    EXPECT_TRUE(outcome.lines.empty()) << decided.index();
    EXPECT_EQ(outcome.status, 1) << decided.index();
  }
}

TEST_F(AcceptanceRunnerTest, ARelaunchWhoseCheckMadeNoRequestFails) {
  // No saved token: the check has nothing to ask the server.
  const RunOutcome outcome = run(AcceptancePhase::relaunch);
  // No session was seeded, so the verified line fails, and its detail still begins with
  // "session=".
  const auto checks = checks_of(outcome, "no saved session");
  ASSERT_GE(checks.size(), 2u);
  EXPECT_TRUE(checks[1].starts_with(F + "relaunch/session-verified" + D + "session=")) << checks[1];
  // Together with the two-request test below, this shows the check failing with no request as well
  // as with two.
  EXPECT_EQ(runner_->counters().session_requests.load(), 0u);
  EXPECT_EQ(checks.back(), "ACCEPTANCE relaunch FAIL");
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(AcceptanceRunnerTest, TheMetadataKeysComeOutInAscendingOrder) {
  const RunOutcome outcome = run(AcceptancePhase::cleanup);
  ASSERT_GE(outcome.lines.size(), 2u);
  const std::string& line = outcome.lines[1];
  const std::string prefix = "ACCEPTANCE_METADATA ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  // ordered_json keeps the keys in the order they were printed, where plain json would sort them
  // and hide a wrong order.
  const auto metadata = nlohmann::ordered_json::parse(line.substr(prefix.size()));
  std::vector<std::string> keys;
  for (const auto& item : metadata.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "client", "debug", "identifier", "namespace", "package",
                                            "platform", "runtime_seal_sha256", "source_commit", "version"}));
  EXPECT_EQ(metadata["build"], 20);
  EXPECT_EQ(metadata["client"], "mantle");
  EXPECT_EQ(metadata["identifier"], "com.tarnagent.desktop");
  EXPECT_EQ(metadata["namespace"], std::string(kNamespace));
  EXPECT_EQ(metadata["platform"], "linux-x86_64");
  // The seal is printed lowercased.
  EXPECT_EQ(metadata["runtime_seal_sha256"], ascii_lower(kSeal));
  EXPECT_TRUE(std::regex_match(metadata["source_commit"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(metadata["version"], "0.2.18");
  EXPECT_EQ(metadata["debug"], false);
  EXPECT_EQ(metadata["package"], nullptr) << "a development build follows no update channel";
  // No space follows the prefix anywhere, so the JSON carries no separator spaces.
  EXPECT_EQ(line.find(' ', prefix.size()), std::string::npos) << "compact";
}

TEST(AcceptanceMetadata, IsWrittenByHandInKeyOrder) {
  acceptance::Metadata metadata;
  metadata.build = 7;
  metadata.debug = true;
  metadata.identifier = "id";
  metadata.acceptance_namespace = "ns";
  metadata.runtime_seal_sha256 = "AB";
  metadata.source_commit = "c";
  metadata.version = "1.2.3";
  // client and platform are printed though not set here. The seal "AB" comes out as "ab", an unset
  // package prints as null, and the keys are in ascending order.
  EXPECT_EQ(acceptance::metadata_json(metadata),
            R"({"build":7,"client":"mantle","debug":true,"identifier":"id","namespace":"ns","package":null,)"
            R"("platform":"linux-x86_64","runtime_seal_sha256":"ab","source_commit":"c","version":"1.2.3"})");
  // Once set, package is printed as a string.
  metadata.package = "deb";
  EXPECT_NE(acceptance::metadata_json(metadata).find(R"("package":"deb")"), std::string::npos);
}

TEST(AcceptanceHold, ReadsAnUnsignedDecimalOrHoldsTen) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::uint64_t seconds;
  };
  // Only an unsigned decimal that fits in 64 bits is read, with an optional plus sign. Anything
  // else, the empty text, a leading space and 2^64 among them, falls back to ten seconds.
  const std::vector<Row> rows = {
      {"unset", std::nullopt, 10},
      {"letters", "abc", 10},
      {"negative", "-5", 10},
      {"zero", "0", 0},
      {"a plus sign", "+3", 3},
      {"the empty text", "", 10},
      {"white space", " 3", 10},
      {"past 64 bits", "18446744073709551616", 10},
      {"the largest 64-bit value", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(acceptance::hold_seconds(row.value), row.seconds) << row.name;
    // check_line joins its parts the same way for every row: PASS, the name, an em dash, the
    // detail.
    EXPECT_EQ(acceptance::check_line(true, "x", "y"), "PASS x \u2014 y") << row.name;
  }
}

TEST(AcceptanceHold, TheDeadlineSaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Zero seconds gives the current time; three gives three seconds later.
  EXPECT_EQ(acceptance::hold_deadline(now, 0), now);
  EXPECT_EQ(acceptance::hold_deadline(now, 3), now + 3s);
  // Both the largest unsigned value and the largest signed one would overflow the clock's
  // duration, so each clamps to the latest time point.
  EXPECT_EQ(acceptance::hold_deadline(now, std::numeric_limits<std::uint64_t>::max()), Clock::time_point::max());
  EXPECT_EQ(acceptance::hold_deadline(now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
            Clock::time_point::max());
  // One hundred years is 3,153,600,000 seconds, which fits without clamping.
  EXPECT_GT(acceptance::hold_deadline(now, 100ull * 365 * 24 * 3600), now) << "a century still fits";
}

TEST(FakeAccountServer, AnswersByTheStartOfTheRequestLine) {
  struct Row {
    const char* name;
    std::string request;
    std::string status_line;
    std::uint64_t sessions;
    std::uint64_t logouts;
  };
  // Matching looks only at the request's first bytes. "POST /v1/auth/logout " is 21 bytes with its
  // trailing space, and the session start needs its space too; a shorter start, another path or
  // another method gets 404 and counts nothing.
  const std::vector<Row> rows = {
      {"the 21-byte logout start", "POST /v1/auth/logout ", "HTTP/1.1 204 No Content", 0, 1},
      {"a full logout request", "POST /v1/auth/logout HTTP/1.1\r\nHost: x\r\n\r\n{}", "HTTP/1.1 204 No Content", 0, 1},
      {"a session request", "POST /v1/auth/session HTTP/1.1\r\n\r\n{\"token\":\"t\"}", "HTTP/1.1 200 OK", 1, 0},
      {"session without the space", "POST /v1/auth/session", "HTTP/1.1 404 Not Found", 0, 0},
      {"20 bytes", "POST /v1/auth/logout", "HTTP/1.1 404 Not Found", 0, 0},
      {"another path", "POST /v1/auth/delete HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", 0, 0},
      {"GET of the session path", "GET /v1/auth/session HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", 0, 0},
      {"nothing", "", "HTTP/1.1 404 Not Found", 0, 0},
  };
  for (const auto& row : rows) {
    acceptance::AccountRequestCounters counters;
    // The second argument is the current time, and a session answer expires a day later: 1,000,000
    // gives expires_at 1,086,400.
    const std::string answer = acceptance::fake_account_answer(row.request, 1'000'000, counters);
    EXPECT_TRUE(answer.starts_with(row.status_line + "\r\n")) << row.name << ": " << answer;
    EXPECT_EQ(counters.session_requests.load(), row.sessions) << row.name;
    EXPECT_EQ(counters.logout_requests.load(), row.logouts) << row.name;
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << row.name;
    const std::string body = answer.substr(head_end + 4);
    // The head keeps the CRLF of its last header, so every header, the last one included, can be
    // matched with a CRLF on both sides.
    const std::string head = answer.substr(0, head_end + 2);
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << row.name;
    // Content-Length must equal the body's size, which is zero for the 204 and 404 answers.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << row.name;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << row.name;
    if (row.sessions == 1) {
      EXPECT_EQ(body, R"({"provider":"google","email":"acceptance@tarnagent.invalid","expires_at":1086400})")
          << row.name;
    } else {
      EXPECT_EQ(body, "") << row.name;
    }
  }
}

// A connection to the loopback server whose reads give up after `limit`,
// so that a server that never answers fails the test instead of hanging it.
UniqueFd connect_loopback(std::uint16_t port, std::chrono::seconds limit = 30s) {
  // The receive timeout uses whole seconds only.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A refused connection returns an empty descriptor, which callers test before use.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// Everything the server sends until it closes; "timed out" when the read
// limit passed first.
std::string read_to_end(int fd) {
  std::string answer;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A receive timeout sets EAGAIN or EWOULDBLOCK. It is reported as "timed out" so that a test
    // can tell a closed connection from a server that never answered.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "timed out";
    // Zero means the server closed; any other error also ends the read with whatever arrived.
    return answer;
  }
}

// One exchange over a real connection: the whole request written, then the
// answer read to its end.
std::string exchange(std::uint16_t port, const std::string& request) {
  const UniqueFd fd = connect_loopback(port);
  // The send below uses MSG_NOSIGNAL, so a peer that has closed gives an error instead of a
  // SIGPIPE that would end the test binary.
  if (!fd) return "no connection";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  return read_to_end(fd.get());
}

TEST(FakeAccountServer, ServesOnLoopbackUntilItsListenerIsShutDown) {
  auto bound = acceptance::bind_loopback_listener();
  ASSERT_TRUE(bound.ok()) << bound.error();
  // The port is assigned at bind time.
  EXPECT_GT(bound->port, 0);
  acceptance::AccountRequestCounters counters;
  std::thread server([fd = bound->fd.get(), &counters] { acceptance::serve_fake_account_api(fd, counters); });
  // A request with a body larger than one read: the unread rest must not
  // turn the close into a reset that loses the answer.
  const std::string big = "POST /v1/auth/session HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20'000, 'x');
  const std::string first = exchange(bound->port, big);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find(R"("email":"acceptance@tarnagent.invalid")"), std::string::npos) << first;
  const std::string second = exchange(bound->port, "POST /v1/auth/logout HTTP/1.1\r\n\r\n{}");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 204 No Content\r\n")) << second;
  // Each answered request is counted once.
  EXPECT_EQ(counters.session_requests.load(), 1u);
  EXPECT_EQ(counters.logout_requests.load(), 1u);
  ::shutdown(bound->fd.get(), SHUT_RDWR);
  // The join returns only because the shutdown above ended the serving loop.
  server.join();
}

// The server on a thread of its own, stopped as the runner stops it.
class ServerThread {
 public:
  // EXPECT rather than ASSERT, since a constructor cannot return a test failure. After a failed
  // bind the port stays 0 and no thread is started.
  ServerThread() {
    auto bound = acceptance::bind_loopback_listener();
    EXPECT_TRUE(bound.ok()) << bound.error();
    if (!bound) return;
    listener_ = std::move(bound->fd);
    port = bound->port;
    // The thread serves until stop() shuts the listener down. The descriptor stays open until the
    // object is destroyed.
    thread_ = std::thread([fd = listener_.get(), this] { acceptance::serve_fake_account_api(fd, counters); });
  }
  // Stopping in the destructor joins the thread before listener_ closes the descriptor the thread
  // uses.
  ~ServerThread() { stop(); }
  void stop() {
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  acceptance::AccountRequestCounters counters;
  std::uint16_t port = 0;

 private:
  UniqueFd listener_;
  std::thread thread_;
};

// A client that connects and sends nothing must not hold the server: the
// runner's own requests would wait behind it and the acceptance run hang.
TEST(FakeAccountServerSecurity, AnIdleConnectionDoesNotHoldUpARequest) {
  ServerThread server;
  const UniqueFd idle = connect_loopback(server.port);
  ASSERT_TRUE(idle);
  // Answered while the idle connection is still open.
  const std::string answer = exchange(server.port, "POST /v1/auth/session HTTP/1.1\r\n\r\n{}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(server.counters.session_requests.load(), 1u);
}

TEST(FakeAccountServerSecurity, AnIdleConnectionIsAnsweredWhenItsReadDeadlinePasses) {
  ServerThread server;
  // The client waits up to 60 seconds, so the answer has to come from the server's own deadline
  // ending the idle connection.
  const UniqueFd idle = connect_loopback(server.port, 60s);
  ASSERT_TRUE(idle);
  const std::string answer = read_to_end(idle.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  // An empty request counts as neither kind.
  EXPECT_EQ(server.counters.session_requests.load() + server.counters.logout_requests.load(), 0u);
}

TEST(FakeAccountServerSecurity, TheLoopEndsWithAConnectionStillOpen) {
  ServerThread server;
  const UniqueFd idle = connect_loopback(server.port);
  ASSERT_TRUE(idle);
  // Answered only once the idle connection ahead of it was taken.
  ASSERT_TRUE(exchange(server.port, "POST /v1/auth/logout HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 204"));
  server.stop();
  // After stop() the idle connection reads to a close, not to the client's timeout.
  EXPECT_NE(read_to_end(idle.get()), "timed out") << "the connection is closed";
}

TEST_F(AcceptanceRunnerTest, ARelaunchWhoseCheckMadeTwoRequestsFails) {
  seed_saved_session();
  // The check reads the clock once its answer is in: a second session
  // request reaches the runner's server at that moment.
  std::atomic<bool> sent{false};
  // The hook runs on every clock read. The exchange() on sent makes only the first read send the
  // extra request.
  auth::testing::set_wall_clock([&] {
    if (!sent.exchange(true)) {
      const std::string base = auth::account_api_base();
      // The port is the text after the base's last colon; a base ending in ":40123" gives 40123.
      const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
      exchange(port, "POST /v1/auth/session HTTP/1.1\r\n\r\n{}");
    }
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  });
  const RunOutcome outcome = run(AcceptancePhase::relaunch);
  // The hook is removed before any assertion can end the test, since it captures the local flag.
  auth::testing::set_wall_clock({});
  ASSERT_TRUE(sent.load());
  const auto checks = checks_of(outcome, "two requests");
  ASSERT_GE(checks.size(), 2u);
  // The verified line's detail reads like a pass, yet the two requests at the server make the
  // check fail.
  EXPECT_EQ(checks[1], F + "relaunch/session-verified" + D + "session=Verified notice=None");
  EXPECT_EQ(runner_->counters().session_requests.load(), 2u);
  EXPECT_EQ(checks.back(), "ACCEPTANCE relaunch FAIL");
  EXPECT_EQ(outcome.status, 1);
}

TEST(SingleWriter, OnlyAProperRefusalPasses) {
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "tarnagentd");
  // The packaged core file must exist, or the check reports that there is no core before it
  // launches anything.
  std::ofstream(root.path() / "tarnagentd" / "tarnagentd") << "#!/bin/sh\n";
  struct Row {
    const char* name;
    std::string script;
    bool passed;
    std::string detail;
  };
  // One detail for every way the second core failed to refuse: a ready line, a clean exit, or an
  // error exit without the words.
  const std::string booted = "a second core booted on the data dir the running one owns";
  // The never-ending row writes its shell's pid to a file and then replaces itself with sleep, so
  // that pid stays the id of the child's process group.
  const std::vector<Row> rows = {
      {"a proper refusal", kRefusingCore, true,
       "second core refused: tarnagentd: another research core is already running"},
      {"ready before its error exit", "echo TARNAGENT_READY; echo 'already running' >&2; exit 3", false, booted},
      {"a clean exit", "echo 'already running' >&2; exit 0", false, booted},
      {"an error exit without the words", "echo 'something else' >&2; exit 3", false, booted},
      {"never ending", "echo $$ > pid; exec sleep 600", false, "second writer did not refuse within 15 seconds"},
  };
  for (const auto& row : rows) {
    testing::TempDir data;
    // Both directories given are the row's data directory, so the pid file the never-ending script
    // writes lands there.
    auto launch = [&] { return core::spawn_core_process("/bin/sh", {"-c", row.script}, data.path(), data.path()); };
    const auto started = std::chrono::steady_clock::now();
    // Each row gets a two-second wait, and the whole row must finish in under fifteen seconds.
    const acceptance::CheckOutcome outcome = test::on_shell(acceptance::contend_with_second_core(root.path(), launch, 2s));
    EXPECT_EQ(outcome.passed, row.passed) << row.name;
    EXPECT_EQ(outcome.detail, row.detail) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << row.name;
    std::ifstream pid_file(data.path() / "pid");
    pid_t pid = 0;
    // Only the never-ending row writes a pid. kill with the negated pid and signal 0 probes the
    // whole process group, and ESRCH means the group was ended.
    if (pid_file >> pid) {
      EXPECT_TRUE(::kill(-pid, 0) != 0 && errno == ESRCH) << row.name << ": its group is still there";
    }
  }
}

TEST(SingleWriter, NoPackagedCoreAndAFailedLaunchAreReported) {
  testing::TempDir root;
  // There is no file at root/tarnagentd/tarnagentd, so the check reports that, and the launcher's
  // text never appears.
  const auto missing = test::on_shell(acceptance::contend_with_second_core(
      root.path(), [] { return Result<core::CoreChild>(fail(std::string("unused"))); }, 2s));
  EXPECT_FALSE(missing.passed);
  EXPECT_EQ(missing.detail, "no packaged core at " + (root.path() / "tarnagentd" / "tarnagentd").string() +
                                " to contend with");

  std::filesystem::create_directories(root.path() / "tarnagentd");
  std::ofstream(root.path() / "tarnagentd" / "tarnagentd") << "#!/bin/sh\n";
  // With the file present, the launcher's error is passed on after "could not spawn: ".
  const auto refused = test::on_shell(acceptance::contend_with_second_core(
      root.path(), [] { return Result<core::CoreChild>(fail(std::string("the packaged core failed its integrity check"))); },
      2s));
  EXPECT_FALSE(refused.passed);
  EXPECT_EQ(refused.detail, "could not spawn: the packaged core failed its integrity check");
}

}  // namespace
}  // namespace tarn::app
