// Plugin keys over the in-memory vault: the id rule, which entry holds a
// plugin's key, the pause marker, the shown texts of every failure and the
// audit lines of the committed transactions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logs/process_log.hpp"
#include "plugin_fixture.hpp"
#include "plugins/plugin_keys.hpp"
#include "secrets/inventory.hpp"
#include "secrets/transaction.hpp"

namespace tarn::plugins {
namespace {

using secrets::Call;
using secrets::get_call;
using secrets::MemoryBackend;
using secrets::Op;
using secrets::remove_call;
using secrets::set_call;
using secrets::StoreError;
using Entries = std::map<std::string, std::string>;

const std::string kJournal(secrets::kTransactionJournalKey);

// Each row is checked against both the boolean predicate and the checked form, and the two must
// agree. A refused id yields exactly kInvalidPluginId, and an accepted id comes back unchanged.
// The rows show the rule: lower-case ASCII letters, digits and '-', '.', '_', a letter or digit
// first, 1 to 64 bytes, and nothing trimmed.
TEST(PluginIds, TheIdRule) {
  struct Row {
    const char* name;
    std::string id;
    bool valid;
  };
  const Row rows[] = {
      {"one letter", "a", true},
      {"one digit", "7", true},
      {"letters, digits and the three marks", "a-b.c_d9", true},
      {"a digit first", "9lives", true},
      {"64 bytes", std::string(64, 'p'), true},
      {"65 bytes", std::string(65, 'p'), false},
      {"empty", "", false},
      {"an upper-case first letter", "Alpha", false},
      {"an upper-case letter inside", "alPha", false},
      {"a leading '-'", "-a", false},
      {"a leading '.'", ".a", false},
      {"a leading '_'", "_a", false},
      {"a space", "a b", false},
      {"a trailing space (not trimmed)", "ab ", false},
      {"a slash", "a/b", false},
      {"a colon", "a:b", false},
      {"a non-ASCII letter", "caf\xc3\xa9", false},
      {"a NUL byte", std::string("a\0b", 3), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_plugin_id(row.id), row.valid) << row.name;
    // check_plugin_id is queried even after is_valid_plugin_id has refused the id, so a
    // disagreement between the two shows as its own failure.
    const auto checked = check_plugin_id(row.id);
    EXPECT_EQ(checked.ok(), row.valid) << row.name;
    if (row.valid) {
      EXPECT_EQ(checked.value(), row.id) << row.name;
    } else {
      EXPECT_EQ(checked.error(), kInvalidPluginId) << row.name;
    }
  }
}

// Two ids map into the fundamentals scope as FUNDAMENTALS_<upper-case id>_API_KEY, and every other
// valid id maps to plugin/<id>. The near misses "indianapi2" and "genk" show that the whole id is
// matched, not a prefix. An invalid id comes back as a message-kind VaultError that quotes the id.
TEST(PluginIds, VaultKeys) {
  struct Row {
    const char* id;
    std::optional<std::string> key;  // none: refused
  };
  const Row rows[] = {
      {"indianapi", "fundamentals/FUNDAMENTALS_INDIANAPI_API_KEY"},
      {"genka", "fundamentals/FUNDAMENTALS_GENKA_API_KEY"},
      {"indianapi2", "plugin/indianapi2"},
      {"genk", "plugin/genk"},
      {"my-source.v2", "plugin/my-source.v2"},
      {"Indianapi", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto key = plugin_vault_key(row.id);
    if (row.key) {
      ASSERT_TRUE(key.ok()) << row.id;
      EXPECT_EQ(key.value(), *row.key) << row.id;
    } else {
      ASSERT_FALSE(key.ok()) << row.id;
      EXPECT_EQ(key.error().kind, secrets::VaultError::Kind::message) << row.id;
      EXPECT_EQ(secrets::format_vault_error(key.error()), "'" + std::string(row.id) + "' is not a plugin id") << row.id;
    }
  }
}

using PluginKeys = PluginVault;

// The marker values include "0" and the empty string, so a pause rests on the marker entry
// existing, not on its content. The expected calls are the journal probe and then the marker read;
// a read of plugin/src would appear as a third call.
TEST_F(PluginKeys, AMarkerOfAnyValuePausesWithoutTheKeyBeingRead) {
  for (const std::string marker : {"1", "0", "", "no"}) {
    reset_vault({{"plugin/src", "k"}, {"plugin/src.disabled", marker}});
    const auto key = read_plugin_key("src");
    ASSERT_TRUE(key.ok()) << "marker \"" << marker << "\"";
    EXPECT_EQ(key.value(), std::nullopt) << "marker \"" << marker << "\"";
    EXPECT_EQ(backend_->calls(), (std::vector<Call>{get_call(kJournal), get_call("plugin/src.disabled")}))
        << "marker \"" << marker << "\": the key itself is never read";
  }
}

// Values come back byte for byte, surrounding spaces and the empty string included. Nothing stored
// is an ok, empty optional rather than an error. A marker under another id does not pause this
// one.
TEST_F(PluginKeys, ReadsAnswerWhatIsStored) {
  struct Row {
    const char* name;
    Entries vault;
    const char* id;
    std::optional<std::string> key;
  };
  const Row rows[] = {
      {"nothing stored", {}, "src", std::nullopt},
      {"a key", {{"plugin/src", " k "}}, "src", " k "},
      {"an empty key", {{"plugin/src", ""}}, "src", ""},
      {"a fundamentals plugin", {{"fundamentals/FUNDAMENTALS_GENKA_API_KEY", "g"}}, "genka", "g"},
      {"another plugin's marker", {{"plugin/src", "k"}, {"plugin/other.disabled", "1"}}, "src", "k"},
  };
  for (const Row& row : rows) {
    reset_vault(row.vault);
    const auto key = read_plugin_key(row.id);
    ASSERT_TRUE(key.ok()) << row.name << ": " << key.error();
    EXPECT_EQ(key.value(), row.key) << row.name;
  }
}

// The journal holds the earlier values of keys touched by an unfinished transaction. The read
// restores plugin/src to "old" and drops the journal entry before answering, so the answer is the
// restored value.
TEST_F(PluginKeys, ALeftoverTransactionIsReplayedBeforeTheRead) {
  reset_vault({{"plugin/src", "new"}, {kJournal, R"({"plugin/src":"old"})"}});
  const auto key = read_plugin_key("src");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key.value(), "old");
  EXPECT_EQ(vault(), (Entries{{"plugin/src", "old"}}));
}

// While a refusal of the data or logs folder stands, the plugin key read
// answers it as itself, before the lock and the replay: a leftover journal
// stays, and nothing is read.
TEST_F(PluginKeys, AStandingFolderRefusalIsAnsweredBeforeTheReplay) {
  constexpr const char* kRefused = "/d/Tarnagent is not a folder of this user alone: /d is writable by others";
  reset_vault({{"plugin/src", "new"}, {kJournal, R"({"plugin/src":"old"})"}});
  // Calls from reset_vault's puts are cleared, so the empty check below covers only the read.
  backend_->clear_calls();
  // Recorded folders are forgotten before the refusal is recorded, so nothing from an earlier test
  // counts. They are forgotten again after the read, so the refusal does not carry into later
  // tests.
  logs::testing::forget_logs_dirs();
  logs::record_folder_refusal(kRefused);
  const auto key = read_plugin_key("src");
  logs::testing::forget_logs_dirs();
  // A success prints as "(read)", which can never equal kRefused, so an unexpected success fails
  // the comparison visibly.
  EXPECT_EQ(key.ok() ? "(read)" : key.error(), kRefused);
  EXPECT_TRUE(backend_->calls().empty()) << "the vault was reached";
  // The leftover journal is still stored, which shows the replay never ran.
  EXPECT_EQ(vault(), (Entries{{"plugin/src", "new"}, {kJournal, R"({"plugin/src":"old"})"}}));
}

// The writers answer a standing refusal as itself too, unwrapped, before
// the lock and the replay: nothing is written and nothing audited.
TEST_F(PluginKeys, AStandingFolderRefusalIsAnsweredAsItselfByEveryWriter) {
  constexpr const char* kRefused = "/d/Tarnagent is not a folder of this user alone: /d is writable by others";
  struct Road {
    const char* name;
    std::function<Status()> run;
  };
  // Every writer starts from the same vault, holding a key, a pause marker and a leftover journal,
  // so both pausing and resuming would have something to change if they went ahead.
  const Road roads[] = {
      {"store_plugin_key", [] { return store_plugin_key("src", "k"); }},
      {"delete_plugin_key", [] { return delete_plugin_key("src"); }},
      {"set_plugin_enabled (pause)", [] { return set_plugin_enabled("src", false); }},
      {"set_plugin_enabled (resume)", [] { return set_plugin_enabled("src", true); }},
  };
  const Entries before{{"plugin/src", "new"}, {"plugin/src.disabled", "1"}, {kJournal, R"({"plugin/src":"old"})"}};
  for (const Road& road : roads) {
    reset_vault(before);
    backend_->clear_calls();
    logs::testing::forget_logs_dirs();
    logs::record_folder_refusal(kRefused);
    const Status answer = road.run();
    logs::testing::forget_logs_dirs();
    EXPECT_EQ(answer ? "(went ahead)" : answer.error(), kRefused) << road.name;
    EXPECT_TRUE(backend_->calls().empty()) << road.name << ": the vault was reached";
    EXPECT_EQ(vault(), before) << road.name;
    // reset_vault installs a fresh audit sink for each road, so an empty list means this writer
    // stopped before committing anything.
    EXPECT_TRUE(audit_->events().empty()) << road.name;
  }
}

// The seven calls are checked by position. Index 4 writes the key and index 5 removes the marker,
// so the key is in place before the plugin is resumed. The value keeps its surrounding spaces, and
// the audit line names only the id, never the key.
TEST_F(PluginKeys, StoringWritesTheKeyFirstResumesAndAuditsTheIdOnly) {
  reset_vault({{"plugin/src", "old"}, {"plugin/src.disabled", "1"}});
  ASSERT_TRUE(store_plugin_key("src", " new key ").ok());
  EXPECT_EQ(vault(), (Entries{{"plugin/src", " new key "}})) << "stored untrimmed, the marker gone";
  const std::vector<Call> calls = backend_->calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[4], set_call("plugin/src", " new key ")) << "the key before the marker";
  EXPECT_EQ(calls[5], remove_call("plugin/src.disabled"));
  EXPECT_EQ(read_plugin_key("src").value(), " new key ");
  EXPECT_EQ(audit_->events(), std::vector<std::string>{"plugin_key_set src"});
}

// Deleting an id that was never stored still succeeds and still writes its audit line. The
// unrelated plugin/other entry survives both deletes.
TEST_F(PluginKeys, DeletingRemovesKeyAndMarkerAndAuditsAlsoWhenNothingWasStored) {
  reset_vault({{"plugin/src", "k"}, {"plugin/src.disabled", "1"}, {"plugin/other", "o"}});
  ASSERT_TRUE(delete_plugin_key("src").ok());
  EXPECT_EQ(vault(), (Entries{{"plugin/other", "o"}}));
  ASSERT_TRUE(delete_plugin_key("never-stored").ok());
  EXPECT_EQ(vault(), (Entries{{"plugin/other", "o"}}));
  EXPECT_EQ(audit_->events(), (std::vector<std::string>{"plugin_key_delete src", "plugin_key_delete never-stored"}));
}

// Resuming removes the marker only when one exists. Pausing writes the marker as "1" and leaves
// the key stored, and the read then hides the key. Neither direction writes an audit line.
TEST_F(PluginKeys, PausingAndResuming) {
  reset_vault({{"plugin/src", "k"}});
  ASSERT_TRUE(set_plugin_enabled("src", true).ok());
  EXPECT_EQ(vault(), (Entries{{"plugin/src", "k"}})) << "resuming an unpaused plugin changes nothing";

  ASSERT_TRUE(set_plugin_enabled("src", false).ok());
  EXPECT_EQ(vault(), (Entries{{"plugin/src", "k"}, {"plugin/src.disabled", "1"}}));
  EXPECT_EQ(read_plugin_key("src").value(), std::nullopt);

  ASSERT_TRUE(set_plugin_enabled("src", true).ok());
  EXPECT_EQ(vault(), (Entries{{"plugin/src", "k"}}));
  EXPECT_EQ(read_plugin_key("src").value(), "k");
  EXPECT_TRUE(audit_->events().empty()) << "pausing and resuming are not audited";
}

// The pause of genka shows in the fundamentals inventory, which reports the stored GENKA entry
// differently from the never-stored INDIANAPI one. Storing a new key afterwards leaves only that
// key in the vault, so the marker is gone.
TEST_F(PluginKeys, PausingAFundamentalsPluginPausesItsCredential) {
  reset_vault({{"fundamentals/FUNDAMENTALS_GENKA_API_KEY", "g"}});
  ASSERT_TRUE(set_plugin_enabled("genka", false).ok());
  const std::vector<std::string> names = {"FUNDAMENTALS_GENKA_API_KEY", "FUNDAMENTALS_INDIANAPI_API_KEY"};
  const auto status = secrets::read_secret_status(secrets::CredentialScope::fundamentals, names);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->secrets, (std::vector<secrets::SecretPresence>{{"FUNDAMENTALS_GENKA_API_KEY", true, false},
                                                                   {"FUNDAMENTALS_INDIANAPI_API_KEY", false, true}}));
  ASSERT_TRUE(store_plugin_key("genka", "g2").ok());
  EXPECT_EQ(vault(), (Entries{{"fundamentals/FUNDAMENTALS_GENKA_API_KEY", "g2"}})) << "storing resumed the credential";
}

// Every vault operation with every way it can fail: the shown text, the vault
// after, and no audit line.
TEST_F(PluginKeys, FailuresAnswerTheirShownTexts) {
  // This is the text of a bad-encoding store error, for the rows whose expected failure wraps it.
  const std::string unreadable = StoreError::bad_encoding().text();
  const std::string locked_text =
      "vault operation failed: platform secret store unavailable: Couldn't access platform secure storage: locked. "
      "On Linux unlock the Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running check the "
      "credentials file; on macOS unlock the login Keychain.";
  using Operation = std::function<std::string()>;  // the failure text, or "ok"
  // Turns any result into "ok" or its error text, so reads and writes compare against one column
  // of expected strings.
  auto text = [](const auto& result) { return result.ok() ? std::string("ok") : std::string(result.error()); };
  const Operation read = [&] { return text(read_plugin_key("src")); };
  const Operation pause = [&] { return text(set_plugin_enabled("src", false)); };
  const Operation store = [&] { return text(store_plugin_key("src", "new")); };
  const Operation remove = [&] { return text(delete_plugin_key("src")); };
  struct Row {
    const char* name;
    Operation operation;
    std::optional<MemoryBackend::Fault> fault;
    bool break_lock;
    std::string shown;
  };
  // The expected texts show how deeply each failure is wrapped. A broken lock adds one prefix, and
  // an unreadable marker or previous value adds two. A locked store gives its own explanatory
  // text. Failures of the journal read, a write, a remove or the journal removal give a fixed
  // message constant instead of the store's own error.
  const Row rows[] = {
      {"read behind a broken lock", read, std::nullopt, true,
       "vault operation failed: Credential store is locked; relaunch to recover."},
      {"pause behind a broken lock", pause, std::nullopt, true,
       "vault operation failed: Credential store is locked; relaunch to recover."},
      {"store behind a broken lock", store, std::nullopt, true,
       "vault operation failed: Credential store is locked; relaunch to recover."},
      {"delete behind a broken lock", remove, std::nullopt, true,
       "vault operation failed: Credential store is locked; relaunch to recover."},
      {"read: the marker unreadable", read, MemoryBackend::Fault{Op::get, "plugin/src.disabled", std::nullopt, StoreError::bad_encoding()},
       false, "vault operation failed: vault operation failed: " + unreadable},
      {"read: the key in a locked store", read,
       MemoryBackend::Fault{Op::get, "plugin/src", std::nullopt, StoreError::no_storage_access("locked")}, false,
       locked_text},
      {"read: the journal unreadable", read, MemoryBackend::Fault{Op::get, kJournal, std::nullopt, StoreError::bad_encoding()}, false,
       "vault operation failed: " + std::string(secrets::kRecoveryFailed)},
      {"store: a previous value unreadable", store,
       MemoryBackend::Fault{Op::get, "plugin/src", std::nullopt, StoreError::bad_encoding()}, false,
       "vault operation failed: vault operation failed: " + unreadable},
      {"store: the key cannot be written", store,
       MemoryBackend::Fault{Op::set, "plugin/src", 1, StoreError::platform_failure("timeout")}, false,
       "vault operation failed: " + std::string(secrets::kSaveFailedRestored)},
      {"delete: the marker cannot be removed", remove,
       MemoryBackend::Fault{Op::remove, "plugin/src.disabled", 1, StoreError::platform_failure("timeout")},
       false, "vault operation failed: " + std::string(secrets::kSaveFailedRestored)},
      {"pause: the journal cannot be removed", pause,
       MemoryBackend::Fault{Op::remove, kJournal, 1, StoreError::platform_failure("timeout")}, false,
       "vault operation failed: " + std::string(secrets::kCommitFailedRestored)},
  };
  // Every row starts from one stored old value, so the check after the operation shows that a
  // failure kept it.
  const Entries before = {{"plugin/src", "old"}};
  for (const Row& row : rows) {
    reset_vault(before);
    if (row.fault) backend_->inject(*row.fault);
    // The lock is broken after reset_vault, which does not restore it. reset_credential_store_lock
    // below does restore it.
    if (row.break_lock) break_store_lock();
    EXPECT_EQ(row.operation(), row.shown) << row.name;
    if (row.break_lock) {
      EXPECT_TRUE(backend_->calls().empty()) << row.name << ": nothing touched behind a broken lock";
    }
    // The lock and the injected fault are cleared before the vault is read back, so the next row
    // starts with a working lock and no fault.
    secrets::testing::reset_credential_store_lock();
    backend_->clear_faults();
    EXPECT_EQ(vault(), before) << row.name << ": the previous values are kept";
    EXPECT_TRUE(audit_->events().empty()) << row.name << ": a failed transaction writes no audit line";
  }
}

// The lock is broken first: any function that took the lock would answer with the lock text
// instead. The refusal carries no "vault operation failed" prefix, and neither the vault nor the
// audit sink is touched.
TEST_F(PluginKeys, AnInvalidIdIsRefusedUnprefixedBeforeAnythingIsLocked) {
  break_store_lock();  // would answer first, were the lock taken
  const std::string shown = "'Src' is not a plugin id";
  EXPECT_EQ(read_plugin_key("Src").error(), shown);
  EXPECT_EQ(set_plugin_enabled("Src", true).error(), shown);
  EXPECT_EQ(store_plugin_key("Src", "k").error(), shown);
  EXPECT_EQ(delete_plugin_key("Src").error(), shown);
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_TRUE(audit_->events().empty());
}

}  // namespace
}  // namespace tarn::plugins
