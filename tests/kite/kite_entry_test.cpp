// kite_credentials_entry through the program's dispatcher, with a scripted
// native window, the in-memory vault and the broker fake as Kite; and the
// rule that picks the Zerodha account a login must prove.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/kite/kite_credentials_entry.hpp"
#include "commands/kite/kite_session.hpp"
#include "kite_fixture.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using test::BrokerAnswer;
using test::err_answer;
using test::ok_answer;
using test::profile_of;

using namespace test::kite_keys;

using Vault = std::map<std::string, std::string>;

// Every test drives the real command through start(), so each call passes the dispatcher before
// the command body runs; the fixture's ScriptedWindow answers each form at once with whatever
// window_->values holds.
class KiteEntry : public test::KiteWorld {
 protected:
  // Sets what the window will submit, then starts kite_credentials_entry with a fresh request id
  // (101, 102, ...). The expected Zerodha id is sent only when given, so rows without it exercise
  // the command's fallback to the stored pin alone.
  std::string entry(const json& values, std::optional<std::string> expected = std::nullopt) {
    window_->values = values;
    json args{{"requestId", ++request_id_}};
    if (expected) args["expectedUserId"] = *expected;
    return answer_of(std::move(args));
  }
  // TLS requests to the broker fake take seconds under the sanitizers.
  std::string answer_of(json args) {
    return start("kite_credentials_entry", std::move(args))->wait(std::chrono::seconds(60));
  }
  // The answer to a successful store when no core is running: the sync part carries
  // kSyncNeedsCore, and verified tells whether Kite confirmed a pasted token.
  static std::string stored(bool verified) {
    return ok_answer(json{{"ok", true}, {"sync", {{"ok", false}, {"detail", kSyncNeedsCore}}}, {"verified", verified}});
  }

  // Pre-incremented, so the first call sends 101; it stays clear of the fixed ids 7 to 9 that the
  // cancellation test passes directly.
  std::uint64_t request_id_ = 100;
};

// The rows fix the rule: a stored pin beats the expected id ("AB1234" stored with "CD5678"
// expected gives AB1234), a blank pin gives way to the trimmed expected id, 80 characters pass and
// 81 fail, and dots or inner blanks are refused. A malformed stored pin is an error rather than
// being skipped.
TEST_F(KiteEntry, ResolveExpectedZerodhaIdTable) {
  struct Row {
    const char* name;
    Vault vault;
    std::optional<std::string> expected;
    Result<std::string> answer;
  };
  // Every malformed id, whether pinned or passed in, gives this one failure.
  const auto invalid = fail(std::string(kInvalidZerodhaId));
  const std::vector<Row> rows = {
      {"a stored pin wins", {{kPin, "AB1234"}}, "CD5678", std::string("AB1234")},
      {"the pin is trimmed", {{kPin, " AB1234\n"}}, std::nullopt, std::string("AB1234")},
      {"a blank pin gives way", {{kPin, "  "}}, " CD5678 ", std::string("CD5678")},
      {"the expected id is trimmed", {}, "\tAB_12-34 ", std::string("AB_12-34")},
      {"80 characters", {}, std::string(80, 'a'), std::string(80, 'a')},
      {"81 characters", {}, std::string(81, 'a'), invalid},
      {"a dot", {}, "AB.1234", invalid},
      {"an inner blank", {}, "AB 1234", invalid},
      {"a stored pin that is not an id", {{kPin, "AB/1234"}}, "CD5678", invalid},
      {"nothing", {}, std::nullopt, fail(std::string(kEnterExpectedZerodhaId))},
      {"only blanks", {}, "   ", fail(std::string(kEnterExpectedZerodhaId))},
  };
  for (const Row& row : rows) {
    // reset replaces the whole vault with the row's contents, so no row sees an earlier row's pin.
    reset(row.vault);
    const auto expected =
        row.expected ? std::optional<std::string_view>(*row.expected) : std::optional<std::string_view>();
    const Result<std::string> got = resolve_expected_zerodha_id(expected);
    test::expect_text_result(got, row.answer, row.name);
  }
  reset();
  // The next read of the pin key fails as if storage were locked. Even with a valid expected id
  // passed, the result is a failure instead of a fallback.
  backend_->inject({secrets::Op::get, kPin, std::nullopt, secrets::StoreError::no_storage_access("locked")});
  EXPECT_FALSE(resolve_expected_zerodha_id("AB1234")) << "an unreadable pin is no pin";
}

TEST_F(KiteEntry, KeyPathTable) {
  struct Row {
    const char* name;
    Vault before;
    json values;
    std::string answer;
    Vault after;
  };
  // A new api key is refused while a token stored under a different key exists, and the vault is
  // left exactly as before.
  const std::string refuse_change = err_answer(kDisconnectKiteFirst);
  const std::vector<Row> rows = {
      {"empty submission, no stored key", {}, json::object(), err_answer(kEnterKiteApiKey), {}},
      {"empty submission, empty stored key", {{kKey, ""}}, json::object(), err_answer(kEnterKiteApiKey), {{kKey, ""}}},
      {"a key and a secret without a token", {}, {{"api_key", "k1"}, {"api_secret", "s1"}}, stored(false),
       {{kKey, "k1"}, {kSecret, "s1"}}},
      {"a new key under another key's session", {{kKey, "k0"}, {kToken, "t0"}}, {{"api_key", "k1"}}, refuse_change,
       {{kKey, "k0"}, {kToken, "t0"}}},
      {"the same key with a session", {{kKey, "k0"}, {kToken, "t0"}, {kIssued, "5"}, {kPin, "AB1234"}},
       {{"api_key", "k0"}}, stored(false), {{kKey, "k0"}, {kToken, "t0"}, {kIssued, "5"}, {kPin, "AB1234"}}},
      {"a new key without a session", {{kKey, "k0"}}, {{"api_key", "k1"}}, stored(false), {{kKey, "k1"}}},
      {"an empty secret keeps the stored one", {{kKey, "k0"}, {kSecret, "s0"}}, json::object(), stored(false),
       {{kKey, "k0"}, {kSecret, "s0"}}},
      {"a secret alone goes with the stored key", {{kKey, "k0"}, {kSecret, "s0"}}, {{"api_secret", "s1"}},
       stored(false), {{kKey, "k0"}, {kSecret, "s1"}}},
  };
  for (const Row& row : rows) {
    reset(row.before);
    EXPECT_EQ(entry(row.values), row.answer) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
  }
  // Checked once after every row: no submission without an access_token may call the profile or
  // any other Kite endpoint.
  EXPECT_TRUE(broker_.requests().empty()) << "the key path never reaches Kite";
  ASSERT_FALSE(window_->titles().empty());
  EXPECT_EQ(window_->titles().front(), kKiteWindowTitle);
  // The first form shown fixes the window's three fields, in this order.
  const std::vector<broker_forms::Field> fields = {
      {"api_key", "API key", false},
      {"api_secret", "API secret", false},
      {"access_token", "Today's access token (optional)", false},
  };
  EXPECT_EQ(window_->fields().front(), fields);
}

// With a running core scripted to accept portfolio.syncBroker, the sync part becomes ok; pushed()
// stays empty, so storing keys sends the core nothing.
TEST_F(KiteEntry, KeyPathSyncsWithARunningCore) {
  core_running();
  fakes_.core->script("portfolio.syncBroker", core::CoreReply{200, R"({"ok":true})"});
  reset();
  EXPECT_EQ(entry({{"api_key", "k1"}}),
            ok_answer(json{{"ok", true}, {"sync", {{"ok", true}}}, {"verified", false}}));
  EXPECT_TRUE(fakes_.core->pushed().empty()) << "storing app keys hands nothing to the core";
}

// The expected id must resolve before Kite is asked, so those rows make no profile request. A 401
// stops after one request. A verified token costs two requests and saves the key, the token, the
// issued time from the fixture clock and the pin, taken from the trimmed expected id.
TEST_F(KiteEntry, TokenPathTable) {
  struct Row {
    const char* name;
    Vault before;
    BrokerAnswer profile;
    std::optional<std::string> expected;
    std::string answer;
    Vault after;
    std::size_t profile_requests;
  };
  const std::vector<Row> rows = {
      {"Kite rejects the token", {}, {401, "{}"}, "AB1234", err_answer(kKiteSessionRejected), {}, 1},
      {"no pin and no expected id", {}, profile_of("AB1234"), std::nullopt, err_answer(kEnterExpectedZerodhaId), {}, 0},
      {"an expected id with a dot", {}, profile_of("AB1234"), "AB.1234", err_answer(kInvalidZerodhaId), {}, 0},
      {"a verified token is saved",
       {},
       profile_of("AB1234"),
       " AB1234 ",
       stored(true),
       {{kKey, "k1"}, {kToken, "t1"}, {kIssued, "1797431400"}, {kPin, "AB1234"}},
       2},
  };
  for (const Row& row : rows) {
    reset(row.before);
    // Taken as a difference, because broker requests pile up across the rows.
    const std::size_t profiles_before = profile_requests();
    broker_.script("GET", test::kProfilePath, row.profile);
    EXPECT_EQ(entry({{"api_key", "k1"}, {"access_token", "t1"}}, row.expected), row.answer) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
    EXPECT_EQ(profile_requests() - profiles_before, row.profile_requests) << row.name;
  }
  EXPECT_TRUE(logouts().empty()) << "a pasted token that was not saved is not revoked";
  // One audit entry, from the only row that saved a token.
  EXPECT_EQ(audit(), std::vector<std::string>{"kite_login|"});
}

// A dismissed window answers ok with cancelled rather than an error. A pending retirement record
// or a closed account gate refuses before any window opens, and the refusal keeps the pending
// record.
TEST_F(KiteEntry, EndsBeforeTheWindowOrWithIt) {
  reset();
  window_->values = std::nullopt;
  EXPECT_EQ(answer_of(json{{"requestId", 7u}}),
            ok_answer(json{{"ok", false}, {"cancelled", true}}));

  put("app/" + std::string(auth::kZerodhaRetirePendingName), "1");
  const std::size_t windows = window_->titles().size();
  EXPECT_EQ(answer_of(json{{"requestId", 8u}}), err_answer(auth::kZerodhaRetirementIncomplete));
  // The account fake refuses with this sentence, and the command returns it unchanged as its
  // error.
  fakes_.account->gate = "Sign in before using the research core.";
  EXPECT_EQ(answer_of(json{{"requestId", 9u}}),
            err_answer("Sign in before using the research core."));
  fakes_.account->gate.reset();
  EXPECT_EQ(window_->titles().size(), windows) << "no window after a refusal";
  EXPECT_TRUE(vault().count("app/AUTH_ZERODHA_RETIRE_PENDING"));
}

}  // namespace
}  // namespace tarn::app
