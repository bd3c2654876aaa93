// The update check against a loopback HTTPS update service with the tests'
// own CA, and releases signed by a throwaway key.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_env.hpp"
#include "updates/check.hpp"
#include "updates/minisign.hpp"
#include "updates/receipt_fixture.hpp"
#include "updates/signer.hpp"

namespace tarn::updates {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test::good_receipt;

// The last path segment of the default download_url, and the artifact name the pending receipt is
// expected to carry.
constexpr std::string_view kArtifact = "tarn-agent_0.3.0_amd64.deb";

// What the fake service answers for the query path.
struct Script {
  // The HTTP status code the handler sends.
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // How long the handler waits before answering; zero answers at once.
  std::chrono::milliseconds delay{0};
};

// Runs each test against a loopback HTTPS server whose handler answers every request from the
// current Script. It also records every state an Updater publishes. Tests set the script with
// offer or answer, run check, and then read the requests, the events and the shared UpdaterLock.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() : certs_(test::make_test_certificates()) {
    // The server's certificates come from this CA, and config points extra_ca_file at this file so
    // the client accepts them.
    test::write_pem(dir_.path() / "ca.pem", certs_.ca_cert);
    server_ = std::make_unique<test::LoopbackServer>(
        [this](const test::SeenRequest&, test::ServerConnection& conn) {
          Script script;
          {
            std::lock_guard lock(mutex_);
            // The script is copied under the lock, so offer or answer may replace script_ while
            // this handler sleeps or writes.
            script = script_;
          }
          // When conn.sleep returns false, the handler ends without writing an answer.
          if (script.delay.count() > 0 && !conn.sleep(script.delay)) return;
          // While held_ is set, the handler polls every 10 ms, so a test can keep a check in its
          // checking phase for as long as it needs.
          while (held_.load()) {
            if (!conn.sleep(10ms)) return;
          }
          conn.write(test::http_answer(script.status, script.body, script.headers));
        },
        certs_);
    // Fixed offer-id bytes: the first is 0xab and the rest are zero, which the first test expects
    // to read back as "ab" followed by thirty zeros.
    updater_.lock()->offer_id_source = [] { return OfferIdBytes{0xab}; };
  }

  // A package_format of "deb" or "appimage" picks the channel; the other values tested give
  // kNoChannel.
  UpdaterConfig config(std::string package_format = "deb") const {
    UpdaterConfig c;
    // The check fills the {{target}}, {{arch}}, {{bundle_type}} and {{current_version}}
    // placeholders from the build and from installed_version.
    c.endpoint = server_->base_url() + "/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}";
    c.pubkey = signer_.key_text();
    c.package_format = std::move(package_format);
    c.installed_version = "0.2.18";
    c.installed_build = 20;
    c.extra_ca_file = dir_.path() / "ca.pem";
    c.timeout = 5s;
    return c;
  }

  // With the defaults this gives base_url followed by
  // "/download/v0.3.0/tarn-agent_0.3.0_amd64.deb".
  std::string download_url(std::string_view artifact = kArtifact, std::string_view version = "0.3.0") const {
    return server_->base_url() + "/download/v" + std::string(version) + "/" + std::string(artifact);
  }

  // A signed release of `receipt` offered as `version` at `url`.
  void offer(const ordered_json& receipt, const std::string& version, const std::string& url,
             const std::string& notes = "Fixes.") {
    // release_description signs the dumped receipt with signer_, so the pubkey from config
    // verifies it.
    answer(Script{200, test::release_description(signer_, receipt.dump(), version, url, notes).dump()});
  }
  void answer(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  Updater updater(UpdaterConfig c) {
    // Every updater built here shares updater_. A pending offer, the revision and the install flag
    // therefore carry across updaters within one test. Each published state is appended under
    // mutex_.
    return Updater(std::move(c), updater_, [this](const UpdateState& state) {
      std::lock_guard lock(mutex_);
      events_.push_back(state);
    });
  }
  UpdateState check(UpdaterConfig c, bool user_initiated = false) {
    const Updater u = updater(std::move(c));
    // Waits through test::on_shell for the check to finish and returns its final state.
    return test::on_shell(u.check(user_initiated));
  }
  std::vector<UpdateState> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // "available", "upToDate" or the failure's detail.
  static std::string outcome(const UpdateState& state) {
    // A failed state reads as its detail text, so rows can compare it with the error constants
    // directly.
    if (state.phase == UpdatePhase::failed) return state.detail.value_or("failed without detail");
    return std::string(phase_name(state.phase));
  }

  testing::TempDir dir_;
  test::TestCertificates certs_;
  test::TestSigner signer_;
  std::mutex mutex_;
  Script script_;
  // Atomic because the test thread sets it while the handler's thread reads it.
  std::atomic<bool> held_{false};
  std::vector<UpdateState> events_;
  // The state that every updater in the fixture reads and writes: the pending offer, the offer-id
  // source and the install flag.
  UpdaterLock updater_{"updater state"};
  std::unique_ptr<test::LoopbackServer> server_;  // last: stops before the rest goes
};

TEST_F(UpdateCheck, AValidOfferIsPublishedAfterTheFilledQuery) {
  // 8000 'n' characters followed by further bytes. They are expected back as the 8000 'n'
  // characters alone.
  const std::string notes = std::string(8000, 'n') + "\xc3\xa9 and more";
  offer(good_receipt(), "0.3.0", download_url(), notes);
  const UpdateState state = check(config());

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/updates/linux/x86_64/deb/0.2.18");
  // The installed build travels in this header, not in the path.
  EXPECT_EQ(requests[0].header("X-Tarnagent-Build"), "20");

  EXPECT_EQ(state.phase, UpdatePhase::available);
  EXPECT_EQ(state.offer_id, "ab000000000000000000000000000000");
  EXPECT_EQ(state.version, "0.3.0");
  EXPECT_EQ(state.build, 21u);
  EXPECT_EQ(state.notes, std::string(8000, 'n'));
  EXPECT_EQ(state.current_version, "0.2.18");
  EXPECT_EQ(state.current_build, 20u);
  EXPECT_EQ(state.detail, std::nullopt);

  const auto published = events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].phase, UpdatePhase::checking);
  EXPECT_EQ(published[1], state);
  // Entering checking and ending as available each publish once, and each publish raises the
  // revision by one.
  EXPECT_EQ(published[1].revision, published[0].revision + 1);

  const auto pending = updater_.lock()->pending;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->release.download_url, download_url());
  EXPECT_EQ(pending->key_text, signer_.key_text());
  // The stored description must still hold, as its receipt field, the exact dumped text that was
  // signed.
  EXPECT_EQ(json::parse(pending->release.description_json)["receipt"], good_receipt().dump())
      << "the description is kept as received";
  EXPECT_EQ(pending->receipt.artifact, kArtifact);
}

TEST_F(UpdateCheck, PercentEncodedPlaceholdersAreFilledToo) {
  answer(Script{204, ""});
  UpdaterConfig c = config("appimage");
  // Braces percent-encoded in upper or lower case must be filled like literal ones; here
  // bundle_type stays literal.
  c.endpoint = server_->base_url() + "/updates/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{bundle_type}}/%7B%7Bcurrent_version%7D%7D";
  EXPECT_EQ(outcome(check(c)), "upToDate");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].path, "/updates/linux/x86_64/appimage/0.2.18");
}

TEST_F(UpdateCheck, ADevelopmentBuildFailsWithoutARequest) {
  offer(good_receipt(), "0.3.0", download_url());
  // Each of these formats gives no channel. Every one still publishes two states and, as checked
  // after the loop, opens no connection.
  for (const std::string format : {"none", "rpm", ""}) {
    clear_events();
    const UpdateState state = check(config(format));
    EXPECT_EQ(outcome(state), kNoChannel) << format;
    EXPECT_EQ(events().size(), 2u) << format;
  }
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(UpdateCheck, UpToDateAnswers) {
  ordered_json installed_build = good_receipt();
  // A build of 20 equals the installed build, so this offer is not newer even though its version
  // is higher.
  installed_build["build"] = 20;
  // The installed version 0.2.18 with build 21.
  ordered_json same_version = good_receipt("0.2.18", 21, "deb", "tarn-agent_0.2.18_amd64.deb");
  struct Row {
    std::string name;
    std::function<void()> script;
  };
  // Each row must end up to date, with no offer id, two published states and no pending offer.
  const std::vector<Row> rows = {
      {"204", [&] { answer(Script{204, ""}); }},
      {"the installed version", [&] { offer(same_version, "0.2.18", download_url("tarn-agent_0.2.18_amd64.deb", "0.2.18")); }},
      {"an older version", [&] { offer(good_receipt("0.2.17"), "0.2.17", download_url(kArtifact, "0.2.17")); }},
      {"a higher version with the installed build", [&] { offer(installed_build, "0.3.0", download_url()); }},
  };
  for (const Row& row : rows) {
    row.script();
    clear_events();
    const UpdateState state = check(config());
    EXPECT_EQ(outcome(state), "upToDate") << row.name;
    EXPECT_EQ(state.offer_id, std::nullopt) << row.name;
    EXPECT_EQ(events().size(), 2u) << row.name;
    EXPECT_FALSE(updater_.lock()->pending) << row.name;
  }
}

TEST_F(UpdateCheck, ReceiptAndAddressMismatches) {
  ordered_json platform = good_receipt();
  platform["platform"] = "linux-aarch64";
  // The artifact name contains spaces. The URL matches only when each is encoded as %20; %2B
  // decodes to '+' and is refused.
  const std::string spaced_artifact = "tarn agent 0.3.0.deb";
  struct Row {
    std::string name;
    std::string package_format;
    ordered_json receipt;
    std::string version;
    std::string url;
    std::string expected;
  };
  const std::string base = server_->base_url();
  // Rows whose receipt kind, version or platform differs from the build give kReceiptMismatch.
  // Rows whose URL differs from base/download/v{version}/{artifact} by a query, fragment, host
  // name, artifact or decoded form give kUrlMismatch. The host row uses the same port under the
  // name "localhost".
  const std::vector<Row> rows = {
      {"deb receipt on an AppImage build", "appimage", good_receipt(), "0.3.0", download_url(),
       std::string(kReceiptMismatch)},
      {"appimage receipt on a deb build", "deb", good_receipt("0.3.0", 21, "appimage"), "0.3.0", download_url(),
       std::string(kReceiptMismatch)},
      {"receipt version one byte off", "deb", good_receipt("0.3.1"), "0.3.0", download_url(),
       std::string(kReceiptMismatch)},
      {"receipt version with a letter", "deb", good_receipt("v0.3.0"), "0.3.0", download_url(),
       std::string(kReceiptMismatch)},
      {"another platform", "deb", platform, "0.3.0", download_url(), std::string(kReceiptMismatch)},
      {"an extra query", "deb", good_receipt(), "0.3.0", download_url() + "?mirror=1", std::string(kUrlMismatch)},
      {"a fragment", "deb", good_receipt(), "0.3.0", download_url() + "#x", std::string(kUrlMismatch)},
      {"another host", "deb", good_receipt(), "0.3.0",
       "https://localhost:" + std::to_string(server_->port()) + "/download/v0.3.0/" + std::string(kArtifact),
       std::string(kUrlMismatch)},
      {"another artifact", "deb", good_receipt(), "0.3.0", download_url("tarn-agent_0.3.0_arm64.deb"),
       std::string(kUrlMismatch)},
      {"an encoding that decodes differently", "deb", good_receipt("0.3.0", 21, "deb", spaced_artifact), "0.3.0",
       download_url("tarn%2Bagent%2B0.3.0.deb"), std::string(kUrlMismatch)},
      {"spaces encoded as the receipt implies", "deb", good_receipt("0.3.0", 21, "deb", spaced_artifact), "0.3.0",
       download_url("tarn%20agent%200.3.0.deb"), "available"},
      {"AppImage build with its own receipt", "appimage", good_receipt("0.3.0", 21, "appimage"), "0.3.0",
       download_url(), "available"},
  };
  for (const Row& row : rows) {
    offer(row.receipt, row.version, row.url);
    EXPECT_EQ(outcome(check(config(row.package_format))), row.expected) << row.name;
  }
}

TEST_F(UpdateCheck, ServiceFailuresAndAMissingKey) {
  // A correctly signed description, so each row fails only because of its own change.
  const std::string valid = test::release_description(signer_, good_receipt().dump(), "0.3.0", download_url()).dump();
  struct Row {
    std::string name;
    Script script;
    std::function<void(UpdaterConfig&)> edit;
    std::string expected;
  };
  // A 3 s delay against a 300 ms timeout, a 500, a redirect that is not followed, a body that is
  // not JSON, and a description without a url all count as the service being unreachable.
  const std::vector<Row> rows = {
      {"no answer within the limit", Script{200, valid, {}, 3s}, [](UpdaterConfig& c) { c.timeout = 300ms; },
       std::string(kServiceUnreachable)},
      {"500", Script{500, "{}"}, {}, std::string(kServiceUnreachable)},
      {"302 to a valid release", Script{302, valid, {{"Location", "/elsewhere"}}}, {}, std::string(kServiceUnreachable)},
      {"an unreadable body", Script{200, "not json"}, {}, std::string(kServiceUnreachable)},
      {"a description without an address", Script{200, R"({"version":"0.3.0"})"}, {}, std::string(kServiceUnreachable)},
      {"no verification key", Script{200, valid}, [](UpdaterConfig& c) { c.pubkey.clear(); },
       std::string(kNoVerificationKey)},
      {"an unverifiable receipt", Script{200, valid}, [](UpdaterConfig& c) { c.pubkey = test::TestSigner().key_text(); },
       std::string(kSignatureDidNotVerify)},
      {"an installed version that is none", Script{200, valid}, [](UpdaterConfig& c) { c.installed_version = "dev"; },
       std::string(kInvalidInstalledVersion)},
  };
  for (const Row& row : rows) {
    answer(row.script);
    UpdaterConfig c = config();
    // `edit` is empty except in the rows that change the config.
    if (row.edit) row.edit(c);
    clear_events();
    const auto started = std::chrono::steady_clock::now();
    const UpdateState state = check(c);
    EXPECT_EQ(outcome(state), row.expected) << row.name;
    EXPECT_EQ(events().size(), 2u) << row.name;
    // The 2500 ms bound is shorter than both the 3 s delay and the 5 s default timeout, so the
    // timeout row passes only if its 300 ms limit ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << row.name;
  }
}

TEST_F(UpdateCheck, PlatformEntriesPreferTheChannelsOwnKey) {
  const std::string receipt = good_receipt().dump();
  // Two platform entries: the generic "linux-x86_64" one points at generic.deb, and
  // "linux-x86_64-deb" at the receipt's artifact. Their signatures "g" and "d" only mark which
  // entry was taken.
  json description{{"version", "0.3.0"},
                   {"platforms",
                    {{"linux-x86_64", {{"url", download_url("generic.deb")}, {"signature", "g"}}},
                     {"linux-x86_64-deb", {{"url", download_url()}, {"signature", "d"}}}}},
                   {"receipt", receipt},
                   {"receipt_signature", signer_.signature_text(receipt)}};
  answer(Script{200, description.dump()});
  EXPECT_EQ(outcome(check(config())), "available");
  EXPECT_EQ(updater_.lock()->pending->release.signature, "d");
  // Without the channel's own entry the generic one is used, and its address does not match the
  // receipt.
  description["platforms"].erase("linux-x86_64-deb");
  answer(Script{200, description.dump()});
  EXPECT_EQ(outcome(check(config())), kUrlMismatch) << "the generic entry's address is not the receipt's";
}

TEST_F(UpdateCheck, ACheckWhileOneRunsStartsNothing) {
  offer(good_receipt(), "0.3.0", download_url());
  // Set before any check, so the handler waits and the first check stays in checking.
  held_ = true;
  const Updater first = updater(config());
  // Spawned on the shell runtime with a future, so this check runs while the test thread goes on.
  auto running = asio::co_spawn(async::shell_runtime().executor(), first.check(false), asio::use_future);
  // Waits up to 500 × 10 ms = 5 s for the first check to connect.
  for (int i = 0; i < 500 && server_->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->connections(), 1);
  const UpdateState checking = snapshot_update_state(updater_);
  ASSERT_EQ(checking.phase, UpdatePhase::checking);

  // With user_initiated true, a second check returns at once while the first runs, and sends no
  // request.
  const UpdateState asked = check(config(), true);
  EXPECT_EQ(asked.phase, UpdatePhase::checking);
  EXPECT_TRUE(asked.user_initiated);
  EXPECT_EQ(asked.revision, checking.revision + 1) << "userInitiated set: one step";
  const UpdateState again = check(config(), true);
  EXPECT_EQ(again.revision, asked.revision) << "already set: no step";
  // A plain check while one runs changes nothing, so the revision stays the same.
  const UpdateState plain = check(config(), false);
  EXPECT_EQ(plain.revision, asked.revision);

  held_ = false;
  // Clearing held_ lets the handler answer. The first check's final state keeps the user_initiated
  // flag set by the later call.
  const UpdateState done = running.get();
  EXPECT_EQ(done.phase, UpdatePhase::available);
  EXPECT_TRUE(done.user_initiated);
  EXPECT_EQ(server_->connections(), 1) << "only the first check asked the service";
}

TEST_F(UpdateCheck, NoCheckStartsWhileAnInstallationRuns) {
  // The install flag is set directly on the shared state, with no installation running.
  updater_.lock()->install_in_progress = true;
  const UpdateState before = snapshot_update_state(updater_);
  clear_events();
  const UpdateState state = check(config());
  EXPECT_EQ(state.phase, before.phase);
  // The phase stays as it was, and only one state is published.
  EXPECT_EQ(events().size(), 1u) << "a refused check still publishes once";
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(UpdateCheck, ANewCheckClearsDetailAndOfferOnEnteringChecking) {
  // The first check fails, so the state carries a detail for the next check to clear.
  answer(Script{500, ""});
  EXPECT_EQ(outcome(check(config())), kServiceUnreachable);
  offer(good_receipt(), "0.3.0", download_url());
  clear_events();
  EXPECT_EQ(outcome(check(config())), "available");
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].phase, UpdatePhase::checking);
  EXPECT_EQ(events()[0].detail, std::nullopt) << "detail cleared";

  // After an available offer, a failing check must drop the offer id and the pending offer on
  // entering checking, but keep the version.
  answer(Script{500, ""});
  clear_events();
  EXPECT_EQ(outcome(check(config())), kServiceUnreachable);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].offer_id, std::nullopt) << "offer id cleared";
  EXPECT_EQ(events()[0].version, "0.3.0") << "version kept";
  EXPECT_FALSE(updater_.lock()->pending) << "pending offer dropped";
}

// Compares against installed build 20. An offer is newer only when its version is not lower and
// its build is higher. Pre-release versions rank below releases. Numeric pre-release identifiers
// compare as numbers, alphanumeric ones rank above numeric ones, and a shorter identifier list
// ranks lower. Build metadata leaves 0.2.18+meta equal to 0.2.18.
TEST(UpdateVersions, IsNewerOffer) {
  struct Row {
    std::string offered;
    std::uint64_t offered_build;
    std::string installed;
    std::string expected;  // "true", "false" or the sentence
  };
  const std::vector<Row> rows = {
      {"0.3.0", 21, "0.2.18", "true"},
      {"0.3.0", 20, "0.2.18", "false"},
      {"0.2.18", 21, "0.2.18", "true"},
      {"0.2.18-rc.1", 21, "0.2.18", "false"},
      {"0.2.18+meta", 21, "0.2.18", "true"},
      {"0.2.17", 21, "0.2.18", "false"},
      {"0.2.18-rc.10", 21, "0.2.18-rc.9", "true"},
      {"0.2.18-rc.a", 21, "0.2.18-rc.9", "true"},
      {"0.2.18-rc", 21, "0.2.18-rc.1", "false"},
      {"0.3", 21, "0.2.18", std::string(kInvalidUpdateVersion)},
      {"0.3.0", 21, "x", std::string(kInvalidInstalledVersion)},
  };
  for (const Row& row : rows) {
    const auto answer = is_newer_offer(row.offered, row.offered_build, row.installed, 20);
    // "true" or "false" when the comparison succeeds, otherwise the error text.
    const std::string got = answer.ok() ? (answer.value() ? "true" : "false") : answer.error();
    EXPECT_EQ(got, row.expected) << row.offered << " over " << row.installed;
  }
}

TEST(UpdateVersions, ReleaseVersionGateUsesBuildMetadataLast) {
  // A description with no receipt. read_release compares its version with the installed one, build
  // metadata included, and returns no release for an equal version.
  const std::string body = R"({"version":"0.2.18+2","url":"https://h/download/v0.2.18/a","signature":"s"})";
  const auto newer = read_release(body, "deb", "0.2.18+1");
  ASSERT_TRUE(newer.ok());
  EXPECT_TRUE(newer->has_value()) << "build metadata breaks the tie";
  const auto same = read_release(body, "deb", "0.2.18+2");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value()) << "an equal version is no release";
}

TEST(UpdateChannel, PackageFormats) {
  // Only "deb" and "appimage" map to a channel.
  EXPECT_EQ(package_channel("deb").value(), PackageKind::deb);
  EXPECT_EQ(package_channel("appimage").value(), PackageKind::appimage);
  for (const std::string_view none : {"none", "rpm", "msi", ""}) {
    const auto channel = package_channel(none);
    ASSERT_FALSE(channel.ok()) << none;
    EXPECT_EQ(channel.error(), kNoChannel) << none;
  }
}

}  // namespace
}  // namespace tarn::updates
