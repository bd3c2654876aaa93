// The saved session's vault routines: which names the writers take, what
// each routine writes (and what it must not), and failures part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "auth/session_record.hpp"
#include "logs/process_log.hpp"
#include "secrets/transaction.hpp"
#include "session_fixture.hpp"

namespace tarn::auth {
namespace {

using secrets::Call;
using secrets::Op;
using Entries = std::map<std::string, std::string>;

// The eight names the app-scope writers accept. Any other name is refused before the backend is
// touched, including a variant that differs only in case or trailing whitespace.
const std::vector<std::string> kAppNames = {
    "AUTH_SESSION_TOKEN",   "AUTH_EMAIL",        "AUTH_PROVIDER",
    "AUTH_SINCE",           "AUTH_SIGNOUT_PENDING", "AUTH_REVOKE_TOKEN",
    "AUTH_ZERODHA_RETIRE_PENDING", "KITE_PINNED_USER_ID"};

// The journal key is held as a std::string so it can be compared with recorded calls. In the
// expected writes below, a transaction sets it before its own writes and removes it after them.
const std::string kJournal(secrets::kTransactionJournalKey);

// Keeps only set and remove calls and drops the reads. Expectations then depend on what a routine
// wrote, not on how many values it read first.
std::vector<Call> writes(const std::vector<Call>& calls) {
  std::vector<Call> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [](const Call& c) { return c.op != Op::get; });
  return out;
}

// Adds nothing to the fixture. It only gives the tests below their own suite name.
class SessionRecord : public SessionFixture {};

TEST_F(SessionRecord, SetAndClearTakeExactlyTheAppScopesEightNames) {
  for (const std::string& name : kAppNames) {
    ASSERT_TRUE(vault_set_app(name, "v-" + name).ok()) << name;
    EXPECT_EQ(vault()[app(name)], "v-" + name) << name;
    ASSERT_TRUE(vault_clear_app(name).ok()) << name;
    EXPECT_FALSE(vault().contains(app(name))) << name;
    EXPECT_TRUE(vault_clear_app(name).ok()) << name << ": clearing an absent entry succeeds";
  }

  struct Row {
    std::string label;
    std::string name;
  };
  // Each row is an accepted name altered in one way. Setter and clearer must both refuse it with
  // one sentence built by prefixing app/ to the name as given. The empty name yields "app/ is not
  // an accepted credential name", and the prefixed key yields app/app/AUTH_EMAIL.
  const std::vector<Row> refused = {
      {"a name of no scope", "AUTH_TOKEN"},
      {"another case", "auth_session_token"},
      {"a trailing space", "AUTH_EMAIL "},
      {"the empty name", ""},
      {"a name of another scope", "OPENAI_API_KEY"},
      {"a key instead of a name", "app/AUTH_EMAIL"},
  };
  // An entry stored under a refused name shows that refusal neither reads nor removes it. Clearing
  // the calls after the put means the only calls left to check are those the refused writers made,
  // and there must be none.
  put(app("AUTH_TOKEN"), "kept");
  backend_->clear_calls();
  for (const Row& row : refused) {
    const auto set = vault_set_app(row.name, "x");
    ASSERT_FALSE(set.ok()) << row.label;
    EXPECT_EQ(set.error().kind, secrets::VaultError::Kind::message) << row.label;
    EXPECT_EQ(set.error().text, "app/" + row.name + " is not an accepted credential name") << row.label;
    const auto cleared = vault_clear_app(row.name);
    ASSERT_FALSE(cleared.ok()) << row.label;
    EXPECT_EQ(secrets::format_vault_error(cleared.error()), "app/" + row.name + " is not an accepted credential name")
        << row.label;
  }
  EXPECT_EQ(backend_->calls(), std::vector<Call>{}) << "a refused name reaches nothing, not even a read";
  EXPECT_EQ(vault(), (Entries{{app("AUTH_TOKEN"), "kept"}}));
}

TEST_F(SessionRecord, AFailedTransactionIsAFailedVaultErrorAndThePortShowsItFormatted) {
  // The injected set fault has no count limit, so the write fails. The result is a failed-kind
  // error carrying kSaveFailedRestored rather than the keyring text, and the entry stays absent.
  fail_writes_of("AUTH_SIGNOUT_PENDING");
  const auto set = vault_set_app("AUTH_SIGNOUT_PENDING", "1");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().kind, secrets::VaultError::Kind::failed);
  EXPECT_EQ(set.error().text, secrets::kSaveFailedRestored);

  // The port wraps the same routines with string errors. A failed transaction gains the "vault
  // operation failed: " prefix, while a refused name keeps its bare sentence. get answers an
  // optional value inside its result.
  AppScopeVault port;
  EXPECT_EQ(port.set("AUTH_SIGNOUT_PENDING", "1").error(), "vault operation failed: " + std::string(secrets::kSaveFailedRestored));
  EXPECT_EQ(port.set("AUTH_TOKEN", "1").error(), "app/AUTH_TOKEN is not an accepted credential name");
  EXPECT_EQ(port.clear("AUTH_TOKEN").error(), "app/AUTH_TOKEN is not an accepted credential name");
  put(app("AUTH_EMAIL"), "a@b.c");
  EXPECT_EQ(port.get("AUTH_EMAIL")->value_or("-"), "a@b.c");
  EXPECT_FALSE(vault().contains(app("AUTH_SIGNOUT_PENDING")));
}

TEST_F(SessionRecord, IdentityUpdateWritesOnlyWhatDiffers) {
  struct Row {
    std::string label;
    std::string provider;
    std::string email;
    std::vector<Call> writes;  // besides nothing at all, the journal's set and remove
  };
  // The journal holds the prior values of exactly the entries about to change, as a JSON object.
  // When only the provider changes, the email does not appear in it.
  const std::string journal_before_provider = R"({"app/AUTH_PROVIDER":"google"})";
  const std::string journal_before_both = R"({"app/AUTH_EMAIL":"a@b.c","app/AUTH_PROVIDER":"google"})";
  const std::vector<Row> rows = {
      {"both equal: nothing, not even a journal", "google", "a@b.c", {}},
      {"only the provider differs", "apple", "a@b.c",
       {secrets::set_call(kJournal, journal_before_provider), secrets::set_call(app("AUTH_PROVIDER"), "apple"),
        secrets::remove_call(kJournal)}},
      {"both differ", "email", "x@y.z",
       {secrets::set_call(kJournal, journal_before_both), secrets::set_call(app("AUTH_EMAIL"), "x@y.z"),
        secrets::set_call(app("AUTH_PROVIDER"), "email"), secrets::remove_call(kJournal)}},
  };
  // Every row reseeds the same two values so the rows stay independent. Clearing the calls after
  // seeding keeps those puts out of the recorded writes.
  for (const Row& row : rows) {
    put(app("AUTH_PROVIDER"), "google");
    put(app("AUTH_EMAIL"), "a@b.c");
    backend_->clear_calls();
    ASSERT_TRUE(update_account_identity(row.provider, row.email).ok()) << row.label;
    EXPECT_EQ(writes(backend_->calls()), row.writes) << row.label;
    EXPECT_EQ(vault(), (Entries{{app("AUTH_EMAIL"), row.email}, {app("AUTH_PROVIDER"), row.provider}})) << row.label;
  }

  // An absent entry differs from every value, the empty text included.
  backend_ = std::make_shared<secrets::MemoryBackend>();
  // The routines go through the default backend, so the fresh backend must be installed there as
  // well as held in backend_.
  secrets::set_default_backend(backend_);
  ASSERT_TRUE(update_account_identity("google", "").ok());
  EXPECT_EQ(vault(), (Entries{{app("AUTH_EMAIL"), ""}, {app("AUTH_PROVIDER"), "google"}}));

  // A stored value that cannot be read ends the transaction unwritten.
  backend_->clear_calls();
  // With the email read failing, the routine stops before opening its journal, so not even the
  // journal's set is recorded.
  fail_reads_of("AUTH_EMAIL");
  EXPECT_FALSE(update_account_identity("apple", "new@b.c").ok());
  EXPECT_EQ(writes(backend_->calls()), std::vector<Call>{});
}

TEST_F(SessionRecord, StoringTheSessionIsAllOrNothing) {
  // Used only by the failure loop. The first store runs on an empty vault, which is why its result
  // holds just the four session entries.
  const Entries before = {{app("AUTH_EMAIL"), "old@b.c"}, {app("AUTH_PROVIDER"), "google"}, {app("OTHER"), "x"}};
  ASSERT_TRUE(store_session_entries("tok", "new@b.c", "apple", "1700000000").ok());
  EXPECT_EQ(vault(), (Entries{{app("AUTH_EMAIL"), "new@b.c"},
                              {app("AUTH_PROVIDER"), "apple"},
                              {app("AUTH_SESSION_TOKEN"), "tok"},
                              {app("AUTH_SINCE"), "1700000000"}}));

  // A failure at any of the four writes puts every earlier one back.
  for (const std::string_view failing : {"AUTH_EMAIL", "AUTH_PROVIDER", "AUTH_SESSION_TOKEN", "AUTH_SINCE"}) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    for (const auto& [k, v] : before) put(k, v);
    // Limiting the fault to one occurrence matters for names already in before. Putting such a
    // name back writes the same key again, and an unlimited fault would fail that restore too.
    backend_->inject({Op::set, app(failing), 1, kLocked});  // the restore's write succeeds
    const Status result = store_session_entries("tok", "new@b.c", "apple", "1700000000");
    ASSERT_FALSE(result.ok()) << failing;
    EXPECT_EQ(result.error(), secrets::kSaveFailedRestored) << failing;
    // Equality with before covers both kinds of undo. Overwritten entries regain their old values,
    // added entries are gone, and app/OTHER is untouched.
    EXPECT_EQ(vault(), before) << failing;
  }
}

TEST_F(SessionRecord, ClearingSeveralNamesGoesOnPastAFailure) {
  for (const std::string& name : kAppNames) put(app(name), "v");
  // Only the email's removal fails, and AUTH_TOKEN is refused by name. Each failure is reported as
  // "name: sentence" in the order given, and the loop does not stop at either one.
  backend_->inject({Op::remove, app("AUTH_EMAIL"), std::nullopt, kLocked});
  const auto failures = clear_app_entries({"AUTH_SESSION_TOKEN", "AUTH_EMAIL", "AUTH_TOKEN", "AUTH_PROVIDER"});
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "AUTH_EMAIL: vault operation failed: " + std::string(secrets::kSaveFailedRestored),
                          "AUTH_TOKEN: app/AUTH_TOKEN is not an accepted credential name",
                      }));
  const Entries left = vault();
  EXPECT_FALSE(left.contains(app("AUTH_SESSION_TOKEN")));
  EXPECT_FALSE(left.contains(app("AUTH_PROVIDER"))) << "a name after the failures is still cleared";
  EXPECT_EQ(left.at(app("AUTH_EMAIL")), "v");
  // AUTH_SINCE is still stored, and a clean run answers an empty list.
  EXPECT_EQ(clear_app_entries({"AUTH_SINCE"}), std::vector<std::string>{});
}

// While a refusal of the data or logs folder stands, the app scope's writers
// answer its own sentence, unwrapped and once (not once per name), and
// nothing is read or written.
TEST_F(SessionRecord, AStandingFolderRefusalIsAnsweredAsItselfByTheWriters) {
  // Compared verbatim. Unlike the other failures above, this refusal comes back without the "vault
  // operation failed" prefix.
  constexpr const char* kRefused = "/d/Tarnagent is not a folder of this user alone: /d is writable by others";
  struct Road {
    const char* name;
    std::function<std::vector<std::string>()> failures;  // none when it went ahead
  };
  const auto one = [](std::string text) { return std::vector<std::string>{std::move(text)}; };
  // Each road adapts one writer to a single shape: a list of failure texts, empty on success.
  // clear_app_entries is given two names but must still answer one entry.
  const Road roads[] = {
      {"vault_set_app",
       [&] {
         const auto r = vault_set_app("AUTH_SIGNOUT_PENDING", "1");
         return r ? std::vector<std::string>{} : one(secrets::format_vault_error(r.error()));
       }},
      {"vault_clear_app",
       [&] {
         const auto r = vault_clear_app("AUTH_EMAIL");
         return r ? std::vector<std::string>{} : one(secrets::format_vault_error(r.error()));
       }},
      {"clear_app_entries", [] { return clear_app_entries({"AUTH_SESSION_TOKEN", "AUTH_EMAIL"}); }},
      {"store_session_entries",
       [&] {
         const Status r = store_session_entries("t", "e", "p", "s");
         return r ? std::vector<std::string>{} : one(r.error());
       }},
  };
  for (const Road& road : roads) {
    put(app("AUTH_EMAIL"), "a@b.c");
    backend_->clear_calls();
    // Forgetting the logs folders before recording and again after the call brackets the refusal,
    // so it stands for this one road only.
    logs::testing::forget_logs_dirs();
    logs::record_folder_refusal(kRefused);
    const std::vector<std::string> failures = road.failures();
    logs::testing::forget_logs_dirs();
    EXPECT_EQ(failures, std::vector<std::string>{kRefused}) << road.name;
    EXPECT_TRUE(backend_->calls().empty()) << road.name << ": the vault was reached";
    EXPECT_EQ(vault(), (Entries{{app("AUTH_EMAIL"), "a@b.c"}})) << road.name;
  }
}

TEST_F(SessionRecord, TheSessionTokenAsRead) {
  struct Row {
    std::string label;
    std::optional<std::string> stored;
    bool failing;
    std::optional<std::string> token;  // when the read succeeds
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt, false, std::nullopt},
      {"the empty text is no token", "", false, std::nullopt},
      {"a token", "tok", false, "tok"},
      {"a single space is a token", " ", false, " "},
      {"a failing read", "tok", true, std::nullopt},
  };
  for (const Row& row : rows) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    // The failing row still stores a token, so its error must come from the injected fault and not
    // from absence.
    if (row.stored) put(app(kAuthSessionToken), *row.stored);
    if (row.failing) fail_reads_of(kAuthSessionToken);
    const auto token = read_session_token();
    ASSERT_EQ(token.ok(), !row.failing) << row.label;
    if (row.failing) {
      // A read failure is formatted with the full unlock guidance. The write failures above report
      // the save-failed sentence instead.
      EXPECT_EQ(secrets::format_vault_error(token.error()), kLockedRead) << row.label;
    } else {
      EXPECT_EQ(*token, row.token) << row.label;
    }
  }
}

TEST_F(SessionRecord, TheRemovalNoticeNamesTheBackend) {
  for (const Word word : {Word::secret_service, Word::credentials_file}) {
    // use_word resets the backend choice every time, so the second word does not inherit the
    // first.
    use_word(word);
    EXPECT_EQ(session_removal_failed_notice(), "The saved session is invalid, but its " + std::string(word_text(word)) +
                                                   " item could not be removed. Retry sign out.");
  }
}

}  // namespace
}  // namespace tarn::auth
