// broker_credential_status, kite_status and kite_disconnect through the
// program's dispatcher, over the credentials-file vault in a temporary data
// folder (its "logs" folder recorded, so the retirement marker lives there),
// the fake core link, the broker fake as Kite and a clock set by each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/zerodha_fixture.hpp"
#include "commands/brokers/broker_status.hpp"
#include "commands/kite/kite_session.hpp"
#include "secrets/store_lock.hpp"
#include "shell/detail/core.hpp"
#include "shell/invocation.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;
using test::err_answer;
using test::ok_answer;

// Two session record names of 32 hex characters each, the first in mixed case; the count table
// treats names of exactly this shape as connections.
const std::string kConnA = "0123456789abcdef0123456789ABCDEF";
const std::string kConnB = "fedcba9876543210fedcba9876543210";
// Wednesday 2026-12-16 14:30 UTC (20:00 IST); that day's boundary is 00:30 UTC.
constexpr std::int64_t kWednesdayAfternoonUtc = 1'797'431'400;
// The boundary lies 50,400 seconds (14 hours) before the afternoon clock, and the tables add or
// subtract 86,400 to move it by one day.
constexpr std::int64_t kWednesdayBoundary = 1'797'381'000;

using Names = std::map<std::string_view, std::string>;

// Builds the whole ok payload of broker_credential_status, so each row compares the full JSON
// answer rather than single fields.
json counts(int cleanup_records, int connections) {
  return json{{"cleanup_records", cleanup_records}, {"connections", connections}};
}

// Builds the expected kite_status payload. expires_display comes from kite_expiry_display at the
// same clock value, so rows check that the command shows that function's output for the moment it
// runs, not a fixed string.
json status(bool cleanup_pending, bool connected, std::int64_t now, bool fresh, bool pinned) {
  return json{{"cleanup_pending", cleanup_pending},
              {"connected", connected},
              {"expires_display", kite_expiry_display(now)},
              {"fresh", fresh},
              {"pinned", pinned}};
}

// Fixture on the Zerodha app base; each test sets clock_, and the app's unix_clock reads it
// atomically, so a command running on another thread sees the value stored before the call.
class BrokerStatus : public test::ZerodhaApp {
 protected:
  void SetUp() override {
    ZerodhaApp::SetUp();
    // Replacing the clock after the base SetUp makes every later command in the test read clock_
    // instead of wall time.
    app_services(app_).unix_clock = [this] { return clock_.load(); };
  }
  void TearDown() override {
    // The hook is cleared before the base tears down, so a hook that captured test locals by
    // reference is never run after those locals are gone.
    testing::set_before_kite_reads({});
    ZerodhaApp::TearDown();
  }

  // An empty vault and no retirement marker.
  void clear() {
    // Removing a missing path only returns false, so clear works whether or not the previous row
    // created the file or the marker.
    std::filesystem::remove(file);
    std::filesystem::remove(marker());
  }
  // Each fill starts from clear(), so names and records never carry over between rows; each
  // record's secret is derived from its user name.
  void fill(const Names& names, const std::vector<std::string>& records) {
    clear();
    for (const auto& [name, value] : names) put_name(name, value);
    for (const auto& user : records) put_record(user, "secret of " + user);
  }

  // Starts at the Wednesday afternoon constant; a row that assigns it changes what every following
  // command in that test sees.
  std::atomic<std::int64_t> clock_{kWednesdayAfternoonUtc};
};

TEST_F(BrokerStatus, CountTable) {
  struct Row {
    const char* name;
    Names names;
    std::vector<std::string> records;
    json answer;
  };
  // The full cleanup prefix; rows use it bare, with a suffix, and cut to 18 characters, and only
  // the full prefix makes a cleanup record.
  const std::string pending = std::string(auth::kCleanupRecordPrefix);
  // In these rows the stored Kite names together count as one connection when at least one holds a
  // non-empty value; each record named by exactly 32 hex characters adds one more connection, and
  // a record whose name starts with the full cleanup prefix counts as a cleanup record instead.
  const std::vector<Row> rows = {
      {"nothing stored", {}, {}, counts(0, 0)},
      {"the Kite token only", {{auth::kKiteAccessToken, "t"}}, {}, counts(0, 1)},
      {"key, token and secret", {{auth::kKiteApiKey, "k"}, {auth::kKiteAccessToken, "t"}, {auth::kKiteApiSecret, "s"}},
       {}, counts(0, 1)},
      {"two session entries and the key", {{auth::kKiteApiKey, "k"}}, {kConnA, kConnB}, counts(0, 3)},
      {"31 hex characters", {}, {kConnA.substr(1)}, counts(0, 0)},
      {"33 hex characters", {}, {kConnA + "0"}, counts(0, 0)},
      {"32 characters, one not hex", {}, {"g" + kConnA.substr(1)}, counts(0, 0)},
      {"a bare prefix is a cleanup record", {}, {pending}, counts(1, 0)},
      {"a cleanup record and a session", {}, {pending + "ab", kConnA}, counts(1, 1)},
      {"the prefix's first 18 characters", {}, {pending.substr(0, 18)}, counts(0, 0)},
      {"an empty secret alone", {{auth::kKiteApiSecret, ""}}, {}, counts(0, 0)},
      {"empty key and token, a secret", {{auth::kKiteApiKey, ""}, {auth::kKiteAccessToken, ""},
                                         {auth::kKiteApiSecret, "s"}}, {}, counts(0, 1)},
  };
  // Each row refills the vault and calls the command through the dispatcher; the row name in the
  // failure message tells which case broke.
  for (const Row& row : rows) {
    fill(row.names, row.records);
    EXPECT_EQ(call("broker_credential_status"), ok_answer(row.answer)) << row.name;
  }
}

TEST_F(BrokerStatus, StatusReadsWriteNothing) {
  // Token, issue time "1", one session record and a bare cleanup prefix: counts(1, 2) are one
  // connection for the Kite names and one for kConnA.
  fill({{auth::kKiteAccessToken, "t"}, {auth::kKiteIssuedAt, "1"}}, {kConnA, std::string(auth::kCleanupRecordPrefix)});
  // Every write seals the file again under a new nonce, so equal bytes mean
  // no write.
  const std::string before = tarn::testing::read_text(file);
  // An empty or missing file would make the byte comparison pass trivially, so the file must hold
  // content before the reads.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(call("broker_credential_status"), ok_answer(counts(1, 2)));
  // Issue time 1 lies far before the last boundary, so the token is connected but not fresh.
  EXPECT_EQ(call("kite_status"), ok_answer(status(false, true, kWednesdayAfternoonUtc, false, false)));
  EXPECT_EQ(tarn::testing::read_text(file), before);
}

TEST_F(BrokerStatus, AccountChangeDuringTheInventory) {
  fill({{auth::kKiteAccessToken, "t"}}, {kConnA});
  // The inventory is held between its record listing and its Kite reads
  // while the account changes. (The credential-store lock cannot stall it
  // here: its holder also holds the credentials file, which the listing
  // reads.)
  std::promise<void> reached;
  // reached tells the test the command is paused inside the hook; changed releases the hook after
  // the generation is bumped.
  std::promise<void> changed;
  std::shared_future<void> go = changed.get_future().share();
  // once lets only the first hook call block, so later Kite reads, including those of the
  // follow-up call, pass straight through.
  std::atomic<bool> once{false};
  testing::set_before_kite_reads([&reached, go, &once] {
    if (once.exchange(true)) return;
    reached.set_value();
    // The 60-second bound keeps the command thread from waiting forever if the test stops before
    // setting changed.
    go.wait_for(std::chrono::seconds(60));
  });
  const std::shared_ptr<test::WaitedReply> reply = start("broker_credential_status");
  // The generation is bumped only once the command sits in the hook, so the change falls between
  // its record listing and its Kite reads.
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The account generation is the only thing changed, and the command must notice it and answer
  // with kInventoryAccountChanged instead of counts.
  app_state(app_).session->account_generation.fetch_add(1);
  changed.set_value();
  EXPECT_EQ(reply->wait(std::chrono::seconds(30)), err_answer(kInventoryAccountChanged));

  testing::set_before_kite_reads({});
  // counts(0, 2) are the Kite token and kConnA, the same vault the interrupted call saw.
  EXPECT_EQ(call("broker_credential_status"), ok_answer(counts(0, 2))) << "with no change the counts come";
}

TEST_F(BrokerStatus, InventoryFailuresComeBeforeTheAccountCheck) {
  fill({{auth::kKiteAccessToken, "t"}}, {kConnA});
  // The work itself breaks down: only the fixed sentence leaves it.
  testing::set_before_kite_reads([] { throw std::runtime_error("secret-bearing detail"); });
  EXPECT_EQ(call("broker_credential_status"), err_answer(kBrokerCredentialsUnreadable));

  // A Kite read fails while the account changes: the read's own text.
  testing::set_before_kite_reads([this] {
    tarn::testing::write_text(file, "{ damaged");
    app_state(app_).session->account_generation.fetch_add(1);
  });
  const std::string answer = call("broker_credential_status");
  testing::set_before_kite_reads({});
  // A direct read of the damaged file after the hook is cleared yields the exact error text the
  // command should have returned.
  const auto read = read_kite_name(auth::kKiteApiKey);
  ASSERT_FALSE(read.ok()) << "the damaged file cannot be read";
  EXPECT_EQ(answer, err_answer(read.error()));
}

TEST_F(BrokerStatus, ListingFailureAndGateRefusal) {
  fill({}, {kConnA});
  // Unparseable text in place of the sealed file makes the listing step itself fail, before any
  // Kite read.
  tarn::testing::write_text(file, "{ this is not a credentials file");
  const auto listed = secrets::list_stored_credentials(auth::kBrokerVaultService);
  ASSERT_FALSE(listed) << "a damaged file cannot be listed";
  // A listing failure is passed through with its own error text.
  EXPECT_EQ(call("broker_credential_status"), err_answer(listed.error()));

  fill({{auth::kKiteAccessToken, "t"}}, {kConnA});
  bool read = false;
  testing::set_before_kite_reads([&] { read = true; });
  // Setting the fake account's gate makes the core refuse; both commands must return the gate
  // sentence unchanged.
  fakes_.account->gate = "Sign in before using the research core.";
  EXPECT_EQ(call("broker_credential_status"), err_answer("Sign in before using the research core."));
  EXPECT_EQ(call("kite_status"), err_answer("Sign in before using the research core."));
  // The hook runs only before Kite reads, so read staying false shows that the refusal stopped
  // both commands before any Kite name was read.
  EXPECT_FALSE(read) << "nothing is read after a refusal";
}

TEST_F(BrokerStatus, KiteStatusTable) {
  struct Row {
    const char* name;
    Names names;
    bool marker;
    std::int64_t now;
    json answer;
  };
  const std::int64_t now = kWednesdayAfternoonUtc;
  const std::string at_boundary = std::to_string(kWednesdayBoundary);
  const std::string before_boundary = std::to_string(kWednesdayBoundary - 1);
  // Thursday 2026-12-17 00:29:59 and 00:30:00 UTC.
  const std::int64_t thursday_early = kWednesdayBoundary + 86'400 - 1;
  const std::int64_t thursday_boundary = kWednesdayBoundary + 86'400;
  // In these rows connected needs a non-empty token and no marker, fresh needs a parseable issue
  // time at or after the last boundary before now and no marker, and pinned needs only the pin
  // name to be stored, even empty. A clock before 1970 acts as the epoch: the last boundary is
  // then -86,400 + 1,800 = -84,600, so -84,600 is fresh and -84,601 is not.
  const std::vector<Row> rows = {
      {"no Kite names", {}, false, now, status(false, false, now, false, false)},
      {"an empty stored token", {{auth::kKiteAccessToken, ""}}, false, now, status(false, false, now, false, false)},
      {"token and issue time at the boundary", {{auth::kKiteAccessToken, "t"}, {auth::kKiteIssuedAt, at_boundary}},
       false, now, status(false, true, now, true, false)},
      {"issued one second before the boundary",
       {{auth::kKiteAccessToken, "t"}, {auth::kKiteIssuedAt, before_boundary}}, false, now,
       status(false, true, now, false, false)},
      {"00:29:59 UTC: the previous day's boundary", {{auth::kKiteIssuedAt, at_boundary}}, false, thursday_early,
       status(false, false, thursday_early, true, false)},
      {"00:30:00 UTC: that moment is the boundary", {{auth::kKiteIssuedAt, at_boundary}}, false, thursday_boundary,
       status(false, false, thursday_boundary, false, false)},
      {"00:30:00 UTC, issued then", {{auth::kKiteIssuedAt, std::to_string(thursday_boundary)}}, false,
       thursday_boundary, status(false, false, thursday_boundary, true, false)},
      {"empty issue time", {{auth::kKiteIssuedAt, ""}}, false, now, status(false, false, now, false, false)},
      {"issue time abc", {{auth::kKiteIssuedAt, "abc"}}, false, now, status(false, false, now, false, false)},
      {"issue time beyond 64 bits", {{auth::kKiteIssuedAt, "9223372036854775808"}}, false, now,
       status(false, false, now, false, false)},
      {"the largest issue time", {{auth::kKiteIssuedAt, "9223372036854775807"}}, false, now,
       status(false, false, now, true, false)},
      {"a plus sign and digits", {{auth::kKiteIssuedAt, "+" + at_boundary}}, false, now,
       status(false, false, now, true, false)},
      {"an issue time without a token", {{auth::kKiteIssuedAt, at_boundary}}, false, now,
       status(false, false, now, true, false)},
      {"pending with the token stored", {{auth::kKiteAccessToken, "t"}, {auth::kKiteIssuedAt, at_boundary}}, true,
       now, status(true, false, now, false, false)},
      {"an empty stored pin", {{auth::kKitePinnedUserId, ""}}, false, now, status(false, false, now, false, true)},
      // At the epoch the last boundary was the day before's 00:30 UTC.
      {"a clock before 1970", {{auth::kKiteIssuedAt, "-84600"}}, false, -5, status(false, false, 0, true, false)},
      {"a clock before 1970, issued earlier", {{auth::kKiteIssuedAt, "-84601"}}, false, -5,
       status(false, false, 0, false, false)},
  };
  // Each row starts from an empty vault; the marker is written empty, as in these rows its
  // presence alone makes cleanup pending.
  for (const Row& row : rows) {
    fill(row.names, {});
    if (row.marker) tarn::testing::write_text(marker(), "");
    // The clock is set before the call so the command reads this row's moment.
    clock_ = row.now;
    EXPECT_EQ(call("kite_status"), ok_answer(row.answer)) << row.name;
  }
}

TEST_F(BrokerStatus, IssueTimeAndBoundaryEdges) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Issue times parse as one optional sign followed by decimal digits only: spaces, hex and double
  // signs are refused, leading zeros are allowed, and values outside int64 are refused rather than
  // clamped.
  const std::vector<Row> rows = {
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_kite_issued_at(row.text), row.value) << "\"" << row.text << "\"";

  // A moment exactly at a boundary is its own boundary; one second earlier belongs to the previous
  // day's boundary.
  EXPECT_EQ(kite_session_boundary(kWednesdayBoundary), kWednesdayBoundary);
  EXPECT_EQ(kite_session_boundary(kWednesdayBoundary - 1), kWednesdayBoundary - 86'400);
  // 18:29:59 UTC is already the next IST day, whose 06:00 is still ahead.
  EXPECT_EQ(kite_session_boundary(kWednesdayBoundary + 18 * 3600 - 1), kWednesdayBoundary);
  EXPECT_EQ(kite_session_boundary(kWednesdayBoundary + 18 * 3600), kWednesdayBoundary);
  // Any negative time gets the same boundary as 0, which the status table's before-1970 rows rely
  // on.
  EXPECT_EQ(kite_session_boundary(-1), kite_session_boundary(0));
}

TEST_F(BrokerStatus, DisconnectWithTheCoreStoppedAndStarting) {
  const Names session = {{auth::kKiteApiKey, "k"},
                         {auth::kKiteAccessToken, "t"},
                         {auth::kKiteIssuedAt, std::to_string(kWednesdayBoundary)},
                         {auth::kKitePinnedUserId, "AB1234"}};
  const std::int64_t now = kWednesdayAfternoonUtc;

  fill(session, {});
  // With the core starting, disconnect refuses with kRestartCoreForCleanup, yet the following
  // status reports cleanup pending, not connected, not fresh and still pinned.
  core_state("starting");
  EXPECT_EQ(call("kite_disconnect"), err_answer(auth::kRestartCoreForCleanup));
  EXPECT_EQ(call("kite_status"), ok_answer(status(true, false, now, false, true)))
      << "the token is still stored, but the retirement is pending";

  core_state("stopped");
  // With the core stopped, disconnect answers null and status then shows nothing pending,
  // connected, fresh or pinned.
  EXPECT_EQ(call("kite_disconnect"), ok_answer(nullptr));
  EXPECT_EQ(call("kite_status"), ok_answer(status(false, false, now, false, false)));
  // Exactly one logout is recorded across the two disconnect calls.
  EXPECT_EQ(logouts().size(), 1u) << "Kite was asked to end the session";
}

TEST_F(BrokerStatus, DisconnectWaitsForTheAccountOperationLock) {
  fill({{auth::kKiteApiKey, "k"}, {auth::kKiteAccessToken, "t"}}, {});
  core_state("stopped");
  std::shared_ptr<test::WaitedReply> reply;
  {
    // try_lock must succeed, so nothing else holds the account operation lock when the test takes
    // it.
    auto guard = app_state(app_).session->account_operation.try_lock();
    ASSERT_TRUE(guard);
    reply = start("kite_disconnect");
    // An empty string from wait means no answer within 300 ms, so disconnect is blocked on the
    // lock the test holds.
    EXPECT_EQ(reply->wait(std::chrono::milliseconds(300)), "") << "no answer while another operation runs";
    // Status still shows the token connected, so the blocked disconnect has removed nothing yet.
    EXPECT_EQ(call("kite_status"), ok_answer(status(false, true, kWednesdayAfternoonUtc, false, false)))
        << "kite_status takes no lock";
  }
  // Leaving the block releases the guard, and the waiting disconnect then finishes with null.
  EXPECT_EQ(reply->wait(std::chrono::seconds(30)), ok_answer(nullptr));
}

// A full round trip: counts and status before, one disconnect, then both report nothing stored.
TEST_F(BrokerStatus, ThroughTheProgramsDispatcher) {
  fill({{auth::kKiteApiKey, "k"}, {auth::kKiteAccessToken, "t"}}, {});
  core_state("stopped");
  EXPECT_EQ(call("broker_credential_status"), ok_answer(counts(0, 1)));
  const std::string connected = call("kite_status");
  EXPECT_EQ(connected, ok_answer(status(false, true, kWednesdayAfternoonUtc, false, false)));
  EXPECT_EQ(call("kite_disconnect"), ok_answer(nullptr));
  EXPECT_EQ(call("kite_status"), ok_answer(status(false, false, kWednesdayAfternoonUtc, false, false)));
  // counts(0, 0) shows the disconnect removed the API key as well as the token.
  EXPECT_EQ(call("broker_credential_status"), ok_answer(counts(0, 0)));
}

}  // namespace
}  // namespace tarn::app
