// The credential payload over the in-memory vault: what reaches the core for
// each stored state, the Zerodha retirement, the drop-list merge, and the
// failures with their shown texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory_vault.hpp"
#include "secrets/payload.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"
#include "support/fake_services.hpp"

namespace tarn::secrets {
namespace {

using nlohmann::json;
using Entries = std::map<std::string, std::string>;

// kTransactionJournalKey copied into a std::string so it can serve as a map key in seeded vaults
// and as the key of a Fault.
const std::string kJournalKey(kTransactionJournalKey);
// The drop list a pending retirement adds: both portfolio key names under the portfolio scope,
// spliced into the expected payload texts below.
const std::string kRetirementDrop = R"({"portfolio":["PORTFOLIO_KITE_API_KEY","PORTFOLIO_KITE_ACCESS_TOKEN"]})";

// A vault holding exactly `stored`, and the payload text expected of it.
struct StoredCase {
  const char* name;
  Entries stored;
  std::string expected;
};

// Adds a vault reset and a helper that turns the build result into one comparable string; brokers_
// stands in for the broker state the build asks about.
class Payload : public MemoryVault {
 protected:
  // A fresh vault holding exactly `entries`.
  void reset_vault(const Entries& entries) {
    // A new backend rather than a cleared one, so faults injected and calls recorded for an
    // earlier row do not carry over; set_default_backend must follow because the build reads
    // through the default.
    backend_ = std::make_shared<MemoryBackend>();
    set_default_backend(backend_);
    for (const auto& [key, value] : entries) put(key, value);
  }

  // The payload as the core receives it, or the shown error text.
  std::string built() {
    auto payload = build_credential_payload(brokers_);
    // dump() with no indent gives compact JSON, so expected texts have no spaces; a failure is
    // prefixed with "error: " so both outcomes compare as one string.
    return payload ? payload->dump() : "error: " + format_vault_error(payload.error());
  }

  test::FakeBrokers brokers_;
};

TEST_F(Payload, CarriesEveryStoredUnpausedCoreVisibleValueAndNothingElse) {
  // Scopes come out in a fixed order (llm, fundamentals, portfolio, gateway) whatever the stored
  // order, while names within a scope are sorted. A ".disabled" marker with any value, even empty,
  // pauses its key. A voice key without a stored model gets the default model. A model with no
  // unpaused key is dropped. Host-only, app and unknown names never leave the host.
  const StoredCase rows[] = {
      {"empty vault", {}, R"({"set":[]})"},
      {"scope order",
       {{"gateway/SLACK_BOT_TOKEN", "s"},
        {"portfolio/PORTFOLIO_KITE_API_KEY", "p"},
        {"fundamentals/FUNDAMENTALS_GENKA_API_KEY", "f"},
        {"llm/LLM_MODEL", "m"},
        {"llm/LLM_API_KEY", "k"}},
       R"({"set":[{"scope":"llm","values":{"LLM_API_KEY":"k","LLM_MODEL":"m"}},)"
       R"({"scope":"fundamentals","values":{"FUNDAMENTALS_GENKA_API_KEY":"f"}},)"
       R"({"scope":"portfolio","values":{"PORTFOLIO_KITE_API_KEY":"p"}},)"
       R"({"scope":"gateway","values":{"SLACK_BOT_TOKEN":"s"}}]})"},
      {"paused key left out",
       {{"llm/LLM_API_KEY", "k"}, {"llm/LLM_API_KEY.disabled", "1"}, {"llm/LLM_MODEL", "m"}},
       R"({"set":[{"scope":"llm","values":{"LLM_MODEL":"m"}}]})"},
      {"a pause marker of any value pauses", {{"llm/LLM_API_KEY", "k"}, {"llm/LLM_API_KEY.disabled", ""}},
       R"({"set":[]})"},
      {"an empty stored value is sent", {{"llm/LLM_BASE_URL", ""}},
       R"({"set":[{"scope":"llm","values":{"LLM_BASE_URL":""}}]})"},
      {"voice key gets the default model", {{"voice/VOICE_GEMINI_API_KEY", "v"}},
       R"({"set":[{"scope":"voice","values":{"VOICE_GEMINI_API_KEY":"v",)"
       R"("VOICE_GEMINI_MODEL":"gemini-3.5-transcribe-live"}}]})"},
      {"paused voice key adds no model", {{"voice/VOICE_GEMINI_API_KEY", "v"}, {"voice/VOICE_GEMINI_API_KEY.disabled", "1"}},
       R"({"set":[]})"},
      {"stored model sent as stored", {{"voice/VOICE_GEMINI_API_KEY", "v"}, {"voice/VOICE_GEMINI_MODEL", "mine"}},
       R"({"set":[{"scope":"voice","values":{"VOICE_GEMINI_API_KEY":"v","VOICE_GEMINI_MODEL":"mine"}}]})"},
      {"model without a key", {{"voice/VOICE_GEMINI_MODEL", "mine"}}, R"({"set":[]})"},
      {"model with a paused key",
       {{"voice/VOICE_GEMINI_API_KEY", "v"}, {"voice/VOICE_GEMINI_API_KEY.disabled", "1"}, {"voice/VOICE_GEMINI_MODEL", "mine"}},
       R"({"set":[]})"},
      {"host-only and app names stay in the host",
       {{"portfolio/ZERODHA_KITE_API_SECRET", "secret"},
        {"portfolio/ZERODHA_KITE_PINNED_USER_ID", "AB1234"},
        {"portfolio/ZERODHA_KITE_ISSUED_AT", "2024-01-01"},
        {"portfolio/PORTFOLIO_KITE_ACCESS_TOKEN", "t"},
        {"app/AUTH_SESSION_TOKEN", "session"},
        {"app/AUTH_EMAIL", "a@example.com"},
        {"app/KITE_PINNED_USER_ID", "AB1234"}},
       R"({"set":[{"scope":"portfolio","values":{"PORTFOLIO_KITE_ACCESS_TOKEN":"t"}}]})"},
      {"names outside the table stay out", {{"llm/OPENAI_API_KEY", "x"}, {"plugin/indianapi2", "y"}}, R"({"set":[]})"},
  };
  for (const StoredCase& row : rows) {
    reset_vault(row.stored);
    EXPECT_EQ(built(), row.expected) << row.name;
    // Besides the payload, the vault must equal what was stored, so the build only reads: for
    // example, the default voice model is added to the payload and never written back.
    EXPECT_EQ(vault(), row.stored) << row.name << ": the build changed the vault";
  }
}

TEST_F(Payload, AsksAboutTheRetirementInTheRecordedDataDirectory) {
  // The fake records each retirement question, so after one build the list holds exactly this
  // directory once.
  brokers_.logs_dir = "/home/u/.local/share/Tarnagent";
  (void)built();
  EXPECT_EQ(brokers_.retirement_asked(),
            (std::vector<std::optional<std::filesystem::path>>{"/home/u/.local/share/Tarnagent"}));
}

// The journal maps each key to its value before the interrupted save, with null meaning the key
// was absent. Replay restores "old" and removes the model before anything is read. The payload
// therefore carries the restored state, and unlike the stored-state rows the vault itself changes.
TEST_F(Payload, ReplaysALeftoverJournalBeforeReading) {
  // A save that stopped half way: the new key is in, the journal holds the old one.
  reset_vault({{kJournalKey, R"({"llm/LLM_API_KEY":"old","llm/LLM_MODEL":null})"},
               {"llm/LLM_API_KEY", "new"},
               {"llm/LLM_MODEL", "half-saved"}});
  EXPECT_EQ(built(), R"({"set":[{"scope":"llm","values":{"LLM_API_KEY":"old"}}]})");
  EXPECT_EQ(vault(), (Entries{{"llm/LLM_API_KEY", "old"}}));
}

TEST_F(Payload, FailuresAnswerTheirShownTexts) {
  const auto unreadable = StoreError::bad_encoding();
  // A value that cannot be decoded reaches the caller wrapped twice in "vault operation failed: ",
  // while the locked-store, journal and lock rows carry a single wrapper.
  const std::string nested = "error: vault operation failed: vault operation failed: " + unreadable.text();
  struct Row {
    const char* name;
    std::optional<MemoryBackend::Fault> fault;
    bool break_lock;
    std::string expected;
  };
  const Row rows[] = {
      {"a pause marker cannot be read", MemoryBackend::Fault{Op::get, "llm/LLM_MODEL.disabled", std::nullopt, unreadable},
       false, nested},
      {"a value cannot be read", MemoryBackend::Fault{Op::get, "gateway/SLACK_BOT_TOKEN", std::nullopt, unreadable},
       false, nested},
      {"the store is locked",
       MemoryBackend::Fault{Op::get, "voice/VOICE_GEMINI_API_KEY", std::nullopt, StoreError::no_storage_access("locked")},
       false,
       "error: vault operation failed: platform secret store unavailable: Couldn't access platform secure storage: "
       "locked. On Linux unlock the Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running check "
       "the credentials file; on macOS unlock the login Keychain."},
      {"the journal cannot be replayed", MemoryBackend::Fault{Op::get, kJournalKey, std::nullopt, unreadable}, false,
       "error: vault operation failed: " + std::string(kRecoveryFailed)},
      {"a broken credential-store lock", std::nullopt, true,
       "error: vault operation failed: Credential store is locked; relaunch to recover."},
  };
  for (const Row& row : rows) {
    // The same two entries for every row, so the retry below has a known expected payload.
    reset_vault({{"llm/LLM_API_KEY", "k"}, {"gateway/SLACK_BOT_TOKEN", "s"}});
    if (row.fault) backend_->inject(*row.fault);
    if (row.break_lock) {
      // A hold is acquired and an exception leaves the scope while it is held; the assertion below
      // shows this marks the lock broken instead of simply releasing it.
      try {
        auto held = credential_store_lock().acquire();
        throw std::runtime_error("a holder fails");
      } catch (const std::runtime_error&) {
      }
      ASSERT_TRUE(credential_store_lock().broken()) << row.name;
    }
    EXPECT_EQ(built(), row.expected) << row.name;
    if (row.break_lock) {
      // With the lock broken, the build fails before any backend call, the journal read included.
      EXPECT_TRUE(backend_->calls().empty()) << row.name << ": read behind a broken lock";
    }
    // The fixture resets the lock only around each test, so each row resets it here for the retry
    // and for the next row.
    testing::reset_credential_store_lock();

    // The lock was released: the next build goes through.
    backend_->clear_faults();
    EXPECT_EQ(built(),
              R"({"set":[{"scope":"llm","values":{"LLM_API_KEY":"k"}},{"scope":"gateway","values":{"SLACK_BOT_TOKEN":"s"}}]})")
        << row.name;
  }
}

// While a retirement is pending, both portfolio names stay out of "set" and appear under "drop",
// even with nothing stored. Other scopes are sent as usual. "drop" precedes "set" only because
// nlohmann orders object keys.
TEST_F(Payload, APendingRetirementWithholdsTheKiteCredentialsAndDropsThem) {
  const StoredCase rows[] = {
      {"only the two Kite values",
       {{"portfolio/PORTFOLIO_KITE_API_KEY", "key"}, {"portfolio/PORTFOLIO_KITE_ACCESS_TOKEN", "token"}},
       R"({"drop":)" + kRetirementDrop + R"(,"set":[]})"},
      {"other scopes stay",
       {{"portfolio/PORTFOLIO_KITE_ACCESS_TOKEN", "token"}, {"llm/LLM_API_KEY", "k"}, {"gateway/NTFY_TOPIC", "n"}},
       R"({"drop":)" + kRetirementDrop +
           R"(,"set":[{"scope":"llm","values":{"LLM_API_KEY":"k"}},{"scope":"gateway","values":{"NTFY_TOPIC":"n"}}]})"},
      {"nothing stored", {}, R"({"drop":)" + kRetirementDrop + R"(,"set":[]})"},
  };
  brokers_.retirement = true;
  for (const StoredCase& row : rows) {
    reset_vault(row.stored);
    EXPECT_EQ(built(), row.expected) << row.name;
  }
}

// When the retirement state cannot be read, the build fails with kind failed and the text
// unwrapped. It stops before any vault call, the journal read included.
TEST_F(Payload, AnUnreadableRetirementStateEndsTheBuildBeforeTheVault) {
  reset_vault({{"llm/LLM_API_KEY", "k"}});
  brokers_.retirement = fail(std::string("The Zerodha cleanup marker could not be read."));
  auto payload = build_credential_payload(brokers_);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind, VaultError::Kind::failed);
  EXPECT_EQ(payload.error().text, "The Zerodha cleanup marker could not be read.");
  EXPECT_TRUE(backend_->calls().empty()) << "nothing is read from the vault";
}

// merge_drop_list appends, per scope, each caller name the payload does not already hold, in
// first-seen order, so repeats within the caller's own list collapse too. An empty list still
// creates its scope, and scopes end up sorted by name because nlohmann keeps object keys ordered.
TEST_F(Payload, ACallersDropListMergesBesideThePayloads) {
  struct Row {
    const char* name;
    std::string payload;
    std::string drop;
    std::string expected;
  };
  const Row rows[] = {
      {"beside the retirement", R"({"drop":)" + kRetirementDrop + R"(,"set":[]})", R"({"llm":["LLM_API_KEY"]})",
       R"({"drop":{"llm":["LLM_API_KEY"],"portfolio":["PORTFOLIO_KITE_API_KEY","PORTFOLIO_KITE_ACCESS_TOKEN"]},"set":[]})"},
      {"a name already held is not repeated", R"({"drop":)" + kRetirementDrop + R"(,"set":[]})",
       R"({"portfolio":["PORTFOLIO_KITE_ACCESS_TOKEN","EXTRA"]})",
       R"({"drop":{"portfolio":["PORTFOLIO_KITE_API_KEY","PORTFOLIO_KITE_ACCESS_TOKEN","EXTRA"]},"set":[]})"},
      {"no drop yet", R"({"set":[]})", R"({"llm":["LLM_API_KEY","LLM_MODEL"]})",
       R"({"drop":{"llm":["LLM_API_KEY","LLM_MODEL"]},"set":[]})"},
      {"the caller's own repeats", R"({"set":[]})", R"({"llm":["B","A","B"]})", R"({"drop":{"llm":["B","A"]},"set":[]})"},
      {"an empty list still names the scope", R"({"set":[]})", R"({"voice":[]})", R"({"drop":{"voice":[]},"set":[]})"},
  };
  for (const Row& row : rows) {
    json payload = json::parse(row.payload);
    merge_drop_list(payload, json::parse(row.drop));
    EXPECT_EQ(payload.dump(), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace tarn::secrets
