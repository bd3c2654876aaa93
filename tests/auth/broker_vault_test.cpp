// The Zerodha cleanup state and the broker vault records: the pending
// retirement over a temporary data folder and the in-memory vault, the
// names and texts of both record kinds, their failures, and a listing of the
// records on the credentials file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/cleanup_marker.hpp"
#include "logs/process_log.hpp"
#include "secrets/credfile_fixture.hpp"
#include "secrets/inventory.hpp"
#include "secrets/memory_vault.hpp"
#include "support/temp_env.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;
using secrets::MemoryBackend;
using secrets::StoreError;

// kService is the normal run's broker service, and records() reads only this service. Saves made
// under the acceptance profile therefore never show up through records().
const std::string kService(kBrokerVaultService);
// The vault key that holds the pending-retirement flag. PendingTable puts a value under it and
// injects its read fault on a get of exactly this key.
const std::string kFlagKey = "app/AUTH_ZERODHA_RETIRE_PENDING";
// The namespace of the acceptance run. ServiceNames expects it appended after ".acceptance." to
// the normal service name.
const std::string kNamespace = "0123456789ABCDEF0123456789abcdef";
// A connection id that open_broker_vault_entry accepts: 32 lower-case hex characters.
// OpeningASessionEntry cuts one character from it or adds one to get its too-short and too-long
// refusals.
const std::string kConnection = "0123456789abcdef0123456789abcdef";
// SHA-256 of "kite-key:kite-token".
const std::string kPairDigest = "716e2b5cc9cdd120097094be2031b7d4fc609a181e9c5032e27d5f00d4780203";
// The key and token pair whose digest is kPairDigest. cleanup_record_name turns it into
// "pending-revocation-" followed by that digest.
const ZerodhaToken kPair{"kite-key", "kite-token"};

// Profile sources handed to secrets::testing::set_run_profile_source. The refused one's sentence
// becomes the error that service lookups and entry openings return, and the normal one is a
// default-constructed profile.
paths::RunProfile accepted_run() {
  return paths::RunProfile::isolated_run(kNamespace, "/tmp/acceptance");
}
paths::RunProfile refused_run() { return paths::RunProfile::refused_run("Acceptance data directory is refused."); }
paths::RunProfile normal_run() { return paths::RunProfile{}; }

// The in-memory vault and a data folder whose "logs" folder is recorded as
// the setup hook records it.
class BrokerState : public secrets::MemoryVault {
 protected:
  // First the vault base is set up. Then the attempt registry and every recorded logs folder are
  // wiped, so nothing from an earlier test leaks in. Only then is data/logs recorded, so
  // logs_parent_dir finds this test's data folder.
  void SetUp() override {
    MemoryVault::SetUp();
    testing::reset_broker_attempt_registry();
    logs::testing::forget_logs_dirs();
    logs::record_logs_dir(data / "logs");
  }
  // Undoes SetUp in reverse: the logs folders and attempts are forgotten before the vault base
  // tears down.
  void TearDown() override {
    logs::testing::forget_logs_dirs();
    testing::reset_broker_attempt_registry();
    MemoryVault::TearDown();
  }

  // The entries of the normal broker service, keyed by user. std::map keeps them in sorted order.
  std::map<std::string, std::string> records() const { return backend_->entries(kService); }

  // The temporary data folder; both the Zerodha cleanup marker and the recorded logs folder sit
  // under it.
  tarn::testing::TempDir data;
};

// ---- the pending retirement ----

TEST_F(BrokerState, PendingTable) {
  // How the marker's name is prepared: nothing there, a regular marker file, or a folder bearing
  // the marker's name.
  enum class Marker { none, file, folder };
  struct Row {
    const char* name;
    Marker marker;
    // The value put under kFlagKey, if any. The empty text still counts as a set flag, as the
    // "empty" row expects pending.
    std::optional<std::string> flag;
    // Whether data/logs is recorded. Without it logs_parent_dir has no folder, so a marker on disk
    // goes unseen: "logs not opened, marker only" expects false, but the flag alone still reports
    // pending.
    bool logs_opened;
    std::optional<StoreError> vault_fault;
    // The expected result of zerodha_retirement_pending. On failure, check_zerodha_retirement must
    // answer the same sentence.
    Result<bool> pending;
    const char* refusal = nullptr;  // the data folder refused at start-up, with this sentence
  };
  constexpr const char* kRefused = "/d/Tarnagent is not a folder of this user alone: /d is writable by others";
  // The platform failure injected for the unreadable-vault rows. vault_text is built by mapping
  // and formatting that failure, so the expected sentence follows the formatter rather than fixed
  // wording.
  const StoreError fault = StoreError::platform_failure("the bus went away");
  const std::string vault_text =
      "vault operation failed: " + secrets::format_vault_error(secrets::map_backend_error(fault));
  // The answer when a folder holds the marker's name. It wins even when the flag is set.
  const std::string not_regular(kMarkerNotRegular);
  const Row rows[] = {
      {"neither marker nor flag", Marker::none, std::nullopt, true, std::nullopt, false},
      {"the marker only", Marker::file, std::nullopt, true, std::nullopt, true},
      {"the flag only", Marker::none, "1", true, std::nullopt, true},
      {"the flag only, empty", Marker::none, "", true, std::nullopt, true},
      {"both", Marker::file, "1", true, std::nullopt, true},
      {"a folder named like the marker", Marker::folder, std::nullopt, true, std::nullopt, fail(not_regular)},
      {"a folder named like the marker, flag set", Marker::folder, "1", true, std::nullopt, fail(not_regular)},
      {"logs not opened, marker only", Marker::file, std::nullopt, false, std::nullopt, false},
      {"logs not opened, flag only", Marker::none, "1", false, std::nullopt, true},
      {"the vault cannot be read", Marker::none, std::nullopt, true, fault, fail(vault_text)},
      {"the vault cannot be read, marker there", Marker::file, std::nullopt, true, fault, fail(vault_text)},
      // A refused data folder was never looked into: the state is not known.
      {"data folder refused", Marker::none, std::nullopt, false, std::nullopt, fail(std::string(kRefused)), kRefused},
      {"data folder refused, flag set", Marker::none, "1", false, std::nullopt, fail(std::string(kRefused)), kRefused},
  };
  // The marker path inside the data folder. Each row first removes whatever the previous row left
  // there, file or folder.
  const std::filesystem::path marker = data / std::string(kZerodhaCleanupMarker);
  for (const Row& row : rows) {
    std::filesystem::remove_all(marker);
    // A fresh backend made the default for each row, so no earlier row's flag or fault survives
    // into this one.
    backend_ = std::make_shared<MemoryBackend>();
    secrets::set_default_backend(backend_);
    if (row.marker == Marker::file) {
      ASSERT_TRUE(write_cleanup_marker(marker)) << row.name;
    }
    if (row.marker == Marker::folder) std::filesystem::create_directories(marker);
    if (row.flag) put(kFlagKey, *row.flag);
    // The fault is limited to the get of kFlagKey. The vault error then wins even when a marker
    // file is present, as the next-to-last vault row expects.
    if (row.vault_fault) backend_->inject({secrets::MemoryBackend::Op::get, kFlagKey, std::nullopt, *row.vault_fault});
    // Recorded folders are forgotten and recorded again per row, so logs_opened alone decides
    // whether logs_parent_dir answers. The refusal rows record only a refusal, leaving no folder.
    logs::testing::forget_logs_dirs();
    if (row.logs_opened) logs::record_logs_dir(data / "logs");
    if (row.refusal) logs::record_folder_refusal(row.refusal);

    // Has a value exactly when data/logs was recorded. The refused rows therefore pass no folder
    // and still expect the refusal sentence back.
    const std::optional<std::filesystem::path> dir = logs_parent_dir();
    EXPECT_EQ(dir.has_value(), row.logs_opened) << row.name;
    // The answer given the explicit folder is compared with check_zerodha_retirement, which takes
    // nothing. The check must fail with the same error, fail with kZerodhaRetirementIncomplete
    // when pending, and pass when not pending.
    const Result<bool> pending = zerodha_retirement_pending(dir);
    const Status check = check_zerodha_retirement();
    ASSERT_EQ(pending.ok(), row.pending.ok()) << row.name;
    if (!row.pending.ok()) {
      EXPECT_EQ(pending.error(), row.pending.error()) << row.name;
      ASSERT_FALSE(check) << row.name;
      EXPECT_EQ(check.error(), row.pending.error()) << row.name << ": the check answers the same sentence";
    } else if (row.pending.value()) {
      EXPECT_TRUE(pending.value()) << row.name;
      ASSERT_FALSE(check) << row.name;
      EXPECT_EQ(check.error(), kZerodhaRetirementIncomplete) << row.name;
    } else {
      EXPECT_FALSE(pending.value()) << row.name;
      EXPECT_TRUE(check) << row.name << ": " << (check ? "" : check.error());
    }
    // The flag is counted under "Tarn Agent": one entry when the row put it, none otherwise. This
    // shows that neither call wrote or removed the flag.
    EXPECT_TRUE(backend_->entries("Tarn Agent").size() == (row.flag ? 1u : 0u)) << row.name << ": only read";
  }
}

// Each call must build its own document. Appending an entry to the first result must not appear in
// the document returned by the next call.
TEST(ZerodhaState, TheDropDocumentIsFreshOnEveryCall) {
  json first = kite_token_drop_document();
  EXPECT_EQ(first.dump(), R"({"drop":{"portfolio":["PORTFOLIO_KITE_ACCESS_TOKEN"]}})");
  first["drop"]["portfolio"].push_back("PORTFOLIO_KITE_API_KEY");
  EXPECT_EQ(kite_token_drop_document().dump(), R"({"drop":{"portfolio":["PORTFOLIO_KITE_ACCESS_TOKEN"]}})")
      << "a caller's append does not reach the next document";
}

TEST(ZerodhaState, NamesAndGeneration) {
  // kite_vault_key puts "portfolio/" in front of the name it is given.
  EXPECT_EQ(kite_vault_key(kKiteAccessToken), "portfolio/PORTFOLIO_KITE_ACCESS_TOKEN");
  EXPECT_EQ(kite_vault_key(kKitePinnedUserId), "portfolio/ZERODHA_KITE_PINNED_USER_ID");

  struct Row {
    const char* id;
    bool zerodha;
  };
  // is_zerodha_broker matches exactly "zerodha" and "zerodhaKite". Case matters, and a trailing
  // space or the empty id is refused.
  const Row rows[] = {{"zerodha", true},  {"zerodhaKite", true}, {"Zerodha", false}, {"zerodhakite", false},
                      {"zerodha ", false}, {"upstox", false},     {"", false}};
  for (const Row& row : rows) EXPECT_EQ(is_zerodha_broker(row.id), row.zerodha) << "\"" << row.id << "\"";

  // Checked relative to the current value, since the generation is process-wide and other tests
  // may already have advanced it. Advancing returns the new value, and that value then persists.
  const std::uint64_t before = zerodha_cleanup_generation();
  EXPECT_EQ(advance_zerodha_cleanup_generation(), before + 1);
  EXPECT_EQ(zerodha_cleanup_generation(), before + 1);
}

TEST(ZerodhaState, UnrevokedTokensKeepOneOfEachPair) {
  // The unrevoked list is one shared object, reached by reference. It is reset before and after
  // the test so no other test sees these pairs.
  testing::reset_unrevoked_zerodha_tokens();
  UnrevokedZerodhaTokens& tokens = unrevoked_zerodha_tokens();
  // append answers whether the pair was added: true for a new pair, false for one equal to a
  // stored pair. A pair differing only in its token counts as new, and copy returns the pairs in
  // the order they were added.
  EXPECT_TRUE(tokens.append(kPair).value());
  EXPECT_FALSE(tokens.append(kPair).value()) << "an equal pair is not added twice";
  EXPECT_TRUE(tokens.append({"kite-key", "other-token"}).value()) << "same key, other token";
  EXPECT_EQ(tokens.copy().value(), (std::vector<ZerodhaToken>{kPair, {"kite-key", "other-token"}}));
  EXPECT_TRUE(tokens.clear());
  EXPECT_TRUE(tokens.copy().value().empty());

  // Once broken, append, copy and clear all answer errors instead of values. The reset at the end
  // makes the list usable again.
  testing::break_unrevoked_zerodha_tokens();
  EXPECT_FALSE(tokens.append(kPair).ok()) << "a broken list";
  EXPECT_FALSE(tokens.copy().ok());
  EXPECT_FALSE(tokens.clear().ok());
  testing::reset_unrevoked_zerodha_tokens();
}

// ---- broker vault records ----

TEST_F(BrokerState, ServiceNames) {
  struct Row {
    const char* name;
    // A function returning the run profile, installed as the profile source before each lookup.
    paths::RunProfile (*outcome)();
    Result<std::string> service;
  };
  const Row rows[] = {
      {"a normal run", normal_run, std::string("Tarn Agent Broker Connections")},
      {"an acceptance run", accepted_run, "Tarn Agent Broker Connections.acceptance." + kNamespace},
      {"a refused acceptance run", refused_run, fail("Acceptance data directory is refused.")},
  };
  // broker_vault_service follows the installed profile. A normal run gets the plain service, an
  // acceptance run gets ".acceptance." plus the namespace, and a refused run gets its refusal
  // sentence.
  for (const Row& row : rows) {
    secrets::testing::set_run_profile_source(row.outcome);
    const auto service = broker_vault_service();
    ASSERT_EQ(service.ok(), row.service.ok()) << row.name;
    EXPECT_EQ(service.ok() ? *service : service.error(), row.service.ok() ? *row.service : row.service.error())
        << row.name;
  }
  // With the acceptance profile left installed, a cleanup record goes to the acceptance service.
  // records(), reading the normal service, stays empty.
  secrets::testing::set_run_profile_source(accepted_run);
  ASSERT_TRUE(save_cleanup_record(kPair));
  EXPECT_EQ(backend_->entries("Tarn Agent Broker Connections.acceptance." + kNamespace).size(), 1u)
      << "an acceptance run writes to its own service";
  EXPECT_TRUE(records().empty());
}

TEST_F(BrokerState, OpeningASessionEntry) {
  struct Row {
    const char* name;
    std::string id;
    paths::RunProfile (*outcome)();
    std::optional<std::string> refusal;
  };
  // An id is valid only as exactly 32 hex characters, in either case. The refused-run rows show
  // the id is checked before the profile: a bad id answers kInvalidConnection even in a refused
  // run, while a good id gets the refusal.
  const Row rows[] = {
      {"32 lower-case hex", kConnection, normal_run, std::nullopt},
      {"32 upper-case hex", "0123456789ABCDEF0123456789ABCDEF", normal_run, std::nullopt},
      {"31 characters", kConnection.substr(1), normal_run, std::string(kInvalidConnection)},
      {"33 characters", kConnection + "0", normal_run, std::string(kInvalidConnection)},
      {"a letter beyond f", "0123456789abcdef0123456789abcdeg", normal_run, std::string(kInvalidConnection)},
      {"empty", "", normal_run, std::string(kInvalidConnection)},
      {"a bad id in a refused run", "0123", refused_run, std::string(kInvalidConnection)},
      {"a good id in a refused run", kConnection, refused_run, "Acceptance data directory is refused."},
  };
  for (const Row& row : rows) {
    secrets::testing::set_run_profile_source(row.outcome);
    const auto entry = open_broker_vault_entry(row.id);
    if (row.refusal) {
      ASSERT_FALSE(entry) << row.name;
      EXPECT_EQ(entry.error(), *row.refusal) << row.name;
    } else {
      ASSERT_TRUE(entry) << row.name << ": " << entry.error();
      // An opened entry addresses the broker service, with the connection id as its user.
      EXPECT_EQ(entry->address().service, kService) << row.name;
      EXPECT_EQ(entry->address().user, row.id) << row.name;
    }
  }
  // The check covers every row above. No opening, accepted or refused, reached the backend.
  EXPECT_TRUE(backend_->calls().empty()) << "opening reads and writes nothing";
}

// While a refusal of the data or logs folder stands, the broker entries
// answer it as the vault's entries do, and nothing is read or written.
TEST_F(BrokerState, AStandingFolderRefusalIsAnsweredByTheBrokerEntries) {
  constexpr const char* kRefused = "/d/Tarnagent is not a folder of this user alone: /d is writable by others";
  // Recorded folders are dropped so that only the refusal stands. They are dropped again right
  // after the two calls, so the refusal does not outlive this test.
  logs::testing::forget_logs_dirs();
  logs::record_folder_refusal(kRefused);
  const auto entry = open_broker_vault_entry(kConnection);
  const Status saved = save_cleanup_record(kPair);
  logs::testing::forget_logs_dirs();
  // Success is mapped to "(opened)" or "(saved)". A result that succeeded can then never equal the
  // refusal sentence.
  EXPECT_EQ(entry ? "(opened)" : entry.error(), kRefused) << "a session entry";
  EXPECT_EQ(saved ? "(saved)" : saved.error(), kRefused) << "a cleanup record";
  EXPECT_TRUE(backend_->calls().empty()) << "the vault was reached";
  EXPECT_TRUE(records().empty());
}

TEST_F(BrokerState, SavingASession) {
  auto entry = open_broker_vault_entry(kConnection);
  ASSERT_TRUE(entry) << entry.error();
  // A session whose expiry is text. The second save passes nullptr, which is stored as null.
  const BrokerSession upstox{"upstox", json{{"api_key", "key"}, {"access_token", "token"}}, "2026-12-14T00:00:00Z"};

  // A save needs a registered attempt. Attempt 1 is later cancelled through the registry by the
  // same number.
  auto attempt = register_broker_attempt(1);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(save_broker_session(*attempt, *entry, upstox));
  // The stored text is the session's JSON dump, with keys in sorted order, under the connection id
  // as user.
  EXPECT_EQ(records().at(kConnection),
            R"({"broker_id":"upstox","credentials":{"access_token":"token","api_key":"key"},)"
            R"("expires_at":"2026-12-14T00:00:00Z"})");
  // Saving again through the same entry overwrites that user's record. The service then still
  // holds a single entry.
  ASSERT_TRUE(save_broker_session(*attempt, *entry, BrokerSession{"zerodha", json{{"api_key", "k2"}}, nullptr}));
  EXPECT_EQ(records().at(kConnection), R"({"broker_id":"zerodha","credentials":{"api_key":"k2"},"expires_at":null})")
      << "the next login of the connection replaces its record";
  EXPECT_EQ(records().size(), 1u);

  // A failing write: the backend's own text stays out of the answer.
  backend_->inject({MemoryBackend::Op::set, std::nullopt, std::nullopt,
                    StoreError::platform_failure("secret detail of the backend")});
  const auto failed = save_broker_session(*attempt, *entry, upstox);
  ASSERT_FALSE(failed);
  // The answer is the fixed kSessionSaveFailed, never the backend's text. Clearing the faults
  // afterwards keeps the next save from failing for this reason.
  EXPECT_EQ(failed.error(), kSessionSaveFailed);
  backend_->clear_faults();

  // A cancel a moment before the save: nothing is written.
  backend_->clear_calls();
  // Once attempt 1 is cancelled, saving with it answers kAttemptCancelled before any backend call.
  // The record from the second save stays in place.
  ASSERT_TRUE(broker_attempt_registry().cancel(1));
  const auto cancelled = save_broker_session(*attempt, *entry, upstox);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), std::string(kAttemptCancelled));
  EXPECT_TRUE(backend_->calls().empty()) << "a cancelled save touches nothing";
  EXPECT_EQ(records().at(kConnection), R"({"broker_id":"zerodha","credentials":{"api_key":"k2"},"expires_at":null})");
}

TEST_F(BrokerState, SavingCleanupRecords) {
  // The name is the prefix followed by kPairDigest. The record is the pair under credentials, with
  // broker_id zerodha and cleanup_only true, keys sorted.
  EXPECT_EQ(cleanup_record_name(kPair), "pending-revocation-" + kPairDigest);
  EXPECT_EQ(cleanup_record(kPair),
            R"({"broker_id":"zerodha","cleanup_only":true,"credentials":{"access_token":"kite-token","api_key":"kite-key"}})");

  ASSERT_TRUE(save_cleanup_record(kPair));
  // The same pair always yields the same name, so the second save replaces the first and one entry
  // remains.
  ASSERT_TRUE(save_cleanup_record(kPair));
  const auto stored = records();
  ASSERT_EQ(stored.size(), 1u) << "the same pair twice leaves one entry";
  const std::string& user = stored.begin()->first;
  // 83 characters: the 19 of "pending-revocation-" plus the 64 hex digits of the digest.
  EXPECT_EQ(user.size(), 83u);
  EXPECT_EQ(user, "pending-revocation-" + kPairDigest);
  EXPECT_TRUE(std::none_of(user.begin(), user.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
      << "lower-case hex";
  EXPECT_EQ(stored.begin()->second, cleanup_record(kPair));

  struct Row {
    const char* name;
    ZerodhaToken token;
    paths::RunProfile (*outcome)();
    std::optional<StoreError> write_fault;
    std::optional<std::string> refusal;
    bool touches_vault;
  };
  // An empty token succeeds without touching the vault, with or without a key. A token without a
  // key is refused with kHeldTokenWithoutKey, and a refused run answers its sentence, both before
  // any vault call. A failing write reaches the vault and answers kCleanupSaveFailed, not the
  // backend's text.
  const Row rows[] = {
      {"an empty token", {"kite-key", ""}, normal_run, std::nullopt, std::nullopt, false},
      {"an empty token and key", {"", ""}, normal_run, std::nullopt, std::nullopt, false},
      {"an empty key", {"", "kite-token"}, normal_run, std::nullopt, std::string(kHeldTokenWithoutKey), false},
      {"a refused run", kPair, refused_run, std::nullopt, "Acceptance data directory is refused.", false},
      {"a failing write", kPair, normal_run, StoreError::no_storage_access("secret detail of the backend"),
       std::string(kCleanupSaveFailed), true},
  };
  for (const Row& row : rows) {
    secrets::testing::set_run_profile_source(row.outcome);
    // Calls and faults are cleared per row, so touches_vault and the injected fault concern only
    // this row's save.
    backend_->clear_calls();
    backend_->clear_faults();
    if (row.write_fault) backend_->inject({MemoryBackend::Op::set, std::nullopt, std::nullopt, *row.write_fault});
    const Status saved = save_cleanup_record(row.token);
    if (row.refusal) {
      ASSERT_FALSE(saved) << row.name;
      EXPECT_EQ(saved.error(), *row.refusal) << row.name;
    } else {
      EXPECT_TRUE(saved) << row.name;
    }
    EXPECT_EQ(!backend_->calls().empty(), row.touches_vault) << row.name;
  }
}

TEST(BrokerRecords, CleanupNames) {
  const std::string digest = kPairDigest;
  std::string upper = digest;
  // An upper-case copy of the digest: a to f are moved down by 32 to A to F, and digits are kept.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  struct Row {
    const char* name;
    std::string user;
    bool valid;
  };
  // Only the exact prefix followed by 64 hex digits, in either case, is a cleanup name. One digit
  // too few or too many, a non-hex letter, a one-letter change of prefix, or a bare connection id
  // are all refused.
  const Row rows[] = {
      {"lower-case digest", "pending-revocation-" + digest, true},
      {"upper-case digest", "pending-revocation-" + upper, true},
      {"63 digits", "pending-revocation-" + digest.substr(1), false},
      {"65 digits", "pending-revocation-" + digest + "0", false},
      {"a letter beyond f", "pending-revocation-" + digest.substr(1) + "g", false},
      {"another prefix", "pending-revocatiom-" + digest, false},
      {"a connection id", kConnection, false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_cleanup_record_name(row.user), row.valid) << row.name;
}

TEST(BrokerRecords, HeldZerodhaToken) {
  struct Row {
    const char* name;
    json record;
    std::optional<ZerodhaToken> held;
  };
  // A pair is found only when credentials is an object holding non-empty string api_key and
  // access_token. A numeric token, credentials given as a string, the keys at the top level, or an
  // array all give nothing.
  const Row rows[] = {
      {"a session record", json::parse(R"({"broker_id":"zerodha","credentials":{"api_key":"k","access_token":"t"}})"),
       ZerodhaToken{"k", "t"}},
      {"a cleanup record", json::parse(cleanup_record(kPair)), kPair},
      {"an empty token", json::parse(R"({"credentials":{"api_key":"k","access_token":""}})"), std::nullopt},
      {"an empty key", json::parse(R"({"credentials":{"api_key":"","access_token":"t"}})"), std::nullopt},
      {"no key", json::parse(R"({"credentials":{"access_token":"t"}})"), std::nullopt},
      {"a number token", json::parse(R"({"credentials":{"api_key":"k","access_token":5}})"), std::nullopt},
      {"credentials a string", json::parse(R"({"credentials":"k:t"})"), std::nullopt},
      {"no credentials", json::parse(R"({"api_key":"k","access_token":"t"})"), std::nullopt},
      {"not an object", json::parse(R"(["k","t"])"), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(held_zerodha_token(row.record), row.held) << row.name;
}

// On the credentials file, where the records are listed the way the
// retirement and the credential status will list them.
class BrokerRecordsOnFile : public secrets::CredentialsFile {
 protected:
  // The test registers attempt 1, so the registry is reset before the credentials-file base tears
  // down.
  void TearDown() override {
    testing::reset_broker_attempt_registry();
    CredentialsFile::TearDown();
  }
};

TEST_F(BrokerRecordsOnFile, ListedUnderTheirUsers) {
  testing::reset_broker_attempt_registry();
  choose();
  // The saves below go to the credentials file, which must be in a usable state first.
  ASSERT_TRUE(secrets::credentials_file_state());
  ASSERT_TRUE(save_cleanup_record(kPair));
  ASSERT_TRUE(save_cleanup_record(kPair));
  auto attempt = register_broker_attempt(1);
  ASSERT_TRUE(attempt);
  auto entry = open_broker_vault_entry(kConnection);
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE(save_broker_session(*attempt, *entry, BrokerSession{"fyers", json::object(), nullptr}));

  // The listing holds one entry per user, in the order shown: the connection id first, then the
  // cleanup record. The pair saved twice appears only once.
  const auto listed = secrets::list_stored_credentials(kService);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<secrets::StoredCredential>{
                         {kConnection, R"({"broker_id":"fyers","credentials":{},"expires_at":null})"},
                         {"pending-revocation-" + kPairDigest, cleanup_record(kPair)}}));
}

}  // namespace
}  // namespace tarn::auth
