// The Zerodha session retirement, the Kite logout, the inventory of held
// tokens and the keeping of a token a login must not hold, against the
// broker fake as Kite, the fake core link and the credentials-file vault.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/broker_attempt.hpp"
#include "auth/cleanup_marker.hpp"
#include "auth/session.hpp"
#include "logs/event_log.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "support/run_task.hpp"
#include "zerodha_fixture.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;
using test::BrokerAnswer;
using test::kKiteConfirmed;
using test::kKiteLogoutPath;
using test::on_shell;

// 19 prefix characters plus 64 hex digits gives 83 characters. The 82- and 84-character rows below
// fall on either side of that length.
const std::string kLower = "pending-revocation-" + std::string(64, 'a');
// Upper-case hex digits, used to show that a cleanup name is recognised regardless of letter case.
const std::string kUpper = "pending-revocation-" + std::string(32, 'A') + std::string(32, '0');
// Connection ids are 32 characters, so none of them can be taken for a cleanup name.
const std::string kConnA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kConnB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kConnC = "cccccccccccccccccccccccccccccccc";

// The target that logouts() records for a confirmed-format request. The test pairs hold only
// unreserved characters, so no percent-encoding is needed here.
std::string logout_target(const ZerodhaToken& pair) {
  return "DELETE /session/token?api_key=" + pair.api_key + "&access_token=" + pair.access_token;
}

// Lets a row choose which member carries the broker id (broker_id or brokerID) and its value. The
// pair is nested under credentials.
std::string session_record(const std::string& broker_member, const std::string& broker, const ZerodhaToken& pair) {
  return json{{broker_member, broker}, {"credentials", {{"access_token", pair.access_token}, {"api_key", pair.api_key}}}}
      .dump();
}

// Runs the retirement on the shell runtime and returns its Status to the test thread.
Status retire(const ZerodhaRetirementContext& context) { return on_shell(retire_zerodha_sessions(context)); }

using KiteLogout = test::ZerodhaWorld;

// ---- the Kite logout ----

TEST_F(KiteLogout, RequestCarriesTheEncodedPairAndKiteHeaders) {
  // A key with a space and non-ASCII bytes, and a token with "/", "+" and "=", exercise encoding.
  const Status revoked = on_shell(revoke_kite_token("key \xC3\xA9", "tok/+="));
  ASSERT_TRUE(revoked) << revoked.error();
  const auto requests = broker_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  // The query percent-encodes each value, while the Authorization header below carries the raw
  // pair after "token ".
  EXPECT_EQ(requests[0].target, "/session/token?api_key=key%20%C3%A9&access_token=tok%2F%2B%3D");
  EXPECT_EQ(requests[0].header("X-Kite-Version"), "3");
  EXPECT_EQ(requests[0].header("Authorization"), "token key \xC3\xA9:tok/+=");
  EXPECT_EQ(requests[0].body, "");
}

// Only two answers count as a confirmed logout: HTTP 200 with data exactly the boolean true, and
// HTTP 403 with error_type TokenException. The same exception on 400 fails, and so does a body
// longer than the cap, whatever it contains.
TEST_F(KiteLogout, AnswerTable) {
  // A confirming body padded with white space to exactly the cap.
  std::string at_cap = kKiteConfirmed;
  // Trailing spaces still parse as the confirming JSON, so at_cap is exactly kKiteLogoutMaxBytes
  // long and valid, and over_cap is one byte longer.
  at_cap.resize(kKiteLogoutMaxBytes, ' ');
  std::string over_cap = at_cap + " ";
  struct Row {
    const char* name;
    int status;
    std::string body;
    Status expected;
  };
  const std::vector<Row> rows = {
      {"confirmed", 200, kKiteConfirmed, Ok{}},
      {"session unknown to Kite", 403, R"({"status":"error","error_type":"TokenException"})", Ok{}},
      {"data false", 200, R"({"status":"success","data":false})", fail("Kite did not confirm logout (HTTP 200).")},
      {"data as text", 200, R"({"status":"success","data":"true"})", fail("Kite did not confirm logout (HTTP 200).")},
      {"other 403", 403, R"({"error_type":"InputException"})", fail("Kite did not confirm logout (HTTP 403).")},
      {"TokenException on 400", 400, R"({"error_type":"TokenException"})",
       fail("Kite did not confirm logout (HTTP 400).")},
      {"not JSON", 200, "success", fail("Kite did not confirm logout (HTTP 200).")},
      {"exactly the cap", 200, at_cap, Ok{}},
      {"one byte over the cap", 200, over_cap, fail(std::string(kKiteLogoutTooLarge))},
  };
  for (const Row& row : rows) {
    // Each row re-scripts the same method and path, replacing the previous answer.
    broker_.script("DELETE", kKiteLogoutPath, BrokerAnswer{row.status, row.body});
    const Status answer = on_shell(revoke_kite_token("k", "t"));
    // The outcomes are compared first. Error texts are compared only when both the row and the
    // answer failed.
    EXPECT_EQ(answer.ok(), row.expected.ok()) << row.name;
    if (!answer.ok() && !row.expected.ok()) {
      EXPECT_EQ(answer.error(), row.expected.error()) << row.name;
    }
  }
}

// When the broker cannot be reached, the error keeps a non-empty detail after the prefix but leaks
// neither value of the pair, the query member name, the path or the loopback address.
TEST_F(KiteLogout, UnreachableKiteNamesNeitherTokenNorQuery) {
  broker_.set_down(true);
  const Status answer = on_shell(revoke_kite_token("secret-key-123", "secret-token-456"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Could not reach Kite: ")) << answer.error();
  EXPECT_GT(answer.error().size(), std::string("Could not reach Kite: ").size()) << answer.error();
  for (const char* leak : {"secret-key-123", "secret-token-456", "access_token", "session/token", "127.0.0.1"}) {
    EXPECT_EQ(answer.error().find(leak), std::string::npos) << leak << " in " << answer.error();
  }
}

// ---- the inventory ----

TEST(ZerodhaInventory, Table) {
  // Each row feeds the inventory four sources: vault records, the core's connection map, the pair
  // held in the vault names, and the in-memory list. It then expects either the deduplicated pairs
  // and record names, or one refusal sentence.
  const ZerodhaToken pair{"k1", "t1"};
  const std::string with_pair = R"({"credentials":{"access_token":"t1","api_key":"k1"}})";
  struct Row {
    const char* name;
    std::vector<secrets::StoredCredential> entries;
    CoreConnectionMap core = {};
    std::optional<ZerodhaToken> vault_pair = std::nullopt;
    std::vector<ZerodhaToken> listed = {};
    // The answer: pairs and names, or the sentence.
    std::set<ZerodhaToken> pairs = {};
    std::set<std::string> names = {};
    std::optional<std::string_view> refusal = std::nullopt;
  };
  // Order matters in two rows: broker_id is read before brokerID. An unreadable record refuses the
  // whole inventory even when it is listed after a record of another broker.
  const std::vector<Row> rows = {
      {.name = "brokerID zerodhaKite counts",
       .entries = {{kConnA, session_record("brokerID", "zerodhaKite", pair)}},
       .pairs = {pair},
       .names = {kConnA}},
      {.name = "broker_id upstox is skipped and kept",
       .entries = {{kConnA, session_record("broker_id", "upstox", pair)}}},
      {.name = "broker_id is read before brokerID",
       .entries = {{kConnA, R"({"broker_id":"upstox","brokerID":"zerodha","credentials":{}})"}}},
      {.name = "broker id letter case counts",
       .entries = {{kConnA, session_record("broker_id", "Zerodha", pair)}}},
      {.name = "no broker id but the core lists zerodha", .entries = {{kConnA, with_pair}},
       .core = {{kConnA, "zerodha"}}, .pairs = {pair}, .names = {kConnA}},
      {.name = "no broker id, the core lists upstox", .entries = {{kConnA, with_pair}}, .core = {{kConnA, "upstox"}}},
      {.name = "a broker id that is no text falls back to the core",
       .entries = {{kConnA, R"({"broker_id":7,"credentials":{"access_token":"t1","api_key":"k1"}})"}},
       .core = {{kConnA, "zerodha"}}, .pairs = {pair}, .names = {kConnA}},
      {.name = "lower-case cleanup name", .entries = {{kLower, with_pair}}, .pairs = {pair}, .names = {kLower}},
      {.name = "upper-case cleanup name", .entries = {{kUpper, with_pair}}, .pairs = {pair}, .names = {kUpper}},
      {.name = "82 characters is no cleanup name", .entries = {{kLower.substr(0, 82), with_pair}},
       .refusal = kBrokerRecordWithoutIdentity},
      {.name = "84 characters is no cleanup name", .entries = {{kLower + "a", with_pair}},
       .refusal = kBrokerRecordWithoutIdentity},
      {.name = "no identity at all", .entries = {{kConnA, with_pair}}, .refusal = kBrokerRecordWithoutIdentity},
      {.name = "record token without key",
       .entries = {{kConnA, R"({"broker_id":"zerodha","credentials":{"access_token":"t1","api_key":""}})"}},
       .refusal = kSavedTokenWithoutKey},
      {.name = "vault token without key", .vault_pair = ZerodhaToken{"", "t1"}, .refusal = kSavedTokenWithoutKey},
      {.name = "listed token without key", .listed = {{"", "t1"}}, .refusal = kSavedTokenWithoutKey},
      {.name = "empty tokens are skipped", .vault_pair = ZerodhaToken{"k1", ""}, .listed = {{"", ""}}},
      {.name = "unreadable record", .entries = {{kConnA, "{not json"}}, .refusal = kBrokerRecordUnreadable},
      {.name = "unreadable record of another broker too",
       .entries = {{kConnB, session_record("broker_id", "upstox", pair)}, {kConnA, R"({"a":1,"a":2})"}},
       .refusal = kBrokerRecordUnreadable},
      {.name = "zerodha record without credentials", .entries = {{kConnA, R"({"broker_id":"zerodha"})"}},
       .refusal = kBrokerRecordWithoutCredentials},
      {.name = "credentials without token still name the record",
       .entries = {{kConnA, R"({"broker_id":"zerodha","credentials":"none"})"},
                   {kConnB, R"({"broker_id":"zerodha","credentials":{"access_token":""}})"}},
       .names = {kConnA, kConnB}},
      {.name = "one pair in the names, a record and the list",
       .entries = {{kLower, with_pair}, {kConnA, session_record("broker_id", "zerodha", pair)}},
       .vault_pair = pair, .listed = {pair, pair}, .pairs = {pair}, .names = {kConnA, kLower}},
  };
  for (const Row& row : rows) {
    // A pure function of its inputs, so no fixture or vault is needed for these rows.
    const auto answer = inventory_broker_records(row.entries, row.core, row.vault_pair, row.listed);
    // Refusal rows check the exact sentence and skip the success checks.
    if (row.refusal) {
      ASSERT_FALSE(answer.ok()) << row.name;
      EXPECT_EQ(answer.error(), *row.refusal) << row.name;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();
    EXPECT_EQ(answer->token_pairs, row.pairs) << row.name;
    EXPECT_EQ(answer->record_names, row.names) << row.name;
  }
}

// The output order follows the set's ordering, api_key first and then access_token, regardless of
// the input order.
TEST(ZerodhaInventory, PairsComeOutInKeyThenTokenOrder) {
  const auto answer = inventory_broker_records({}, {}, ZerodhaToken{"b", "1"}, {{"a", "2"}, {"a", "1"}});
  ASSERT_TRUE(answer.ok());
  const std::vector<ZerodhaToken> in_order(answer->token_pairs.begin(), answer->token_pairs.end());
  EXPECT_EQ(in_order, (std::vector<ZerodhaToken>{{"a", "1"}, {"a", "2"}, {"b", "1"}}));
}

// ---- the retirement ----

using Retirement = test::ZerodhaWorld;

// Even with no pair held, the retirement asks the core to disconnect every connection and bumps
// the cleanup generation by one. It removes the broker names, including a ".disabled" companion
// key, clears the flag and marker, and writes the single completion audit line.
TEST_F(Retirement, NothingHeldStillAsksTheCoreAndCompletes) {
  core_running();
  put_name(kKiteApiSecret, "secret");
  put_key(kite_vault_key(kKiteApiKey) + ".disabled", "1");
  // Captured so the check below sees exactly one bump.
  const auto generation = zerodha_cleanup_generation();

  const Status retired = retire(context());
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_EQ(zerodha_cleanup_generation(), generation + 1);
  EXPECT_TRUE(logouts().empty());
  EXPECT_EQ(core_bodies("brokers.disconnect"), std::vector<std::string>{R"({"all_zerodha":true})"});
  EXPECT_TRUE(core_->pushed().empty());
  EXPECT_EQ(name_value(kKiteApiSecret), std::nullopt);
  EXPECT_EQ(secrets::locked_vault_get(kite_vault_key(kKiteApiKey) + ".disabled").value(), std::nullopt);
  EXPECT_EQ(flag_value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(pending());
  EXPECT_EQ(audit_->lines(), std::vector<std::string>{"zerodha_disconnect_complete|"});
}

// A core that is not running receives no call. A stopped core lets the retirement complete, while
// starting, failed or exhausted cores refuse with the restart sentence and leave both the marker
// and the flag set to "1".
TEST_F(Retirement, CoreStateTable) {
  struct Row {
    const char* state;
    bool completes;
  };
  // The pending state from a refusing row stays in place for the next row. The rows check the
  // outcome, not a clean start.
  for (const Row row : {Row{"stopped", true}, Row{"starting", false}, Row{"failed", false},
                        Row{"restart-exhausted", false}}) {
    core_state(row.state);
    const Status retired = retire(context());
    EXPECT_TRUE(core_->operation_calls().empty()) << row.state;
    if (row.completes) {
      EXPECT_TRUE(retired) << row.state << ": " << retired.error();
      EXPECT_FALSE(pending()) << row.state;
    } else {
      ASSERT_FALSE(retired) << row.state;
      EXPECT_EQ(retired.error(), kRestartCoreForCleanup) << row.state;
      EXPECT_TRUE(std::filesystem::is_regular_file(marker())) << row.state;
      EXPECT_EQ(flag_value(), "1") << row.state;
    }
  }
}

// Putting a directory where the marker file goes makes the marker write fail. Before that refusal,
// the flag has been written and the generation bumped, and that bump makes the watchdog raise the
// registered attempt's flag.
TEST_F(Retirement, MarkerFolderRefusesButTheFlagIsWrittenAndLoginsEnd) {
  std::filesystem::create_directories(marker());
  auto session = std::make_shared<SessionContext>();
  auto attempt = register_broker_attempt(5);
  ASSERT_TRUE(attempt);
  // The watchdog watches this attempt's flag against the session's current account generation.
  spawn_broker_watchdog(session, attempt->flag(), session->account_generation.load());
  const auto generation = zerodha_cleanup_generation();

  const Status retired = retire(context());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(), kMarkerNotRegular);
  EXPECT_EQ(flag_value(), "1");
  EXPECT_EQ(zerodha_cleanup_generation(), generation + 1);
  // Polls every 20 ms for up to 10 s, because the watchdog sets the flag on its own thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!attempt->flag()->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(attempt->flag()->load());
}

// A data folder refused at start-up and mended before the retirement: the
// marker goes beside the flag and the retirement completes, instead of a
// marker failure told while the flag was saved.
TEST_F(Retirement, AMendedDataFolderTakesTheMarkerBesideTheFlag) {
  // Forgetting the recorded logs folders makes open_logs check the folder afresh.
  logs::testing::forget_logs_dirs();
  const std::filesystem::path parent = data_dir.parent_path();
  const auto parent_mode = std::filesystem::status(parent).permissions();
  // Widens the parent's permissions so that open_logs refuses the folder, as the assertion below
  // confirms.
  std::filesystem::permissions(parent, std::filesystem::perms(0777));
  ::testing::internal::CaptureStderr();
  logs::open_logs(data_dir);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(logs::folder_refused());
  // Restoring the mode before the retirement lets it find the folder acceptable again.
  std::filesystem::permissions(parent, parent_mode);  // the user's mend

  core_running();
  const Status retired = retire(context());
  // Clears the event log path so later tests do not write into this folder.
  logs::event_log().set_path(std::nullopt);
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_FALSE(logs::folder_refused());
  EXPECT_EQ(flag_value(), std::nullopt);
  EXPECT_FALSE(pending());
  EXPECT_EQ(audit_->lines(), std::vector<std::string>{"zerodha_disconnect_complete|"});
}

// While a refusal of the data or logs folder stands, the retirement answers
// its own sentence before the pending state is saved: no marker, no flag,
// nothing sent.
TEST_F(Retirement, AStandingFolderRefusalIsAnsweredBeforeThePendingState) {
  // The same refusal as above, but the permissions stay widened while the retirement runs.
  logs::testing::forget_logs_dirs();
  const std::filesystem::path parent = data_dir.parent_path();
  const auto parent_mode = std::filesystem::status(parent).permissions();
  std::filesystem::permissions(parent, std::filesystem::perms(0777));
  ::testing::internal::CaptureStderr();
  logs::open_logs(data_dir);
  (void)::testing::internal::GetCapturedStderr();
  const auto refusal = logs::folder_refusal();
  ASSERT_TRUE(refusal.has_value());

  core_running();
  const Status retired = retire(context());
  std::filesystem::permissions(parent, parent_mode);
  logs::event_log().set_path(std::nullopt);
  // Compared as text so that an unexpected success shows as "(retired)" in the failure message.
  EXPECT_EQ(retired ? "(retired)" : retired.error(), refusal->sentence);
  EXPECT_EQ(flag_value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(core_->operation_calls().empty());
  EXPECT_TRUE(logouts().empty());
}

// A refusal that comes to stand while the core lists its connections is
// answered as itself by the broker inventory that follows, not as an
// unreadable inventory.
TEST_F(Retirement, ARefusalStandingByTheBrokerInventoryIsAnsweredAsItself) {
  // The connections call is held so the folder refusal can be created while the retirement is
  // midway through.
  core_running();
  auto hold = core_->hold_operation("brokers.connections");
  Status retired = Ok{};
  // retired is written on the worker thread and read only after join.
  std::thread retiring([&] { retired = retire(context()); });
  ASSERT_TRUE(hold->wait_arrived());
  logs::testing::forget_logs_dirs();
  const std::filesystem::path parent = data_dir.parent_path();
  const auto parent_mode = std::filesystem::status(parent).permissions();
  std::filesystem::permissions(parent, std::filesystem::perms(0777));
  ::testing::internal::CaptureStderr();
  logs::open_logs(data_dir);
  (void)::testing::internal::GetCapturedStderr();
  const auto refusal = logs::folder_refusal();
  hold->release();
  retiring.join();
  // Permissions are restored before the assertions, so a failing ASSERT cannot return early and
  // leave the parent widened.
  std::filesystem::permissions(parent, parent_mode);
  logs::event_log().set_path(std::nullopt);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(retired ? "(retired)" : retired.error(), refusal->sentence);
  EXPECT_TRUE(logouts().empty());
}

// With the broker down, all three sources stay held: the vault names, the cleanup record and the
// listed pair. The retirement stays pending and writes no audit line.
TEST_F(Retirement, KiteDownKeepsEverythingAndTheNextTryResendsTheSame) {
  core_running();
  const ZerodhaToken vault_pair{"k1", "t1"}, record_pair{"k2", "t2"}, listed_pair{"k3", "t3"};
  put_name(kKiteAccessToken, vault_pair.access_token);
  put_name(kKiteApiKey, vault_pair.api_key);
  ASSERT_TRUE(save_cleanup_record(record_pair));
  ASSERT_TRUE(unrevoked_zerodha_tokens().append(listed_pair).ok());
  const auto records_before = records();
  broker_.set_down(true);

  const Status first = retire(context());
  ASSERT_FALSE(first);
  // Three unconfirmed sessions: the vault pair, the cleanup record's pair and the listed pair.
  EXPECT_EQ(first.error(),
            "Zerodha cleanup is incomplete (3 unconfirmed remote sessions). Credentials are retained only for retry; "
            "use Disconnect again.");
  // Logouts go in the order vault names, cleanup records, then the in-memory list.
  const std::vector<std::string> sent = {logout_target(vault_pair), logout_target(record_pair),
                                         logout_target(listed_pair)};
  EXPECT_EQ(logouts(), sent);
  EXPECT_EQ(name_value(kKiteAccessToken), "t1");
  EXPECT_EQ(records(), records_before);
  EXPECT_EQ(listed_pairs(), std::vector<ZerodhaToken>{listed_pair});
  EXPECT_TRUE(pending());
  EXPECT_TRUE(audit_->lines().empty());

  // A second try sends the same three logouts in the same order and fails with the same sentence.
  const Status second = retire(context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  std::vector<std::string> twice = sent;
  twice.insert(twice.end(), sent.begin(), sent.end());
  EXPECT_EQ(logouts(), twice);
}

TEST_F(Retirement, CoreRefusalDisconnectsEachZerodhaConnectionAndDropsKiteNames) {
  // Entries without a broker id, or that are not objects, are skipped. Both broker ids of this
  // family qualify and upstox does not.
  core_running(json::array({{{"connection_id", kConnB}, {"broker_id", "zerodhaKite"}},
                            {{"connection_id", kConnC}, {"broker_id", "upstox"}},
                            {{"connection_id", kConnA}, {"broker_id", "zerodha"}},
                            {{"connection_id", "dddd"}},
                            "not an object"}));
  // Neither scripted answer carries ok true, so core cleanup counts as failed even though later
  // connection disconnects are attempted.
  core_->script("brokers.disconnect", std::vector<test::FakeCoreLink::OperationAnswer>{
                                          core::CoreReply{200, R"({"ok":false})"}, core::CoreReply{200, "{}"}});
  put_name(kKiteAccessToken, "t1");
  put_name(kKiteApiKey, "k1");

  const Status retired = retire(context());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(),
            "Zerodha cleanup is incomplete (0 unconfirmed remote sessions, core cleanup also failed). Credentials "
            "are retained only for retry; use Disconnect again.");
  // The default broker script confirms the vault pair, hence 0 unconfirmed remote sessions in the
  // sentence above.
  EXPECT_EQ(logouts(), std::vector<std::string>{logout_target({"k1", "t1"})});
  // After the all-connections request is refused, each qualifying connection is disconnected one
  // by one, in connection-id order (A before B) rather than the core's list order.
  EXPECT_EQ(core_bodies("brokers.disconnect"),
            (std::vector<std::string>{R"({"all_zerodha":true})", json{{"connection_id", kConnA}}.dump(),
                                      json{{"connection_id", kConnB}}.dump()}));
  // The names to drop are pushed to the core, but the vault still holds the token because the
  // retirement stays pending.
  ASSERT_EQ(core_->pushed().size(), 1u);
  EXPECT_EQ(json::parse(core_->pushed()[0]),
            json::parse(R"({"drop":{"portfolio":["PORTFOLIO_KITE_ACCESS_TOKEN","PORTFOLIO_KITE_API_KEY"]}})"));
  EXPECT_EQ(name_value(kKiteAccessToken), "t1");
  EXPECT_TRUE(pending());
}

// Any answer other than status 200 with ok as the boolean true counts as a failed core cleanup,
// and so does a failed call.
TEST_F(Retirement, CoreAnswerOtherThanOkTrueCountsAsFailed) {
  struct Row {
    const char* name;
    test::FakeCoreLink::OperationAnswer answer;
  };
  const std::vector<Row> rows = {
      {"ok as text", core::CoreReply{200, R"({"ok":"true"})"}},
      {"status 400", core::CoreReply{400, R"({"ok":true})"}},
      {"call failed", test::FakeCoreLink::OperationAnswer(Failure{core::CoreCallError{"busy", "The core is busy.", 503}})},
  };
  for (const Row& row : rows) {
    core_running();
    core_->script("brokers.disconnect", row.answer);
    const Status retired = retire(context());
    ASSERT_FALSE(retired) << row.name;
    EXPECT_NE(retired.error().find("(0 unconfirmed remote sessions, core cleanup also failed)"), std::string::npos)
        << row.name << ": " << retired.error();
  }
}

// The fourth BrokerAnswer member makes the logout hang. The 2 s budget ends the whole revocation
// phase, so both pairs count as unconfirmed.
TEST_F(Retirement, HungLogoutIsAbandonedAtTheBudgetWithTheRest) {
  core_running();
  put_name(kKiteAccessToken, "t1");
  put_name(kKiteApiKey, "k1");
  ASSERT_TRUE(unrevoked_zerodha_tokens().append({"k2", "t2"}).ok());
  broker_.script("DELETE", kKiteLogoutPath, BrokerAnswer{200, kKiteConfirmed, {}, true});
  auto bounded = context();
  bounded.revocation_budget = std::chrono::seconds(2);

  const auto started = std::chrono::steady_clock::now();
  const Status retired = retire(bounded);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(retired);
  EXPECT_NE(retired.error().find("(2 unconfirmed remote sessions)"), std::string::npos) << retired.error();
  // The lower bound shows the budget was waited out, not cut short. The upper bound leaves room
  // for slow sanitizer builds.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(12));
  // The second pair is never tried. (A slow sanitizer build may abandon the
  // first logout before the fake has read it.)
  const auto sent = logouts();
  EXPECT_LE(sent.size(), 1u);
  for (const auto& target : sent) EXPECT_EQ(target, logout_target({"k1", "t1"}));
  EXPECT_EQ(core_bodies("brokers.disconnect"), std::vector<std::string>{R"({"all_zerodha":true})"});
}

// A 30 s delay against a 1 s core budget. The retirement gives up and reports core cleanup as
// failed, with no push and the pending state kept.
TEST_F(Retirement, SlowCoreIsAbandonedAtItsBudget) {
  core_running();
  core_->delay_operation("brokers.disconnect", std::chrono::seconds(30));
  auto bounded = context();
  bounded.core_budget = std::chrono::seconds(1);

  const auto started = std::chrono::steady_clock::now();
  const Status retired = retire(bounded);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(), zerodha_cleanup_incomplete_text(0, true));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(core_->pushed().empty());
  EXPECT_TRUE(pending());
}

// Three connections: A is a zerodha record by its own id, B is one by the core's list, and C
// belongs to upstox. Only C survives, and the pair found in the names, record A, the cleanup
// record and the list is logged out once.
TEST_F(Retirement, ConfirmedRetirementRemovesOnlyZerodhaRecordsAndSendsEachPairOnce) {
  const ZerodhaToken pair{"k1", "t1"};
  core_running(json::array({{{"connection_id", kConnB}, {"broker_id", "zerodha"}}}));
  put_name(kKiteAccessToken, pair.access_token);
  put_name(kKiteApiKey, pair.api_key);
  put_key(kite_vault_key(kKitePinnedUserId), "AB1234");
  put_key(kite_vault_key(kKiteIssuedAt) + ".disabled", "1");
  put_record(kConnA, session_record("broker_id", "zerodha", pair));
  put_record(kConnB, R"({"credentials":{}})");  // Zerodha by the core's list
  put_record(kConnC, session_record("broker_id", "upstox", {"u", "v"}));
  ASSERT_TRUE(save_cleanup_record(pair));
  ASSERT_TRUE(unrevoked_zerodha_tokens().append(pair).ok());

  const Status retired = retire(context());
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_EQ(logouts(), std::vector<std::string>{logout_target(pair)});
  EXPECT_EQ(records(), (std::map<std::string, std::string>{{kConnC, session_record("broker_id", "upstox", {"u", "v"})}}));
  // The pinned user id is removed along with the token and key.
  for (const std::string_view name : {kKiteAccessToken, kKiteApiKey, kKitePinnedUserId}) {
    EXPECT_EQ(name_value(name), std::nullopt) << name;
  }
  EXPECT_EQ(secrets::locked_vault_get(kite_vault_key(kKiteIssuedAt) + ".disabled").value(), std::nullopt);
  EXPECT_TRUE(listed_pairs().empty());
  EXPECT_FALSE(pending());
}

// The retirement works from a copy of the list. A pair appended while the disconnect is held is
// neither sent nor removed.
TEST_F(Retirement, PairListedAfterTheCopyOutlivesASuccessfulRetirement) {
  core_running();
  const ZerodhaToken copied{"k1", "t1"}, late{"k9", "t9"};
  ASSERT_TRUE(unrevoked_zerodha_tokens().append(copied).ok());
  auto hold = core_->hold_operation("brokers.disconnect");

  std::thread retiring([&] {
    const Status retired = retire(context());
    EXPECT_TRUE(retired) << retired.error();
  });
  ASSERT_TRUE(hold->wait_arrived());
  // Appended after the retirement copied the list, since the held disconnect comes later.
  ASSERT_TRUE(unrevoked_zerodha_tokens().append(late).ok());
  hold->release();
  retiring.join();
  EXPECT_EQ(listed_pairs(), std::vector<ZerodhaToken>{late});
  EXPECT_EQ(logouts(), std::vector<std::string>{logout_target(copied)});
}

// The list failure comes after the pending state is saved, so pending stays true and no logout is
// sent.
TEST_F(Retirement, BrokenTokenListStopsAfterThePendingState) {
  core_running();
  testing::break_unrevoked_zerodha_tokens();
  const Status retired = retire(context());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(), kBrokerCleanupLocked);
  EXPECT_TRUE(logouts().empty());
  EXPECT_TRUE(pending());
}

// ---- a token a login must not keep ----

using DiscardToken = test::ZerodhaWorld;

// On a confirmed logout, the caller's sentence comes back unchanged and nothing is stored.
TEST_F(DiscardToken, ConfirmedTokenLeavesNothing) {
  const std::string answer = on_shell(discard_zerodha_token("k1", "t1", "The account check failed."));
  EXPECT_EQ(answer, "The account check failed.");
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(listed_pairs().empty());
}

// Two failed discards of the same pair leave one cleanup record and one list entry, not
// duplicates.
TEST_F(DiscardToken, UnreachableKiteKeepsARecordAndOneListEntry) {
  broker_.set_down(true);
  const ZerodhaToken pair{"k1", "t1"};
  for (int call = 1; call <= 2; ++call) {
    const std::string answer = on_shell(discard_zerodha_token(pair.api_key, pair.access_token, "Login failed."));
    EXPECT_EQ(answer, "Login failed. " + std::string(kTokenStoredForCleanup)) << "call " << call;
    EXPECT_EQ(records(), (std::map<std::string, std::string>{{cleanup_record_name(pair), cleanup_record(pair)}}))
        << "call " << call;
    EXPECT_EQ(listed_pairs(), std::vector<ZerodhaToken>{pair}) << "call " << call;
  }
}

TEST_F(DiscardToken, UnreachableKiteAndFailingVaultStillListsThePair) {
  broker_.set_down(true);
  // A folder where the credentials file belongs: every vault write fails.
  std::filesystem::remove(file);
  // A directory where the credentials file belongs makes every vault write fail. The pair survives
  // only in the in-memory list, and the sentence says so.
  std::filesystem::create_directories(file);
  const ZerodhaToken pair{"k1", "t1"};
  const std::string answer = on_shell(discard_zerodha_token(pair.api_key, pair.access_token, "Login failed."));
  EXPECT_EQ(answer, "Login failed. " + std::string(kTokenKeptInMemoryOnly));
  EXPECT_EQ(listed_pairs(), std::vector<ZerodhaToken>{pair});
}

}  // namespace
}  // namespace tarn::auth
