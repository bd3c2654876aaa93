// Hydration, the core events and the core commands on a real application
// under the display of the test run: the program's core link and supervisor
// with the stand-in core in a sealed runtime, the real command gate over the
// in-memory vault, verification against the fake account server, and the
// speech and broker-login ports recording their calls. Events are heard
// through the shell's host listeners, which run before an event is posted to
// the pages, so each listener sees the state the reactions left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core_events.hpp"
#include "app/core_link.hpp"
#include "app/dispatch.hpp"
#include "app/hydration.hpp"
#include "app/installed_core.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "auth/account_client.hpp"
#include "auth/gate.hpp"
#include "auth/session_record.hpp"
#include "core/runtime_trust.hpp"
#include "core/test_support.hpp"
#include "logs/event_log.hpp"
#include "logs/redact.hpp"
#include "paths/paths.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/memory_vault.hpp"
#include "secrets/payload.hpp"
#include "support/fake_account_server.hpp"
#include "support/fake_services.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"

namespace tarn::app {
namespace {

// One instance at namespace scope, constructed before any test in this program runs.
const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;
using test_core::Installed;

// ---- what the listeners heard ----

struct Heard {
  std::string name;
  json payload;
  bool hydrated = false;                // the flag when the event arrived
  std::vector<std::string> core_calls;  // the fake core link's calls by then (none with the real link)
};

// Listens from its construction until its end.
class Ears {
 public:
  // Listener ids are kept so that the destructor can remove every listener. Each lambda captures
  // `this`, so none may outlive the object.
  Ears(const shell::App& app, std::shared_ptr<test::FakeCoreLink> fake = nullptr) : app_(app) {
    for (const char* name : {"core://status", "core://starting", "core://ready", "core://crashed",
                             "core://restart-exhausted", "core://hydrated", "core://hydration-failed",
                             "plugins://rearm"}) {
      ids_.push_back(app.listen(name, [this, app, fake](std::string_view event, const json& payload) {
        // The flag is read inside the listener, so it records the state at delivery rather than
        // when the test looks later.
        Heard heard{std::string(event), payload, app_state(app).session->hydrated.load(), {}};
        // The fake's calls are copied at delivery, so a test can tell whether a call came before
        // the event.
        if (fake) heard.core_calls = fake->calls();
        // Listeners may run on other threads, so the list is guarded and appended to under the
        // lock.
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(heard));
      }));
    }
  }
  ~Ears() {
    for (const auto id : ids_) app_.unlisten(id);
  }
  // Copying is removed because the registered lambdas hold the address of this object.
  Ears(const Ears&) = delete;
  Ears& operator=(const Ears&) = delete;
  // A copy is returned under the lock, so callers can iterate without holding it.
  std::vector<Heard> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Heard> out;
    for (const auto& h : heard_) {
      if (h.name == name) out.push_back(h);
    }
    return out;
  }
  // This polls until the named event has been heard at least `count` times, or until the limit
  // passes.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds limit = 30s) const {
    return core::test::eventually([&] { return of(name).size() >= count; }, limit);
  }

 private:
  shell::App app_;
  std::vector<shell::ListenerId> ids_;
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
};

// ---- the ports ----

// The program's own account port (the real gate over the vault) with a seam
// that runs before each gate, given the call's number from 1.
class SeamedAccount final : public auth::AccountServices {
 public:
  std::function<void(int call)> before_gate;

  std::optional<std::string> require_core_access(const shell::App& app) override {
    // The atomic increment gives concurrent gates distinct numbers counting up from 1.
    const int call = ++calls_;
    if (before_gate) before_gate(call);
    return real_->require_core_access(app);
  }
  auth::AuthState read_auth_state(const shell::App& app) override { return real_->read_auth_state(app); }
  std::optional<auth::AccountRecord> read_account_record(const shell::App& app) override {
    return real_->read_account_record(app);
  }
  void handle_single_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) override {
    real_->handle_single_instance(app, args, cwd);
  }

 private:
  // Each SeamedAccount builds its own real account port from the host services.
  std::shared_ptr<auth::AccountServices> real_ = host_services(core::build_runtime_trust()).account;
  std::atomic<int> calls_{0};
};

// Broker logins whose cancel notes how far the stand-in had got by then.
class WatchedBrokers final : public auth::BrokerServices {
 public:
  // Only a reference is held, so the Installed object must outlive these brokers.
  explicit WatchedBrokers(const Installed& installed) : installed_(installed) {}
  std::optional<std::filesystem::path> logs_parent_dir() override { return std::nullopt; }
  Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>&) override { return false; }
  void cancel_all_broker_logins() override {
    std::lock_guard lock(mutex_);
    // The shutdown and closed-early counts at the moment of the cancel show whether the cancel
    // came before the core was told to stop.
    seen_.push_back({installed_.requests("/shutdown").size(), installed_.events("closed_early").size()});
  }
  struct Seen {
    std::size_t shutdowns = 0;
    std::size_t closed_early = 0;
  };
  std::vector<Seen> cancels() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const Installed& installed_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// ---- calls ----

std::shared_ptr<test::WaitedReply> send(const shell::App& app, std::string command, json args = json::object()) {
  // The reply is shared, so the dispatcher can fill it in after this function returns.
  auto reply = std::make_shared<test::WaitedReply>();
  EXPECT_TRUE(command_dispatcher().dispatch(app, shell::Invocation(std::move(command), std::move(args), "main", reply)));
  return reply;
}
std::string call(const shell::App& app, std::string command, json args = json::object()) {
  // This blocks for up to 60 s until the command answers.
  return send(app, std::move(command), std::move(args))->wait(60s);
}
std::string refused(std::string_view text) { return test::err_answer(text); }
const std::string kNull = test::ok_answer(nullptr);

json status_of(const shell::App& app) {
  const std::string envelope = call(app, "core_status");
  const json parsed = json::parse(envelope);
  // A refusal has no "ok" member, so the whole envelope is returned as a string, which makes any
  // mismatch show the refusal text.
  return parsed.contains("ok") ? parsed["ok"] : json(envelope);
}
json status_record(std::string_view state, unsigned attempts, json launch_error = nullptr) {
  // The expected record always has an empty stderr_tail.
  return json{{"state", state}, {"attempts", attempts}, {"launch_error", std::move(launch_error)}, {"stderr_tail", ""}};
}

// ---- the rig ----

class Hydration : public secrets::MemoryVault {
 protected:
  void SetUp() override {
    MemoryVault::SetUp();
    // All account calls in the test are sent to the fake server.
    auth::set_account_api_base_override(server_.base());
  }
  void TearDown() override {
    // The supervisor is stopped before the vault fixture is taken down.
    finish();
    MemoryVault::TearDown();
  }

  // Stops a supervisor the application still runs and lets it go.
  void finish() { test_core::stop_and_release(app_); }

  // A saved session that the fake server confirms, and two core-visible keys.
  void seed_session() {
    ASSERT_TRUE(auth::store_session_entries("session-token-1", "user@example.com", "email", "1700000000").ok());
    put("llm/LLM_API_KEY", "k-seeded");
    put("gateway/SLACK_BOT_TOKEN", "s-seeded");
  }

  // The application over the installed stand-in, with the program's core
  // link (the host's sink) and the ready deadline given.
  shell::App& launch(const Installed& installed, std::chrono::milliseconds ready_deadline = 30s) {
    // A new broker port is made for each launch and bound to that launch's Installed.
    brokers_ = std::make_shared<WatchedBrokers>(installed);
    Services services = fakes_.services();
    services.account = account_;
    services.brokers = brokers_;
    // The core link trusts only the digest of this installation, so a runtime that was changed no
    // longer matches.
    services.core = make_core_link(core::test::trust_in(installed.digest), nullptr, ready_deadline);
    auto launched = test_core::launch(std::move(services));
    EXPECT_TRUE(launched.ok()) << (launched.ok() ? "" : launched.error());
    // The application replaces any earlier one, so finish() must have released the previous one
    // first.
    app_ = std::move(launched).value();
    return *app_;
  }
  AppState& state() { return app_state(*app_); }

  json expected_payload() {
    // The payload comes from the same builder, using the same broker port as the app.
    auto payload = secrets::build_credential_payload(*brokers_);
    EXPECT_TRUE(payload.ok());
    return payload.ok() ? *payload : json();
  }

  test::FakeAccountServer server_;
  test::FakeServices fakes_;
  std::shared_ptr<SeamedAccount> account_ = std::make_shared<SeamedAccount>();
  std::shared_ptr<WatchedBrokers> brokers_;
  std::optional<shell::App> app_;
};

TEST_F(Hydration, AVerifiedSessionHydratesOnceAndASecondStartTouchesNothing) {
  seed_session();
  Installed installed(json::object());
  shell::App& app = launch(installed);
  Ears ears(app);
  // Before any start the core is stopped, with zero attempts, and not connected.
  EXPECT_EQ(status_of(app), (json{{"connected", false}, {"status", status_record("stopped", 0)}})) << "never started";

  ASSERT_EQ(call(app, "core_ensure_started"), kNull);
  // One session request shows the saved session was checked before the launch.
  EXPECT_EQ(server_.requests_to("/v1/auth/session").size(), 1u) << "the unchecked session was verified first";
  const auto pushes = installed.requests("/runtime/config");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["method"], "POST");
  EXPECT_EQ(pushes[0]["body"], expected_payload());
  EXPECT_EQ(pushes[0]["body"]["set"][0]["values"]["LLM_API_KEY"], "k-seeded");
  const auto hydrated = ears.of("core://hydrated");
  ASSERT_EQ(hydrated.size(), 1u);
  EXPECT_EQ(hydrated[0].payload, json::object());
  // The flag was already set when the listener ran.
  EXPECT_TRUE(hydrated[0].hydrated) << "marked before the interface hears of it";
  EXPECT_EQ(status_of(app)["connected"], true);

  // The re-arm runs once, on its own; the ready event's job finds the core
  // hydrated and reports nothing.
  ASSERT_TRUE(ears.wait_for("plugins://rearm", 1));
  ASSERT_TRUE(ears.wait_for("core://ready", 1));
  // The pause leaves time for a second re-arm or a failure event to appear, if either were going
  // to.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ears.of("plugins://rearm").size(), 1u);
  EXPECT_TRUE(ears.of("core://hydration-failed").empty());

  const std::size_t requests = installed.events("request").size();
  EXPECT_EQ(call(app, "core_ensure_started"), kNull);
  std::this_thread::sleep_for(500ms);
  // A second start on a hydrated core sends nothing to the core and launches nothing.
  EXPECT_EQ(installed.events("request").size(), requests) << "nothing reached the core";
  EXPECT_EQ(installed.events("launch").size(), 1u);
  EXPECT_EQ(ears.of("core://hydrated").size(), 1u);

  // A crash report takes the mark away before the interface hears of it.
  emit_core_event(app, "core://crashed", json::object());
  const auto crashed = ears.of("core://crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_FALSE(crashed[0].hydrated);
  EXPECT_EQ(status_of(app)["connected"], false) << "after core://crashed";
}

TEST_F(Hydration, EveryRefusalComesBeforeAnyLaunch) {
  struct Row {
    const char* name;
    bool seeded;
    std::optional<std::string> server;  // another account server
    std::optional<auth::SessionNotice> notice;
    std::function<std::string()> answer;
  };
  const std::vector<Row> rows = {
      {"signed out", false, std::nullopt, std::nullopt, [] { return std::string(auth::kSignInFirst); }},
      {"never checked, the server unreachable", true, "http://127.0.0.1:1", std::nullopt,
       [] { return auth::session_unverified_notice(); }},
      {"an expired notice, whatever its text", true, std::nullopt,
       auth::SessionNotice{auth::NoticeCheck::expired, "another text"},
       [] { return std::string(kSessionExpired); }},
  };
  for (const auto& row : rows) {
    // Each row starts from an empty vault, so a session seeded in one row cannot carry into the
    // next.
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    if (row.seeded) seed_session();
    // Port 1 on the local host is used as an address where nothing answers.
    auth::set_account_api_base_override(row.server.value_or(server_.base()));
    Installed installed(json::object());
    shell::App& app = launch(installed);
    // The notice is set after the launch, because it lives on the app's session state.
    if (row.notice) auth::set_session_notice(*state().session, row.notice->check, row.notice->text);

    EXPECT_EQ(call(app, "core_ensure_started"), refused(row.answer())) << row.name;
    EXPECT_TRUE(installed.events("launch").empty()) << row.name;
    EXPECT_FALSE(state().supervisor_running.load()) << row.name;
    EXPECT_FALSE(state().session->hydrated.load()) << row.name;
    // Each row's supervisor is released before the next launch.
    finish();
  }
  // The unverified notice names the backend in use.
  EXPECT_NE(auth::session_unverified_notice().find(secrets::credential_backend_word()), std::string::npos);
}

TEST_F(Hydration, TheWaitEndsWithTheSupervisorOrAtTheDeadline) {
  struct Row {
    const char* name;
    json scenario;
    bool tamper;
    std::chrono::milliseconds deadline;
    std::string answer;
    std::chrono::milliseconds within;
  };
  // The tampered row fails fast with no lower bound on time. The handshake row has to wait out its
  // whole 1500 ms deadline, and the answer quotes that deadline and the state "starting". Both
  // rows finish within their `within` limits.
  const std::vector<Row> rows = {
      {"a tampered runtime", json::object(), true, 30s,
       std::string(kCoreNotReady) + "Bundled runtime file was changed.", 15s},
      // The handshake limit (10 s) outlasts the deadline.
      {"a core that never completes its handshake", json{{"handshake", "never"}}, false, 1500ms,
       std::string(kCoreNotReady) + "core not ready after 1500 ms (state: starting)", 10s},
  };
  seed_session();
  for (const auto& row : rows) {
    Installed installed(row.scenario);
    // The payload changes after the digest was taken, so the trusted digest no longer matches.
    if (row.tamper) core::test::write_text(installed.runtime / "tarnagentd" / "payload" / "data.txt", "changed\n");
    shell::App& app = launch(installed, row.deadline);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(call(app, "core_ensure_started"), refused(row.answer)) << row.name;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, row.within) << row.name;
    // A deadline failure can never answer sooner than the deadline itself.
    EXPECT_GE(took, row.tamper ? 0ms : row.deadline) << row.name;
    EXPECT_FALSE(state().session->hydrated.load()) << row.name;
    finish();
  }
}

// A launch refused for good (a folder above the runtime others could
// write) ends its supervisor; once the user has mended the folder, asking
// again (the sign-in screen's "Retry core startup") starts a fresh one in
// the same run, which the interface hears as it starts.
TEST_F(Hydration, AskingAgainAfterAMendStartsTheCoreInTheSameRun) {
  seed_session();
  Installed installed(json::object());
  const std::filesystem::path above = installed.runtime.parent_path();
  // Mode 0777 on the folder above the runtime lets others write it, which brings the ownership
  // refusal.
  std::filesystem::permissions(above, std::filesystem::perms(0777));
  shell::App& app = launch(installed);
  Ears ears(app);

  EXPECT_EQ(call(app, "core_ensure_started"), refused(std::string(kCoreNotReady) +
                                                      core::ownership_refusal("help.tarnagent.test")));
  // The refused start is still announced as starting, even though nothing is launched.
  ASSERT_TRUE(ears.wait_for("core://starting", 1));
  EXPECT_TRUE(installed.events("launch").empty());

  std::filesystem::permissions(above, std::filesystem::perms(0755));
  EXPECT_EQ(call(app, "core_ensure_started"), kNull) << "the retry after the mend";
  // Two starting events mean a fresh supervisor ran after the mend.
  EXPECT_EQ(ears.of("core://starting").size(), 2u);
  EXPECT_EQ(installed.events("launch").size(), 1u);
  EXPECT_TRUE(state().session->hydrated.load());
  ASSERT_TRUE(ears.wait_for("core://hydrated", 1));
}

TEST_F(Hydration, ARejectedPushLeavesTheCoreRunningAndUnhydrated) {
  seed_session();
  Installed installed(json{{"routes", {{"/runtime/config", {{"status", 400}}}}}});
  shell::App& app = launch(installed);
  Ears ears(app);
  EXPECT_EQ(call(app, "core_ensure_started"), refused("runtime config rejected (HTTP 400)"));
  EXPECT_FALSE(state().session->hydrated.load());
  // A rejected push does not end the supervisor.
  EXPECT_TRUE(state().supervisor->task_alive.load()) << "the supervisor keeps running";
  // The core reports ready with zero attempts, but without hydration it counts as not connected.
  EXPECT_EQ(status_of(app), (json{{"connected", false}, {"status", status_record("ready", 0)}}))
      << "running but unhydrated";
  // The ready event's own job tries again, fails the same way and says so.
  ASSERT_TRUE(ears.wait_for("core://hydration-failed", 1));
  EXPECT_EQ(ears.of("core://hydration-failed")[0].payload, (json{{"detail", "runtime config rejected (HTTP 400)"}}));
  EXPECT_TRUE(ears.of("core://hydrated").empty());
  // The failed hydration does not trigger a relaunch.
  EXPECT_EQ(installed.events("launch").size(), 1u);
}

TEST_F(Hydration, ACoreThatEndsRightAfterThePushIsHydratedAtItsNextReady) {
  seed_session();
  // The first process exits after its config push; the second behaves normally.
  Installed installed(json{{"per_launch", json::array({json{{"exit_after_config", true}}, json::object()})}});
  shell::App& app = launch(installed);
  Ears ears(app);
  // The second gate (after the push) waits until the supervisor has seen the
  // first process go, so the same-process check meets the change for sure.
  account_->before_gate = [this](int call) {
    // Only the second gate waits, for up to 10 s, until the supervisor no longer has an endpoint.
    if (call == 2) core::test::eventually([&] { return !core::read_core_endpoint(*state().supervisor); }, 10s);
  };
  EXPECT_EQ(call(app, "core_ensure_started"), refused(kCoreRestartedDuringSetup));
  // The longer limit leaves room for the restart and the second handshake.
  ASSERT_TRUE(ears.wait_for("core://hydrated", 1, 40s));
  EXPECT_EQ(installed.events("launch").size(), 2u);
  const auto pushes = installed.requests("/runtime/config");
  ASSERT_EQ(pushes.size(), 2u) << "one to each process";
  EXPECT_EQ(pushes[1]["body"], expected_payload());
  EXPECT_TRUE(state().session->hydrated.load());
  EXPECT_EQ(status_of(app)["connected"], true);
}

TEST_F(Hydration, CoreStatusNeverShowsTheTailAndScrubsTheLaunchError) {
  Installed installed(json::object());
  shell::App& app = launch(installed);
  const std::optional<std::string> home = paths::home_dir_text();
  ASSERT_TRUE(home.has_value());
  const std::string home_error = "Could not create Tarn Agent data directory: " + *home + "/x";
  struct Row {
    const char* name;
    core::CoreStatus record;
    json answer;
  };
  const std::vector<Row> rows = {
      {"a tail is never shown", core::CoreStatus{"failed", 2, std::nullopt, "Traceback: secret things"},
       status_record("failed", 2)},
      {"a home path is rewritten", core::CoreStatus{"restart-exhausted", 3, home_error, ""},
       status_record("restart-exhausted", 3, logs::redact_secrets(home_error))},
  };
  // The status is written straight into the supervisor, under its lock, so the command reports
  // exactly this record.
  for (const auto& row : rows) {
    *state().supervisor->status.lock() = row.record;
    EXPECT_EQ(status_of(app), (json{{"connected", false}, {"status", row.answer}})) << row.name;
  }
  // After the last row, the home path appears nowhere in the reported launch error.
  EXPECT_EQ(status_of(app)["status"]["launch_error"].get<std::string>().find(*home),
            std::string::npos);
}

TEST_F(Hydration, RestartCancelsRequestsAndLoginsBeforeTheStopThenHydratesANewLaunch) {
  seed_session();
  // The 30 s delay keeps the state request open while the restart happens.
  Installed installed(json{{"routes", {{"/state", {{"delay", 30.0}}}}}});
  shell::App& app = launch(installed);
  Ears ears(app);
  ASSERT_EQ(call(app, "core_ensure_started"), kNull);
  const std::string first_launch = installed.events("launch")[0]["launch_id"];

  // The request is sent without waiting, so it is still in flight during the restart.
  auto in_flight = send(app, "core_request", {{"operation", "state.get"}});
  // The restart starts only once the core has received the request.
  ASSERT_TRUE(core::test::eventually([&] { return !installed.requests("/state").empty(); }, 10s));
  ASSERT_EQ(call(app, "core_restart"), kNull);

  // The reply comes within 5 s as cancelled, well before the 30 s delay would end.
  const json cancelled = json::parse(in_flight->wait(5s));
  EXPECT_EQ(cancelled["err"]["kind"], "cancelled");
  ASSERT_EQ(brokers_->cancels().size(), 1u);
  // No shutdown had been sent yet when broker logins were cancelled.
  EXPECT_EQ(brokers_->cancels()[0].shutdowns, 0u) << "broker logins are cancelled before the core stops";
  EXPECT_EQ(fakes_.speech->stops() >= 1, true) << "local speech stopped";
  EXPECT_EQ(installed.requests("/shutdown").size(), 1u);
  EXPECT_EQ(installed.events("closed_early").size(), 1u) << "the request's connection was closed";

  const auto launches = installed.events("launch");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(launches[1]["launch_id"], first_launch) << "a new launch id";
  EXPECT_EQ(installed.requests("/runtime/config").size(), 2u);
  EXPECT_TRUE(state().session->hydrated.load());
  EXPECT_EQ(ears.of("core://hydrated").size(), 2u);
}

TEST_F(Hydration, RestartDuringAnUpdateStopsNothing) {
  seed_session();
  Installed installed(json::object());
  shell::App& app = launch(installed);
  ASSERT_EQ(call(app, "core_ensure_started"), kNull);
  // The updater is marked as retiring under its lock, so the restart meets an update in progress.
  state().updater->lock()->retiring = true;
  EXPECT_EQ(call(app, "core_restart"), refused(auth::kUpdatePreparing));
  EXPECT_TRUE(state().session->hydrated.load());
  EXPECT_TRUE(installed.requests("/shutdown").empty());
  EXPECT_EQ(core::read_core_status(*state().supervisor).state, "ready");
  EXPECT_TRUE(brokers_->cancels().empty());
  // The mark is cleared again before TearDown stops the supervisor.
  state().updater->lock()->retiring = false;
}

// ---- the sink and the restart over the fake core link ----

class SinkRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Speech shares the recorder, so its stops are ordered together with the other fakes' events.
    fakes_.speech->recorder = fakes_.recorder;
    auto launched = test_core::launch(fakes_.services());
    ASSERT_TRUE(launched.ok()) << launched.error();
    app_ = std::move(launched).value();
  }
  test::FakeServices fakes_;
  std::optional<shell::App> app_;
};

TEST_F(SinkRig, ReactionsComeBeforeTheEventAndNeverWait) {
  struct Row {
    const char* name;
    std::function<void(core::CoreEventSink&)> report;
    const char* event;
    json sent;
    bool loses_the_core;  // hydrated cleared, requests cancelled, speech stopped
    bool hydrates;        // the hydration job ran
  };
  // Only ready runs the hydration job. Starting, crashed and restart-exhausted all lose the core.
  // A status changes nothing and adds one log line. In the crashed detail, the token is expected
  // as "[redacted]".
  const std::vector<Row> rows = {
      {"ready", [](auto& s) { s.emit("core://ready", json::object()); }, "core://ready", json::object(), false, true},
      {"starting", [](auto& s) { s.emit("core://starting", json::object()); }, "core://starting", json::object(), true,
       false},
      {"crashed with a token in its detail", [](auto& s) { s.crashed("lost token abc here"); }, "core://crashed",
       json{{"detail", "lost token [redacted] here"}}, true, false},
      {"crashed without a detail", [](auto& s) { s.emit("core://crashed", json::object()); }, "core://crashed",
       json::object(), true, false},
      {"given up, a numeric detail", [](auto& s) { s.emit("core://restart-exhausted", json{{"detail", 42}}); },
       "core://restart-exhausted", json{{"detail", 42}}, true, false},
      {"a status", [](auto& s) { s.status("ready"); }, "core://status", json{{"state", "ready"}}, false, false},
  };
  const auto sink = make_core_event_sink(*app_);
  for (const auto& row : rows) {
    // A new listener set for each row, given the fake, so each event carries the calls made by
    // then.
    Ears ears(*app_, fakes_.core);
    AppState& state = app_state(*app_);
    // Hydration is marked before each row, so a row that loses the core shows the flag cleared.
    state.session->hydrated.store(true);
    const auto calls_before = fakes_.core->calls().size();
    const int stops_before = fakes_.speech->stops();
    // A speech stop that never ends: the sink must not wait for it.
    auto hold = std::make_shared<test::Hold>();
    // Every speech stop in this row blocks on the hold until it is released below.
    fakes_.speech->hold = hold;

    const std::size_t log_lines = logs::event_log().recent().size();
    const auto began = std::chrono::steady_clock::now();
    row.report(*sink);
    // The sink returns within 2 s even though the speech stop it may start never finishes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << row.name;

    const bool status = std::string_view(row.event) == "core://status";
    const auto lines = logs::event_log().recent();
    // Only the status row adds a line to the event log.
    ASSERT_EQ(lines.size(), log_lines + (status ? 1 : 0)) << row.name;
    if (status) {
      EXPECT_TRUE(lines.back().ends_with("core state ready")) << lines.back();
    }

    const auto heard = ears.of(row.event);
    ASSERT_EQ(heard.size(), 1u) << row.name;
    EXPECT_EQ(heard[0].payload, row.sent) << row.name;
    EXPECT_EQ(heard[0].hydrated, !row.loses_the_core) << row.name;
    // Only the calls made after this row began are looked at, and only up to the moment of
    // delivery.
    const std::vector<std::string> by_then(heard[0].core_calls.begin() + static_cast<std::ptrdiff_t>(calls_before),
                                           heard[0].core_calls.end());
    const bool cancelled = std::find(by_then.begin(), by_then.end(), "cancel all") != by_then.end();
    EXPECT_EQ(cancelled, row.loses_the_core) << row.name << ": cancelled before the send";
    if (row.loses_the_core) {
      EXPECT_TRUE(core::test::eventually([&] { return fakes_.speech->stops() > stops_before; }, 5s)) << row.name;
    }
    if (row.hydrates) {
      // The hydration job shows itself as an "ensure started" call on the fake core.
      EXPECT_TRUE(core::test::eventually(
          [&] {
            const auto calls = fakes_.core->calls();
            return std::find(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(),
                             "ensure started") != calls.end();
          },
          5s))
          << row.name;
    }
    hold->release();
    std::this_thread::sleep_for(100ms);
    // After the hold is released, a stop is counted exactly in the rows that lose the core.
    EXPECT_EQ(fakes_.speech->stops() > stops_before, row.loses_the_core) << row.name << ": speech port";
    EXPECT_TRUE(ears.of("core://hydration-failed").empty()) << row.name;
  }
  // The tail a core left behind is dropped.
  Ears ears(*app_, fakes_.core);
  // A reported tail emits none of these events.
  sink->report("Traceback: token abc");
  std::this_thread::sleep_for(100ms);
  for (const char* name : {"core://status", "core://crashed", "core://ready"}) EXPECT_TRUE(ears.of(name).empty());
}

TEST_F(SinkRig, AFailedHydrationJobIsReportedScrubbedAndCancelsNothing) {
  Ears ears(*app_, fakes_.core);
  // The failure detail carries a token, which should come back scrubbed.
  fakes_.core->hydrate_answer = fail(std::string("core did not become ready: token abc"));
  make_core_event_sink(*app_)->emit("core://ready", json::object());
  ASSERT_TRUE(ears.wait_for("core://hydration-failed", 1, 5s));
  std::this_thread::sleep_for(200ms);
  const auto failed = ears.of("core://hydration-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, (json{{"detail", "core did not become ready: token [redacted]"}}));
  const auto calls = fakes_.core->calls();
  // A failed hydration cancels no requests and stops no speech.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel all"), 0);
  EXPECT_EQ(fakes_.speech->stops(), 0);
}

TEST_F(SinkRig, AFailedStopIsTheRestartsAnswerAndNothingStartsAgain) {
  // A signed-in app as the gate sees it: the fake account port lets it pass.
  fakes_.brokers->recorder = fakes_.recorder;
  fakes_.core->stop_answer = fail(std::string("Core cleanup could not be proved; restart is locked."));
  app_state(*app_).session->hydrated.store(true);
  EXPECT_EQ(call(*app_, "core_restart"), refused("Core cleanup could not be proved; restart is locked."));
  // The mark is cleared even though the stop failed.
  EXPECT_FALSE(app_state(*app_).session->hydrated.load());
  const auto calls = fakes_.core->calls();
  // The last two core calls are the cancel and then the stop; nothing after them starts the core
  // again.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"cancel all", "stop 20000"}));
  const auto order = fakes_.recorder->events();
  const std::vector<std::string> tail(order.end() - 2, order.end());
  // Broker logins are cancelled before speech is stopped.
  EXPECT_EQ(tail, (std::vector<std::string>{"cancel broker logins", "stop speech"}));
}

}  // namespace
}  // namespace tarn::app
