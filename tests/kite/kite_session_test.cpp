// The Kite session save: the pin rules, the profile check at the broker fake,
// the expiry text, what is written and in which order, and what a failure
// before or after the commit leaves in the vault, at Kite and in the core.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "auth/zerodha_retirement.hpp"
#include "commands/kite/kite_session.hpp"
#include "kite_fixture.hpp"
#include "logs/process_log.hpp"
#include "secrets/transaction.hpp"
#include "support/run_task.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using test::BrokerAnswer;
using test::on_shell;
using test::profile_of;

using namespace test::kite_keys;
// Failure text the fake core gives for a rejected push; it has no closing full stop, so the
// rollback sentence must add ". " after it, while a text that already ends in a full stop only
// gets a space.
const std::string kPushRejected = "runtime config rejected (HTTP 500)";

// ---- pure rules ----

TEST(KitePin, Table) {
  // The pin is the id already held in the vault, expected is the caller's expected Zerodha id, and
  // user_id is the id the login reported; the outcome's text is the id the login was measured
  // against when they differ, and empty otherwise.
  struct Row {
    const char* name;
    std::optional<std::string> pin;
    std::optional<std::string> expected;
    std::string user_id;
    PinOutcome outcome;
  };
  // The rows show the rules. A pin is trimmed, then compared byte for byte, and expected is
  // ignored when a pin is present. A blank pin counts as no pin, so expected decides, and when it
  // is equal the outcome is new_pin. With no usable pin, a missing or blank expected gives
  // expected_missing.
  const std::vector<Row> rows = {
      {"pin with blanks matches, expected ignored", " AB1234 ", "ZZ9999", "AB1234", {PinCheck::match, ""}},
      {"pin decides alone", "AB1234", "CD5678", "CD5678", {PinCheck::mismatch, "AB1234"}},
      {"pin compares bytes", "ab1234", std::nullopt, "AB1234", {PinCheck::mismatch, "ab1234"}},
      {"blank pin, expected equal", "  ", " AB1234\t", "AB1234", {PinCheck::new_pin, ""}},
      {"no pin, expected differs", std::nullopt, "AB1234", "CD5678", {PinCheck::mismatch, "AB1234"}},
      {"no pin, no expected", std::nullopt, std::nullopt, "AB1234", {PinCheck::expected_missing, ""}},
      {"no pin, blank expected", std::nullopt, " ", "AB1234", {PinCheck::expected_missing, ""}},
  };
  for (const Row& row : rows) {
    // Views into the row's strings; the rows outlive each call, so the views stay valid.
    const auto as_view = [](const std::optional<std::string>& text) {
      return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    EXPECT_EQ(check_kite_pin(as_view(row.pin), as_view(row.expected), row.user_id), row.outcome) << row.name;
  }
}

// The display names the next 06:00 IST at or after now: before 06:00 IST it is that same day, and
// from 06:00:00 on it is the following day.
TEST(KiteExpiry, Table) {
  struct Row {
    const char* name;
    std::int64_t now;
    std::string display;
  };
  // 2026-12-16 is a Wednesday; 05:59:59 IST is 00:29:59 UTC.
  const std::int64_t wednesday_0600_ist = 1'797'381'000;
  // Worked values: +18h-1s is 23:59:59 IST, still Wednesday, so Thursday. +3 days +18h +60s is
  // 00:01 IST on Sunday, before 06:00, so Sunday. Negative clocks are treated as 0.
  const std::vector<Row> rows = {
      {"05:59:59 IST names that day", wednesday_0600_ist - 1, "Wed 06:00 IST"},
      {"06:00:00 IST names the next day", wednesday_0600_ist, "Thu 06:00 IST"},
      {"Wednesday evening", test::kWednesdayEvening, "Thu 06:00 IST"},
      {"just before IST midnight", wednesday_0600_ist + 18 * 3600 - 1, "Thu 06:00 IST"},
      {"Saturday night after IST midnight", wednesday_0600_ist + 3 * 86'400 + 18 * 3600 + 60, "Sun 06:00 IST"},
      {"the epoch, 05:30 IST", 0, "Thu 06:00 IST"},
      {"before 1970 counts as the epoch", -86'400 * 3, "Thu 06:00 IST"},
  };
  // The row name goes into the failure message so a failing row can be told apart.
  for (const Row& row : rows) EXPECT_EQ(kite_expiry_display(row.now), row.display) << row.name;

  // The issued-at text is the clock in decimal seconds; kWednesdayEvening is 50,400 seconds (14
  // hours) past the 06:00 IST instant above.
  EXPECT_EQ(kite_issued_at_text(test::kWednesdayEvening), "1797431400");
  EXPECT_EQ(kite_issued_at_text(0), "0");
  // A clock before 1970 gives empty text, not a negative number; the save then writes that empty
  // text as kIssued.
  EXPECT_EQ(kite_issued_at_text(-1), "");
}

// The rollback sentence appends to the cause without doubling a full stop the cause already ends
// with.
TEST(KiteTexts, RollbackSentenceKeepsOneFullStop) {
  EXPECT_EQ(kite_rollback_failed_text("Broker login was cancelled.", "R"),
            "Broker login was cancelled. Kite login could not be rolled back (R); unlock credential recovery before "
            "reconnecting.");
  EXPECT_EQ(kite_rollback_failed_text(kPushRejected, "R"),
            kPushRejected +
                ". Kite login could not be rolled back (R); unlock credential recovery before reconnecting.");
}

// ---- the profile ----

using KiteProfile = test::KiteWorld;

// verify_kite_profile sends a single GET with the Kite version header and "token <api key>:<access
// token>" as Authorization, and answers the confirmed user id.
TEST_F(KiteProfile, RequestCarriesKiteHeaders) {
  // The broker fake answers the profile path with a success body naming AB1234.
  broker_.script("GET", test::kProfilePath, profile_of("AB1234"));
  const Result<std::string> id = on_shell(verify_kite_profile("key-1", "tok-1"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "AB1234");
  // Exactly one recorded request means no retry and no second call.
  const auto requests = broker_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, test::kProfilePath);
  EXPECT_EQ(requests[0].header("X-Kite-Version"), "3");
  EXPECT_EQ(requests[0].header("Authorization"), "token key-1:tok-1");
}

// Each answer maps to one of three failures. Non-200 answers are rejected. Bodies that are over
// the cap or are not JSON are invalid. JSON without a usable id is unconfirmed.
TEST_F(KiteProfile, AnswerTable) {
  const std::string answer = profile_of("AB1234").body;
  // Padding with trailing spaces keeps the JSON valid while making the body exactly
  // kKiteProfileMaxBytes long; one more space goes over the cap.
  std::string at_cap = answer;
  at_cap.resize(kKiteProfileMaxBytes, ' ');
  const std::string over_cap = at_cap + " ";
  struct Row {
    const char* name;
    BrokerAnswer answer;
    Result<std::string> expected;
  };
  // Unconfirmed covers JSON that parses but carries no usable id. Per the rows, such an id is one
  // that is non-string, empty, over 80 bytes, or holds a tab or U+0085.
  const auto unconfirmed = fail(std::string(kKiteIdentityUnconfirmed));
  const std::vector<Row> rows = {
      {"confirmed", {200, answer}, std::string("AB1234")},
      {"65,536 bytes are read", {200, at_cap}, std::string("AB1234")},
      {"65,537 bytes are refused", {200, over_cap}, fail(std::string(kKiteVerificationInvalid))},
      {"401", {401, R"({"status":"error","error_type":"TokenException"})"}, fail(std::string(kKiteSessionRejected))},
      {"302 is not followed", {302, ""}, fail(std::string(kKiteSessionRejected))},
      {"not JSON", {200, "success"}, fail(std::string(kKiteVerificationInvalid))},
      {"status error", {200, R"({"status":"error","data":{"user_id":"AB1234"}})"}, unconfirmed},
      {"id of 80 bytes", {200, profile_of(std::string(80, 'A')).body}, std::string(80, 'A')},
      {"id of 81 bytes", {200, profile_of(std::string(81, 'A')).body}, unconfirmed},
      {"id holding a tab", {200, profile_of("AB\t1234").body}, unconfirmed},
      {"id holding U+0085", {200, profile_of("AB\xC2\x85").body}, unconfirmed},
      {"empty id", {200, profile_of("").body}, unconfirmed},
      {"id as a number", {200, R"({"status":"success","data":{"user_id":1234}})"}, unconfirmed},
      {"no data", {200, R"({"status":"success"})"}, unconfirmed},
  };
  // Each row rescripts the profile path before its call, so the answer seen is that row's alone.
  for (const Row& row : rows) {
    broker_.script("GET", test::kProfilePath, row.answer);
    const Result<std::string> got = on_shell(verify_kite_profile("key-1", "tok-1"));
    test::expect_text_result(got, row.expected, row.name);
  }
  // With the broker down, the error names the reach failure and must not echo the access token.
  broker_.set_down(true);
  const Result<std::string> unreachable = on_shell(verify_kite_profile("key-1", "tok-1"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach Kite: ")) << unreachable.error();
  EXPECT_EQ(unreachable.error().find("tok-1"), std::string::npos) << unreachable.error();
}

// ---- the save ----

class KiteSave : public test::KiteWorld {
 protected:
  // Every save in this fixture finds a profile confirming AB1234 unless a row rescripts it.
  void SetUp() override {
    KiteWorld::SetUp();
    broker_.script("GET", test::kProfilePath, profile_of("AB1234"));
  }

  // The request carries key-1, no API secret, the token, the login id, the expected id and a fresh
  // uncancelled flag. It also holds snapshots of the account and cleanup generations; if either
  // moves before the commit, the save is refused.
  KiteSaveRequest request(std::string user_id = "AB1234", std::optional<std::string> expected = "AB1234",
                          std::string token = "tok-new") {
    return KiteSaveRequest{"key-1",
                           std::nullopt,
                           std::move(token),
                           std::move(user_id),
                           std::move(expected),
                           std::make_shared<std::atomic<bool>>(false),
                           app_state(app_).session->account_generation.load(),
                           auth::zerodha_cleanup_generation()};
  }
  // Runs the save through on_shell and hands back its result.
  Result<KiteSessionSaved> save(KiteSaveRequest r) { return on_shell(save_kite_session(app_, std::move(r))); }
  // Any set on the vault's own service (the transaction journal included).
  bool vault_written() const {
    // Only set operations on the vault's own service count; gets, and writes to other services
    // such as the cleanup records, do not.
    const auto calls = backend_->calls();
    return std::any_of(calls.begin(), calls.end(),
                       [](const auto& c) { return c.op == secrets::Op::set && c.service == secrets::kService; });
  }
  // json::parse throws on malformed text, which fails the test rather than skipping the document.
  static std::vector<json> parsed(const std::vector<std::string>& docs) {
    std::vector<json> out;
    for (const auto& doc : docs) out.push_back(json::parse(doc));
    return out;
  }
  // The portfolio values a credential payload hands over.
  static json portfolio_values(const json& payload) {
    // A payload without a portfolio scope, such as the drop document, yields an empty object, so
    // value(..., "") reads "".
    if (payload.contains("set")) {
      for (const auto& scope : payload["set"]) {
        if (scope["scope"] == "portfolio") return scope["values"];
      }
    }
    return json::object();
  }
};

// Every refusal before the commit revokes the new token once and leaves the vault unwritten. It
// also leaves no cleanup record, and it audits nothing except a pin mismatch.
TEST_F(KiteSave, RefusedBeforeTheCommit) {
  // vault is the starting vault; arrange alters the request or a fake before the save; answer is
  // the exact error text.
  struct Row {
    const char* name;
    test::VaultApp::Vault vault;
    std::function<void(KiteSaveRequest&)> arrange;
    std::string answer;
    std::vector<std::string> audit;
  };
  const auto no_change = [](KiteSaveRequest&) {};
  // The last row holds a token with no key, and that is refused even though the pin and the
  // profile both match.
  const std::vector<Row> rows = {
      {"gate refuses", {}, [&](KiteSaveRequest&) { fakes_.account->gate = "Sign in before using the research core."; },
       "Sign in before using the research core.", {}},
      {"attempt cancelled", {}, [](KiteSaveRequest& r) { r.attempt->store(true); },
       std::string(kKiteAccountChanged), {}},
      {"account generation changed", {},
       [&](KiteSaveRequest&) { app_state(app_).session->account_generation.fetch_add(1); },
       std::string(kKiteAccountChanged), {}},
      {"cleanup generation changed", {}, [](KiteSaveRequest&) { auth::advance_zerodha_cleanup_generation(); },
       std::string(kKiteAccountChanged), {}},
      {"pin unreadable", {},
       [&](KiteSaveRequest&) {
         // Only the read of kPin fails, with no storage access; the answer names the store.
         backend_->inject({secrets::Op::get, kPin, std::nullopt, secrets::StoreError::no_storage_access("locked")});
       },
       kite_pin_unreadable_text("Secret Service"), {}},
      {"no pin and no expected id", {}, [](KiteSaveRequest& r) { r.expected_user_id.reset(); },
       std::string(kExpectedZerodhaIdRequired), {}},
      {"login CD5678 against pin AB1234", {{kPin, "AB1234"}},
       [](KiteSaveRequest& r) { r.user_id = "CD5678"; },
       kite_pin_mismatch_text("CD5678", "AB1234"), {"kite_pin_mismatch|"}},
      {"login CD5678 expecting AB1234", {}, [](KiteSaveRequest& r) { r.user_id = "CD5678"; },
       kite_pin_mismatch_text("CD5678", "AB1234"), {"kite_pin_mismatch|"}},
      {"profile names another account", {{kPin, "AB1234"}},
       [&](KiteSaveRequest&) { broker_.script("GET", test::kProfilePath, profile_of("EF9012")); },
       std::string(kKiteDifferentAccount), {}},
      {"profile refused", {{kPin, "AB1234"}},
       [&](KiteSaveRequest&) { broker_.script("GET", test::kProfilePath, BrokerAnswer{401, "{}"}); },
       std::string(kKiteSessionRejected), {}},
      {"stored token without a key", {{kPin, "AB1234"}, {kToken, "tok-old"}}, no_change,
       std::string(auth::kHeldTokenWithoutKey), {}},
  };
  // Each row resets the vault, the account gate and the profile script, so no row's arrangement
  // leaks into the next.
  for (const Row& row : rows) {
    reset(row.vault);
    fakes_.account->gate.reset();
    broker_.script("GET", test::kProfilePath, profile_of("AB1234"));
    const std::size_t logouts_before = logouts().size();
    KiteSaveRequest r = request();
    row.arrange(r);
    const Result<KiteSessionSaved> saved = save(std::move(r));
    ASSERT_FALSE(saved) << row.name;
    EXPECT_EQ(saved.error(), row.answer) << row.name;
    // Each refusal adds exactly one logout.
    EXPECT_EQ(logouts().size(), logouts_before + 1) << row.name << ": the token is revoked";
    EXPECT_EQ(kite_vault(), row.vault) << row.name;
    EXPECT_FALSE(vault_written()) << row.name;
    EXPECT_TRUE(broker_records().empty()) << row.name;
    EXPECT_EQ(audit(), row.audit) << row.name;
  }
  fakes_.account->gate.reset();
  // The revoked token is the newly issued one, not anything held in the vault.
  EXPECT_TRUE(logouts().back().find("access_token=tok-new") != std::string::npos) << logouts().back();
}

// While a refusal of the data or logs folder stands, the Kite transaction
// answers it as itself before taking the credential-store lock, and writes
// nothing.
TEST_F(KiteSave, AStandingFolderRefusalIsAnsweredByTheKeysSave) {
  // A recorded refusal of the data or logs folder; the logs folders are forgotten before and after
  // so that no other test inherits this state.
  constexpr const char* kRefused = "/d/Tarnagent is not a folder of this user alone: /d is writable by others";
  reset({});
  logs::testing::forget_logs_dirs();
  logs::record_folder_refusal(kRefused);
  // The app-keys save hands the standing refusal back verbatim as its own error.
  const Status stored = store_kite_app_keys(std::make_shared<std::atomic<bool>>(false), "key", "secret");
  logs::testing::forget_logs_dirs();
  // Success is turned into "(stored)" so that a failure message shows what happened instead.
  EXPECT_EQ(stored ? "(stored)" : stored.error(), kRefused);
  EXPECT_FALSE(vault_written());
  // Not even a read reached the backend.
  EXPECT_TRUE(backend_->calls().empty()) << "the vault was reached";
}

TEST_F(KiteSave, PinIsWrittenOnceAndAStoredPinWins) {
  // An empty vault with expected AB1234 matching the login gives new_pin, so the first save writes
  // the pin.
  reset();
  const Result<KiteSessionSaved> first = save(request());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(kite_vault()[kPin], "AB1234");
  EXPECT_EQ(writes_of(kPin), 1u);
  // With the pin now held, a later save with a new token finds a match and leaves the pin alone.
  const Result<KiteSessionSaved> second = save(request("AB1234", "AB1234", "tok-2"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(writes_of(kPin), 1u) << "a later save does not write the pin";

  // A stored pin with blanks still matches AB1234, and ZZ9999 is ignored because a pin is present;
  // the stored text keeps its blanks.
  reset({{kPin, " AB1234 "}});
  const Result<KiteSessionSaved> blank = save(request("AB1234", "ZZ9999"));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(kite_vault()[kPin], " AB1234 ") << "the pin is not rewritten";
  EXPECT_EQ(writes_of(kPin), 0u);
  EXPECT_EQ(audit(), std::vector<std::string>{"kite_login|"});
}

TEST_F(KiteSave, WritesOnlyTheKiteNamesOfTheSession) {
  struct Row {
    const char* name;
    test::VaultApp::Vault before;
    std::optional<std::string> secret;
    std::int64_t clock;
    test::VaultApp::Vault after;
    std::string expires;
  };
  // The rows check three cases. An unrelated portfolio entry survives. A missing secret keeps the
  // stored one. A clock before 1970 writes empty issued text but still shows the epoch's expiry.
  const std::vector<Row> rows = {
      {"first save with a secret",
       {{"portfolio/OTHER", "x"}},
       "sec-1",
       test::kWednesdayEvening,
       {{"portfolio/OTHER", "x"}, {kKey, "key-1"}, {kToken, "tok-new"}, {kIssued, "1797431400"}, {kPin, "AB1234"},
        {kSecret, "sec-1"}},
       "Thu 06:00 IST"},
      {"no secret keeps the stored one",
       {{kPin, "AB1234"}, {kSecret, "sec-old"}, {kKey, "key-1"}, {kToken, "tok-new"}, {kIssued, "1"}},
       std::nullopt,
       test::kWednesdayEvening,
       {{kPin, "AB1234"}, {kSecret, "sec-old"}, {kKey, "key-1"}, {kToken, "tok-new"}, {kIssued, "1797431400"}},
       "Thu 06:00 IST"},
      {"a clock before 1970",
       {},
       std::nullopt,
       -5,
       {{kKey, "key-1"}, {kToken, "tok-new"}, {kIssued, ""}, {kPin, "AB1234"}},
       "Thu 06:00 IST"},
  };
  for (const Row& row : rows) {
    reset(row.before);
    // clock_ is the fixture clock the save reads for the issued-at text and the expiry.
    clock_ = row.clock;
    KiteSaveRequest r = request();
    r.api_secret = row.secret;
    const Result<KiteSessionSaved> saved = save(std::move(r));
    ASSERT_TRUE(saved) << row.name << ": " << saved.error();
    EXPECT_EQ(kite_vault(), row.after) << row.name;
    EXPECT_EQ(saved->user_id, "AB1234") << row.name;
    EXPECT_EQ(saved->expires_display, row.expires) << row.name;
    // With no running core, the sync reports ok false with kSyncNeedsCore and nothing is pushed.
    EXPECT_EQ(saved->sync, (json{{"ok", false}, {"detail", kSyncNeedsCore}})) << row.name;
    EXPECT_TRUE(fakes_.core->pushed().empty()) << row.name << ": no core, no push";
    // The first and third rows held no token, and the second held tok-new itself, so no cleanup
    // record is written.
    EXPECT_TRUE(broker_records().empty()) << row.name << ": the same token replaces nothing";
    EXPECT_EQ(audit(), std::vector<std::string>{"kite_login|"}) << row.name;
  }
  EXPECT_TRUE(logouts().empty());
  // nlohmann::json objects keep their keys sorted, so "detail" comes before "ok" in the written
  // sync.
  const KiteSessionSaved answer{"AB1234", "Thu 06:00 IST", json{{"ok", true}, {"detail", "x"}}};
  EXPECT_EQ(write_kite_session_saved(answer),
            R"({"user_id":"AB1234","expires_display":"Thu 06:00 IST","sync":{"detail":"x","ok":true}})");
}

TEST_F(KiteSave, ReplacedTokenIsKeptForCleanupBeforeTheCommit) {
  // The record name is derived from the replaced key and token pair.
  const std::string old_record = auth::cleanup_record_name(auth::ZerodhaToken{"key-old", "tok-old"});
  reset({{kPin, "AB1234"}, {kKey, "key-old"}, {kToken, "tok-old"}});
  const Result<KiteSessionSaved> saved = save(request());
  ASSERT_TRUE(saved) << saved.error();
  const auto records = broker_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, old_record);
  EXPECT_EQ(records.begin()->second, auth::cleanup_record(auth::ZerodhaToken{"key-old", "tok-old"}));
  // Comparing positions in the backend call log shows the cleanup record was written before the
  // token set.
  const auto calls = backend_->calls();
  const auto record_write =
      std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.user == old_record; });
  const auto token_write = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
    return c.op == secrets::Op::set && c.user == kToken;
  });
  ASSERT_NE(record_write, calls.end());
  ASSERT_NE(token_write, calls.end());
  EXPECT_LT(record_write - calls.begin(), token_write - calls.begin()) << "the record is written before the commit";
  EXPECT_EQ(kite_vault()[kToken], "tok-new");

  // When the stored token equals the new one, nothing is replaced and no record is kept.
  reset({{kPin, "AB1234"}, {kKey, "key-1"}, {kToken, "tok-new"}});
  const Result<KiteSessionSaved> again = save(request());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(broker_records().empty()) << "the same token saved again";
}

TEST_F(KiteSave, WithACoreThePayloadIsPushedAndHoldingsSynced) {
  core_running();
  // The sync reply body becomes saved->sync as it stands.
  fakes_.core->script("portfolio.syncBroker", core::CoreReply{200, R"({"ok":true,"synced":3})"});
  reset({{kPin, "AB1234"}});
  const Result<KiteSessionSaved> saved = save(request());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->sync, (json{{"ok", true}, {"synced", 3}}));
  const auto pushed = parsed(fakes_.core->pushed());
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(portfolio_values(pushed[0]).value("PORTFOLIO_KITE_ACCESS_TOKEN", ""), "tok-new");
  // The save pushes one credential payload, then makes one syncBroker call for the kite venue.
  const auto calls = fakes_.core->operation_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (test::FakeCoreLink::OperationCall{"portfolio.syncBroker", std::nullopt,
                                                          json{{"venue", "kite"}}.dump(), false}));
  EXPECT_EQ(audit(), std::vector<std::string>{"kite_login|"});

  // The second save's sync fails with 503; the save still succeeds and reports kSyncFailed.
  fakes_.core->script("portfolio.syncBroker",
                      test::FakeCoreLink::OperationAnswer(
                          Failure{core::CoreCallError{"busy", "The core is busy.", 503}}));
  const Result<KiteSessionSaved> unsynced = save(request());
  ASSERT_TRUE(unsynced) << unsynced.error();
  EXPECT_EQ(unsynced->sync, (json{{"ok", false}, {"detail", kSyncFailed}}));
  EXPECT_EQ(kite_vault()[kToken], "tok-new") << "a failed sync keeps the save";
}

TEST_F(KiteSave, CancelAfterTheCommitRollsBackAndRealignsTheCore) {
  core_running();
  const test::VaultApp::Vault before = {{kPin, "AB1234"}, {kKey, "key-1"}, {kToken, "tok-old"}, {kIssued, "7"}};
  reset(before);
  // Logout answers 500, so Kite never confirms the new token's revocation during the rollback.
  broker_.script("DELETE", test::kLogoutPath, BrokerAnswer{500, "{}"});
  // Pushes block until release. Waiting for the first to arrive pins the cancel to after the
  // commit and during the hand-off to the core.
  const auto hold = fakes_.core->hold_pushes();
  KiteSaveRequest r = request();
  const auth::CancelFlag flag = r.attempt;
  // as_optional wraps the task's result so it can travel through the future; running.get() blocks
  // until the save ends.
  auto task = test::as_optional(save_kite_session(app_, std::move(r)));
  auto running = asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future);
  ASSERT_TRUE(hold->wait_arrived(1));
  EXPECT_EQ(kite_vault()[kToken], "tok-new") << "the commit came before the hand-off";
  flag->store(true);
  hold->release();
  const Result<KiteSessionSaved> saved = std::move(*running.get());
  ASSERT_FALSE(saved);
  // The error joins the cancel text and the note that a token was stored for cleanup.
  EXPECT_EQ(saved.error(), std::string(auth::kAttemptCancelled) + " " + std::string(auth::kTokenStoredForCleanup));

  // The rollback restores the vault exactly, kIssued "7" included.
  EXPECT_EQ(kite_vault(), before);
  const auto pushed = parsed(fakes_.core->pushed());
  // Three pushes are expected in order: the new payload, the token drop, then a payload rebuilt
  // from the restored vault.
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(portfolio_values(pushed[0]).value("PORTFOLIO_KITE_ACCESS_TOKEN", ""), "tok-new");
  EXPECT_EQ(pushed[1], auth::kite_token_drop_document());
  EXPECT_EQ(portfolio_values(pushed[2]).value("PORTFOLIO_KITE_ACCESS_TOKEN", ""), "tok-old")
      << "rebuilt from the vault";
  const auto calls = fakes_.core->calls();
  // Once the core has been brought back in line with the vault, it is not stopped.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop 20000"), 0) << "a core brought in line keeps running";
  // Kite did not confirm: the new token is kept for cleanup (besides the
  // replaced one's record).
  EXPECT_EQ(broker_records().count(auth::cleanup_record_name(auth::ZerodhaToken{"key-1", "tok-new"})), 1u);
  // The record written for the replaced token before the commit is still there.
  EXPECT_EQ(broker_records().count(auth::cleanup_record_name(auth::ZerodhaToken{"key-1", "tok-old"})), 1u);
  // A rolled-back save audits no kite_login.
  EXPECT_TRUE(audit().empty());
}

TEST_F(KiteSave, CoreRejectingThePayloadAndTheDropIsStopped) {
  struct Row {
    const char* name;
    Status stop;
    std::string answer;
    bool channel_reset;
  };
  // Text of the stop failure that is appended in the second row.
  const std::string stop_text = "core did not stop within 20000 ms (state: ready)";
  const std::vector<Row> rows = {
      {"stop succeeds", Ok{}, kPushRejected, true},
      {"stop fails", fail(stop_text), kPushRejected + " Core cleanup also needs retry: " + stop_text, false},
  };
  for (const Row& row : rows) {
    // A fresh fake core for each row, so its pushes and calls start empty.
    fakes_.core = std::make_shared<test::FakeCoreLink>();
    app_services(app_).core = fakes_.core;
    core_running();
    reset({{kPin, "AB1234"}});
    // Every push fails, the drop document included, so the save falls back to cancelling and
    // stopping the core.
    fakes_.core->push_answer = fail(kPushRejected);
    fakes_.core->stop_answer = row.stop;
    // The session is marked hydrated so the test can see the failure clear it.
    app_state(app_).session->hydrated.store(true);
    const Result<KiteSessionSaved> saved = save(request());
    ASSERT_FALSE(saved) << row.name;
    EXPECT_EQ(saved.error(), row.answer) << row.name;
    EXPECT_FALSE(hydrated()) << row.name;
    // Only the pin written before the commit... rather, only the pin from the starting vault
    // remains; the session's writes are rolled back.
    EXPECT_EQ(kite_vault(), (std::map<std::string, std::string>{{kPin, "AB1234"}})) << row.name;
    const auto pushed = parsed(fakes_.core->pushed());
    ASSERT_EQ(pushed.size(), 2u) << row.name;
    EXPECT_EQ(pushed[1], auth::kite_token_drop_document()) << row.name;
    // The channel is reset only after a stop that succeeded; a failed stop appends the retry note
    // to the error instead.
    std::vector<std::string> expected_calls = {"push", "push", "cancel all", "stop 20000"};
    if (row.channel_reset) expected_calls.push_back("reset channel");
    EXPECT_EQ(fakes_.core->calls(), expected_calls) << row.name;
  }
}

TEST_F(KiteSave, FailedRollbackIsNamed) {
  core_running();
  reset({{kPin, "AB1234"}});
  fakes_.core->push_answer = fail(kPushRejected);
  // The commit writes the journal first; the rollback's own journal write fails.
  backend_->inject({secrets::Op::set, std::string(secrets::kTransactionJournalKey), 2,
                    secrets::StoreError::platform_failure("disk full")});
  // The push is rejected, so the save rolls back, and the rollback's failure is what gets named.
  const Result<KiteSessionSaved> saved = save(request());
  ASSERT_FALSE(saved);
  // The text between prefix and suffix carries the store error and is not pinned down here.
  const std::string prefix = kPushRejected + ". Kite login could not be rolled back (";
  const std::string suffix = "); unlock credential recovery before reconnecting.";
  EXPECT_TRUE(saved.error().starts_with(prefix)) << saved.error();
  EXPECT_NE(saved.error().find(suffix), std::string::npos) << saved.error();
  // The new token is still revoked once, even though the rollback failed.
  EXPECT_EQ(logouts().size(), 1u);
}

}  // namespace
}  // namespace tarn::app
