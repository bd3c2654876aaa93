// update_install on a real application under the display of the test run:
// the program's dispatcher, core link and supervisor with the stand-in core,
// the real gate over the in-memory vault and the fake account server, the
// artifact served by a loopback HTTPS update server whose answers each test
// scripts, and the installer and the restart put in place by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/core_link.hpp"
#include "app/dispatch.hpp"
#include "app/hydration.hpp"
#include "app/installed_core.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/update_install.hpp"
#include "auth/account_client.hpp"
#include "auth/gate.hpp"
#include "auth/session_record.hpp"
#include "core/runtime_trust.hpp"
#include "core/test_support.hpp"
#include "secrets/memory_vault.hpp"
#include "support/fake_account_server.hpp"
#include "support/fake_services.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"
#include "updates/artifact.hpp"
#include "updates/artifact_fixture.hpp"
#include "updates/install.hpp"
#include "updates/installer.hpp"
#include "updates/minisign.hpp"
#include "updates/signer.hpp"
#include "util/encoding.hpp"

namespace tarn::app {
namespace {

const tarn::testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;
using test_core::Installed;
using updates::UpdatePhase;

// Tests compare whole reply strings, so every refusal is checked against the exact error answer
// the dispatcher builds for that sentence.
std::string refused(std::string_view text) { return test::err_answer(text); }

// ---- the update server ----

// What the server does with one request, scripted per test.
using Script = std::function<void(test::ServerConnection&)>;

// The reason phrase is always "X", since only the code matters here; with no length given the body
// ends only when the connection closes. For example, head(404, 0) gives "HTTP/1.1 404
// X\r\nConnection: close\r\nContent-Length: 0\r\n\r\n".
std::string head(int status, std::optional<std::uint64_t> length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  return out + "\r\n";
}

// The body in small pieces with pauses, so that progress is seen on the way.
void send_in_pieces(test::ServerConnection& conn, std::string_view body, std::size_t pieces,
                    std::chrono::milliseconds pause) {
  // The step is at least 1, so a body shorter than `pieces` still advances. The remainder goes out
  // as one extra piece: a 100-byte body in 16 pieces has a step of 6 and takes 17 writes (16×6 =
  // 96, then 4).
  const std::size_t step = std::max<std::size_t>(1, body.size() / pieces);
  for (std::size_t at = 0; at < body.size(); at += step) {
    // A failed write ends the sending at once rather than pausing between pieces that cannot
    // arrive.
    if (!conn.write(body.substr(at, step))) return;
    conn.sleep(pause);
  }
}

// A door the server's handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits in 50 ms slices, dropping the lock between them, and also returns when conn.sleep
  // answers false, so the handler does not hang on a connection the server has stopped.
  void wait(test::ServerConnection& conn) {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        // The predicate makes a door opened before the wait return at once, and it ignores
        // spurious wake-ups.
        if (changed_.wait_for(lock, 50ms, [&] { return open_; })) return;
      }
      if (!conn.sleep(1ms)) return;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The lock taken on a worker, for a test thread to hold.
asio::awaitable<std::optional<async::AsyncMutex::Guard>> hold_lock(async::AsyncMutex& mutex) {
  // The lock is taken inside a coroutine so it can be spawned on the runtime's executor, and its
  // guard is handed to a test thread through a future.
  auto locking = mutex.lock();
  co_return co_await std::move(locking);
}

// ---- the rig ----

class UpdateInstall : public secrets::MemoryVault {
 protected:
  // The vault comes up first, then the account client is pointed at the fake server. The CA is
  // written so downloads accept the loopback server's certificate. A session is stored, and the
  // seams are installed before any application launches.
  void SetUp() override {
    MemoryVault::SetUp();
    auth::set_account_api_base_override(server_.base());
    test::write_pem(ca_file_, certificates_.ca_cert);
    ASSERT_TRUE(auth::store_session_entries("session-token-1", "user@example.com", "email", "1700000000").ok());
    testing::UpdateInstallSeams seams;
    seams.installer = [this](const updates::PendingOffer& offer, std::string_view bytes) -> Status {
      std::lock_guard lock(mutex_);
      // Records the digest of the bytes actually handed over beside the digest the receipt claims;
      // a good run has the two equal.
      installer_calls_.push_back(hex_encode(sha256_digest(bytes)) + " " + offer.receipt.sha256);
      // Samples the gate mid-install; the tests expect kUpdatePreparing here.
      gate_during_install_ = account_->require_core_access(*app_);
      return installer_answer_;
    };
    seams.restart = [this](std::filesystem::path program) {
      std::lock_guard lock(mutex_);
      restarts_.push_back(std::move(program));
    };
    // The 3 s download limit is what the table's 10 s server sleeps run past.
    seams.download = updates::DownloadSettings{download_limit_, ca_file_};
    testing::set_update_install_seams(std::move(seams));
  }
  void TearDown() override {
    // The application is stopped before the seams are cleared, so a run still in flight never
    // reaches missing seams.
    finish();
    testing::set_update_install_seams(std::nullopt);
    MemoryVault::TearDown();
  }

  void finish() {
    // Also called between rows of a table, to take one application down before the next launch.
    if (app_ && app_listener_) app_->unlisten(*app_listener_);
    test_core::stop_and_release(app_);
  }

  // The core link trusts only the digest of the given installed core; ready_deadline bounds how
  // long a launch waits for the core to hand over. Update-state events are appended under mutex_
  // because the listener may run off the test thread.
  shell::App& launch(const Installed& installed, std::chrono::milliseconds ready_deadline = 30s) {
    Services services = fakes_.services();
    services.account = account_;
    services.core = make_core_link(core::test::trust_in(installed.digest), nullptr, ready_deadline);
    auto launched = test_core::launch(std::move(services));
    EXPECT_TRUE(launched.ok()) << (launched.ok() ? "" : launched.error());
    app_ = std::move(launched).value();
    app_listener_ = app_->listen(std::string(updates::kUpdateStateEvent), [this](std::string_view, const json& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p);
    });
    return *app_;
  }
  AppState& state() { return app_state(*app_); }
  updates::UpdaterLock& updater() { return *state().updater; }

  // Returns as soon as the command is dispatched, as from the "main" window, so the test can act
  // while the command still runs.
  std::shared_ptr<test::WaitedReply> send(std::string command, json args) {
    auto reply = std::make_shared<test::WaitedReply>();
    EXPECT_TRUE(command_dispatcher().dispatch(*app_, shell::Invocation(std::move(command), std::move(args), "main", reply)));
    return reply;
  }
  std::string call(std::string command, json args = json::object(), std::chrono::milliseconds limit = 60s) {
    return send(std::move(command), std::move(args))->wait(limit);
  }
  std::shared_ptr<test::WaitedReply> install(const std::string& offer_id) {
    return send("update_install", json{{"offerId", offer_id}});
  }

  // Publishes a signed offer of `artifact` served at /artifact and answers
  // its id.
  std::string offer(const std::string& artifact) {
    updates::PendingOffer pending;
    pending.release.version = "0.3.0";
    pending.release.download_url = artifact_server_.base_url() + "/artifact";
    pending.release.signature = signer_.signature_text(artifact);
    pending.receipt = test::receipt_for(artifact, updates::PackageKind::deb);
    pending.key_text = signer_.key_text();
    updates::publish_update_offer(updater(), std::move(pending), "0.3.0", 21, "Fixes.");
    return *updates::snapshot_update_state(updater()).offer_id;
  }
  // Each row or test swaps the script under the lock; the server's handler takes a copy of it.
  void serve(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  void start_core() { ASSERT_EQ(call("core_ensure_started"), test::ok_answer(nullptr)); }

  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::filesystem::path> restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::vector<std::string> installer_calls() {
    std::lock_guard lock(mutex_);
    return installer_calls_;
  }
  bool phase_reached(UpdatePhase phase, std::chrono::milliseconds limit = 30s) {
    return core::test::eventually([&] { return updates::snapshot_update_state(updater()).phase == phase; }, limit);
  }
  // The record after a run: nothing in progress, nothing retiring, no signal.
  void expect_settled(const char* name) {
    // Reads the shared record under the updater's own lock, so the three fields are seen together.
    auto shared = updater().lock();
    EXPECT_FALSE(shared->install_in_progress) << name;
    EXPECT_FALSE(shared->retiring) << name;
    EXPECT_FALSE(shared->download_cancel.has_value()) << name;
  }

  std::mutex mutex_;
  Script script_;
  test::TestCertificates certificates_ = test::make_test_certificates();
  // The script is copied under the lock and run without it, so a script that sleeps or waits at a
  // Gate does not block serve() or the event list.
  test::LoopbackServer artifact_server_{[this](const test::SeenRequest&, test::ServerConnection& conn) {
                                          Script script;
                                          {
                                            std::lock_guard lock(mutex_);
                                            script = script_;
                                          }
                                          if (script) script(conn);
                                        },
                                        certificates_};
  tarn::testing::TempDir dir_;
  // Built from dir_, which must be declared above it, because members are initialised in
  // declaration order.
  std::filesystem::path ca_file_ = dir_ / "ca.pem";
  std::chrono::milliseconds download_limit_ = 3s;
  test::TestSigner signer_;
  test::FakeAccountServer server_;
  test::FakeServices fakes_;
  // The same account services go into every launched application and are used by the installer
  // seam, so the gate answers seen by both come from one object.
  std::shared_ptr<auth::AccountServices> account_ = host_services(core::build_runtime_trust()).account;
  std::optional<shell::App> app_;
  std::optional<shell::ListenerId> app_listener_;
  std::vector<json> events_;
  std::vector<std::filesystem::path> restarts_;
  std::vector<std::string> installer_calls_;
  // Installs succeed unless a test sets a failure before calling install.
  Status installer_answer_ = Ok{};
  std::optional<std::string> gate_during_install_;
};

TEST_F(UpdateInstall, ASuccessfulRunStopsTheCoreInstallsAndRestartsWithoutAnAnswer) {
  Installed installed(json::object());
  launch(installed);
  start_core();
  // A 64 KiB payload, so the body is long enough to be sent in many timed pieces.
  const std::string artifact = test::debian_package(std::string(64 * 1024, 'p'));
  serve([&](test::ServerConnection& conn) {
    conn.write(head(200, artifact.size()));
    send_in_pieces(conn, artifact, 16, 30ms);
  });
  const std::string id = offer(artifact);
  auto reply = install(id);
  // A good run ends in a restart rather than an answer, so the test waits on the restart seam
  // instead.
  ASSERT_TRUE(core::test::eventually([&] { return !restarts().empty(); }, 60s));
  // The restart is asked for the running executable's own path.
  EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{std::filesystem::read_symlink("/proc/self/exe")});
  ASSERT_EQ(installer_calls().size(), 1u);
  // Both digests equal the artifact's: the installer got exactly the downloaded bytes, and the
  // receipt matched them.
  EXPECT_EQ(installer_calls()[0], hex_encode(sha256_digest(artifact)) + " " + hex_encode(sha256_digest(artifact)));
  EXPECT_EQ(gate_during_install_, std::string(auth::kUpdatePreparing)) << "the gate refuses while installing";
  EXPECT_EQ(reply->wait(1s), "") << "a successful run never answers";

  // The core was stopped (and never started again), speech stopped, the
  // hydrated mark cleared.
  EXPECT_FALSE(installed.requests("/shutdown").empty());
  // Only the launch from start_core: nothing started the core again after the stop.
  EXPECT_EQ(installed.events("launch").size(), 1u);
  EXPECT_GE(fakes_.speech->stops(), 1);
  EXPECT_FALSE(state().session->hydrated.load());
  EXPECT_EQ(call("core_ensure_started"), refused(auth::kUpdatePreparing)) << "retiring stays until the process ends";

  // The phases in order, and the progress within the signed size.
  std::vector<std::string> phases;
  std::uint64_t last_revision = 0;
  json last_progress;
  for (const json& e : events()) {
    // Revisions must rise strictly; equal consecutive phases collapse into one entry, so the list
    // holds only phase changes.
    EXPECT_GT(e["revision"].get<std::uint64_t>(), last_revision);
    last_revision = e["revision"].get<std::uint64_t>();
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    // Events with a null total carry no progress and are skipped.
    if (!e["total"].is_null()) {
      EXPECT_EQ(e["total"], artifact.size());
      EXPECT_LE(e["downloaded"].get<std::uint64_t>(), artifact.size());
      if (e["phase"] == "downloading") last_progress = e;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "stopping", "installing"}));
  ASSERT_FALSE(last_progress.is_null());
  EXPECT_EQ(last_progress["downloaded"], artifact.size()) << "the last progress event is the full size";
  const std::vector<json> heard = events();
  // Counts every event with a total, across all phases.
  const auto progress = std::count_if(heard.begin(), heard.end(), [](const json& e) { return !e["total"].is_null(); });
  EXPECT_GE(progress, 3) << "progress is published on the way";
}

TEST_F(UpdateInstall, StaleIdSecondCallAndACancelWhileTheServerHoldsTheBody) {
  Installed installed(json::object());
  launch(installed);
  start_core();
  const std::string artifact = test::debian_package();
  // Shared, so the handler's copy keeps the door alive even after the test scope moves on.
  auto hold = std::make_shared<Gate>();
  serve([&, hold](test::ServerConnection& conn) {
    conn.write(head(200, artifact.size()));
    // Ten body bytes and then a hold, so the run sits in downloading with the transfer open.
    conn.write(std::string_view(artifact).substr(0, 10));
    hold->wait(conn);
  });
  // Publishing twice makes the first id stale; installing with it must be refused without starting
  // a run or sending any event.
  const std::string stale = offer(artifact);
  const std::string id = offer(artifact);
  ASSERT_NE(stale, id);
  EXPECT_EQ(install(stale)->wait(30s), refused(updates::kOfferChangedCheckAgain));
  EXPECT_EQ(updates::snapshot_update_state(updater()).phase, UpdatePhase::available) << "the current offer stays";
  EXPECT_TRUE(events().empty());

  auto first = install(id);
  ASSERT_TRUE(phase_reached(UpdatePhase::downloading));
  // Exactly one request: the second install below must not start another download.
  ASSERT_TRUE(core::test::eventually([&] { return artifact_server_.requests().size() == 1; }, 30s));
  const json second = json::parse(install(id)->wait(30s));
  ASSERT_TRUE(second.contains("ok")) << second;
  EXPECT_EQ(second["ok"]["phase"], "downloading") << "a second run answers the state unchanged";

  const json cancelled = json::parse(call("update_cancel", json{{"offerId", id}}));
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled;
  // The first run's answer must come back within 5 s, while the server is still holding the body.
  const auto started = std::chrono::steady_clock::now();
  const json answer = json::parse(first->wait(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the transfer is abandoned at once";
  // Opened only after the answer, so the handler can finish and the server can shut down.
  hold->open();
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["phase"], "cancelled");
  EXPECT_EQ(answer["ok"]["retiring"], false);
  expect_settled("cancel while downloading");

  // downloading → cancelled, revisions rising, and nothing after the end.
  std::vector<std::string> phases;
  std::uint64_t last_revision = 0;
  for (const json& e : events()) {
    EXPECT_GT(e["revision"].get<std::uint64_t>(), last_revision);
    last_revision = e["revision"].get<std::uint64_t>();
    phases.push_back(e["phase"]);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "downloading");
  // Every event before the first "cancelled" is "downloading", every event from it on is
  // "cancelled", and at least one "cancelled" exists.
  const auto first_cancelled = std::find(phases.begin(), phases.end(), "cancelled");
  EXPECT_TRUE(std::all_of(phases.begin(), first_cancelled, [](const std::string& p) { return p == "downloading"; }));
  EXPECT_TRUE(std::all_of(first_cancelled, phases.end(), [](const std::string& p) { return p == "cancelled"; }));
  EXPECT_NE(first_cancelled, phases.end());
  // The last event published is the very state the cancelled run answered.
  EXPECT_EQ(events().back(), answer["ok"]);

  // The core never noticed.
  EXPECT_TRUE(installed.requests("/shutdown").empty());
  EXPECT_EQ(installed.events("launch").size(), 1u);
  EXPECT_TRUE(state().session->hydrated.load());
  EXPECT_TRUE(installer_calls().empty());
}

TEST_F(UpdateInstall, DownloadTable) {
  Installed installed(json::object());
  launch(installed);
  // A 4096-byte payload; `size` is the signed length every row is measured against.
  const std::string artifact = test::debian_package(std::string(4096, 'd'));
  const std::uint64_t size = artifact.size();
  struct Row {
    const char* name;
    Script script;
    std::string sentence;
  };
  const std::vector<Row> rows = {
      {"declared one byte more", [&](auto& c) { c.write(head(200, size + 1) + artifact + "x"); },
       std::string(updates::kLengthDiffers)},
      {"declared one byte less", [&](auto& c) { c.write(head(200, size - 1) + artifact.substr(1)); },
       std::string(updates::kLengthDiffers)},
      {"no length, one byte too many", [&](auto& c) { c.write(head(200, std::nullopt) + artifact + "x"); },
       std::string(updates::kExceedsSignedLength)},
      // The body ends short: the verification refuses it, signature first.
      {"no length, one byte short", [&](auto& c) { c.write(head(200, std::nullopt) + artifact.substr(1)); },
       std::string(updates::kSignatureDidNotVerify)},
      {"206", [&](auto& c) { c.write(head(206, size) + artifact); }, std::string(updates::kNoArtifact)},
      {"404", [&](auto& c) { c.write(head(404, 0)); }, std::string(updates::kNoArtifact)},
      {"302 is not followed",
       [&](auto& c) { c.write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"); },
       std::string(updates::kNoArtifact)},
      {"the limit while the body arrives",
       [&](auto& c) {
         // Sends 100 bytes and then stays silent past the 3 s download limit.
         c.write(head(200, size) + artifact.substr(0, 100));
         c.sleep(10s);
       },
       std::string(updates::kDownloadInterrupted)},
      {"the limit before any status", [&](auto& c) { c.sleep(10s); }, std::string(updates::kDownloadNotStarted)},
      {"the connection closed mid-body", [&](auto& c) { c.write(head(200, size) + artifact.substr(0, 100)); },
       std::string(updates::kDownloadInterrupted)},
  };
  // All rows run on one application, each with a fresh offer; `before` limits the checks to the
  // events this row produced.
  for (const Row& row : rows) {
    serve(row.script);
    const std::size_t before = events().size();
    const std::string id = offer(artifact);
    EXPECT_EQ(install(id)->wait(30s), refused(row.sentence)) << row.name;
    const updates::UpdateState after = updates::snapshot_update_state(updater());
    EXPECT_EQ(after.phase, UpdatePhase::failed) << row.name;
    EXPECT_EQ(after.detail, row.sentence) << row.name;
    expect_settled(row.name);
    const auto seen = events();
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i]["total"].is_null()) continue;
      EXPECT_LE(seen[i]["downloaded"].get<std::uint64_t>(), size) << row.name;
      EXPECT_EQ(seen[i]["total"], size) << row.name;
    }
    // A declared length that differs from the signed one is refused from the headers alone, so no
    // progress event counts a body byte.
    if (row.sentence == updates::kLengthDiffers) {
      for (std::size_t i = before; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["downloaded"], 0) << row.name << ": no body byte was taken";
      }
    }
  }
  // start_core is never called here, and no download failure launched the core.
  EXPECT_TRUE(installed.events("launch").empty()) << "the core was never touched";
  EXPECT_TRUE(installer_calls().empty());
}

TEST_F(UpdateInstall, ACancelWhileStoppingResumesTheCoreOnlyWhereItRanAndTheGateAllows) {
  struct Row {
    const char* name;
    bool started;
    bool gate_refuses;
    std::size_t launches_after;
  };
  // The expected launches: a running core is resumed only when the gate allows (1 + 1 = 2); when
  // it refuses, only the first launch remains; a core never started is never launched.
  const std::vector<Row> rows = {
      {"running, gate allows", true, false, 2},
      {"running, gate refuses", true, true, 1},
      {"never started", false, false, 0},
  };
  for (const Row& row : rows) {
    Installed installed(json::object());
    launch(installed);
    if (row.started) start_core();
    const std::string artifact = test::debian_package();
    serve([&](test::ServerConnection& conn) { conn.write(head(200, artifact.size()) + artifact); });
    const std::string id = offer(artifact);
    // Holding the account-operation lock keeps the run in "stopping", at
    // the first of its steps.
    auto locked = asio::co_spawn(async::shell_runtime().executor(), hold_lock(state().session->account_operation),
                                 asio::use_future);
    ASSERT_EQ(locked.wait_for(30s), std::future_status::ready) << row.name;
    std::optional<async::AsyncMutex::Guard> held = locked.get();
    auto reply = install(id);
    ASSERT_TRUE(phase_reached(UpdatePhase::stopping)) << row.name;
    // The gate already refuses once the run is in stopping, before any stop has finished.
    EXPECT_EQ(account_->require_core_access(*app_), std::string(auth::kUpdatePreparing))
        << row.name << ": refused from stopping on";
    const json cancelled = json::parse(call("update_cancel", json{{"offerId", id}}));
    EXPECT_EQ(cancelled["ok"]["phase"], "cancelled") << row.name;
    // Set before the lock is released, so the resume step finds the gate refusing.
    if (row.gate_refuses) state().session->signed_out.store(true);
    // Releasing the lock lets the blocked stop proceed to its end and then see the cancel.
    held.reset();
    const json answer = json::parse(reply->wait(60s));
    ASSERT_TRUE(answer.contains("ok")) << row.name << ": " << answer;
    EXPECT_EQ(answer["ok"]["phase"], "cancelled") << row.name;
    expect_settled(row.name);
    EXPECT_TRUE(installer_calls().empty()) << row.name;
    if (row.started) {
      EXPECT_FALSE(installed.requests("/shutdown").empty()) << row.name << ": the stop ran to its end";
    }
    if (row.launches_after == 2) {
      EXPECT_TRUE(state().session->hydrated.load()) << row.name << ": resumed and hydrated";
    }
    // Gives any late relaunch time to show up before launches are counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(installed.events("launch").size(), row.launches_after) << row.name;
    // Each row launches its own application; the old one is stopped and its events dropped before
    // the next row.
    finish();
    std::lock_guard lock(mutex_);
    events_.clear();
  }
}

TEST_F(UpdateInstall, AnUnprovedStopFailsWithoutStartingTheCoreAgain) {
  Installed installed(json::object());
  launch(installed);
  start_core();
  // What the supervisor records when it cannot prove a core tree gone.
  state().supervisor->restart_locked.store(true);
  const std::string artifact = test::debian_package();
  serve([&](test::ServerConnection& conn) { conn.write(head(200, artifact.size()) + artifact); });
  const std::string answer = install(offer(artifact))->wait(60s);
  const std::string sentence = "Core cleanup could not be proved; restart is locked.";
  EXPECT_EQ(answer, refused(sentence));
  const updates::UpdateState after = updates::snapshot_update_state(updater());
  EXPECT_EQ(after.phase, UpdatePhase::failed);
  EXPECT_EQ(after.detail, sentence);
  expect_settled("unproved stop");
  EXPECT_TRUE(installer_calls().empty());
  std::this_thread::sleep_for(500ms);
  // Still only the first launch: a failed stop does not start the core again.
  EXPECT_EQ(installed.events("launch").size(), 1u);
  EXPECT_EQ(account_->require_core_access(*app_), std::nullopt) << "the gate allows again after a failure";
}

TEST_F(UpdateInstall, AnInstallerFailureWhoseResumeFailsTooAnswersBoth) {
  // The first launch is ready; the resumed one never hands over.
  Installed installed(json{{"per_launch", json::array({json::object(), json{{"handshake", "never"}}})}});
  // An 8 s ready deadline lets the failed resume give up well inside the 60 s wait below.
  launch(installed, 8s);
  start_core();
  installer_answer_ = fail(std::string(updates::kNotAuthorised));
  const std::string artifact = test::debian_package();
  serve([&](test::ServerConnection& conn) { conn.write(head(200, artifact.size()) + artifact); });
  const std::string answer = install(offer(artifact))->wait(60s);
  // The expected prefix is the installer's sentence with an empty core sentence; the real answer
  // must be longer because the core's own failure text follows.
  const std::string prefix = updates::with_core_restart_failure(updates::kNotAuthorised, "");
  const json parsed = json::parse(answer);
  ASSERT_TRUE(parsed.contains("err")) << answer;
  const std::string text = parsed["err"];
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size()) << "the core's sentence follows";
  EXPECT_EQ(updates::snapshot_update_state(updater()).detail, text);
  EXPECT_EQ(installer_calls().size(), 1u);
  EXPECT_EQ(gate_during_install_, std::string(auth::kUpdatePreparing));
  EXPECT_GE(installed.events("launch").size(), 2u) << "the core was started again";
  // A failed install never asks for a restart.
  EXPECT_TRUE(restarts().empty());
  expect_settled("installer and resume failed");
  EXPECT_EQ(account_->require_core_access(*app_), std::nullopt) << "the gate allows again after a failure";
}

}  // namespace
}  // namespace tarn::app
