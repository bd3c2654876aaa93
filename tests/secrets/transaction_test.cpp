/*
 * Tests a journaled credential transaction over the in-memory vault. Staged changes sit in an
 * overlay; commit first checks for a leftover journal, reads each staged key's previous value,
 * stores those values as JSON under a reserved key, applies the changes in key order and deletes
 * the journal. If any step fails, the values are restored from the journal, and a journal left
 * behind is replayed by the next guarded operation, while an unusable one blocks all guarded work.
 * Further tests cover the process-wide store lock, which serialises transactions and stays broken
 * after a throw, and the journal's encoding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.hpp"
#include "memory_vault.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault_async.hpp"

namespace tarn::secrets {
namespace {

using Entries = std::map<std::string, std::string>;

// The reserved key under which the journal is stored.
const std::string J(kTransactionJournalKey);
// The journal that three_changes stores when the vault holds kBefore: each touched key in key
// order with its previous value, and null for llm/B, which did not exist.
const std::string kJournal = R"({"gateway/X":"x0","llm/A":"a0","llm/B":null})";
const Entries kBefore = {{"gateway/X", "x0"}, {"llm/A", "a0"}, {"other/Z", "z"}};
// other/Z appears in both kBefore and kAfter unchanged, so a transaction must touch only the keys
// it staged.
const Entries kAfter = {{"gateway/X", "x1"}, {"llm/B", "b1"}, {"other/Z", "z"}};

// Marks an expected call as failed, matching how the backend records an operation that hit an
// injected fault.
Call failed(Call call) {
  call.failed = true;
  return call;
}

// Takes the map by value, so the constant tables are never changed.
Entries with(Entries entries, const std::string& key, const std::string& value) {
  entries[key] = value;
  return entries;
}

class Transactions : public MemoryVault {
 protected:
  void SetUp() override {
    MemoryVault::SetUp();
    // FaultTable calls SetUp again for each case, which re-seeds a fresh backend with kBefore.
    for (const auto& [k, v] : kBefore) put(k, v);
  }

  // Staged out of key order on purpose: applying follows key order.
  static Status three_changes() {
    // Staged as B, X, then removal of A; applied as X, A, B.
    return commit_vault_transaction([](CredentialStore& store) {
      (void)store.set("llm/B", "b1");
      (void)store.set("gateway/X", "x1");
      (void)store.remove("llm/A");
      return Status(Ok{});
    });
  }

  // The calls every commit makes before it changes anything: the leftover-journal check, a read of
  // each staged key in key order, then storing the journal.
  std::vector<Call> reads_and_journal() const {
    return {get_call(J), get_call("gateway/X"), get_call("llm/A"), get_call("llm/B"), set_call(J, kJournal)};
  }
};

// After the journal is stored come the changes in key order, and the last call removes the
// journal.
TEST_F(Transactions, CommitReadsJournalsAppliesInKeyOrderAndDeletesTheJournal) {
  ASSERT_TRUE(three_changes().ok());
  auto expected = reads_and_journal();
  expected.insert(expected.end(), {set_call("gateway/X", "x1"), remove_call("llm/A"), set_call("llm/B", "b1"), remove_call(J)});
  EXPECT_EQ(backend_->calls(), expected);
  EXPECT_EQ(vault(), kAfter);
}

// In a fault, the number picks which matching call fails and nullopt makes every matching call
// fail. Faults before the journal is stored give the store's own text; a failed change or journal
// deletion is rolled back. "A change, then restoring it": llm/B fails, the restore's second set of
// gateway/X (to x0) fails too, so X stays x1, A stays removed and the journal remains.
TEST_F(Transactions, FaultTable) {
  using Fault = MemoryBackend::Fault;
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    std::string text;
    Entries after;
  };
  const auto locked = StoreError::no_storage_access("locked");
  const auto broken = StoreError::platform_failure("timeout");
  const std::string locked_text =
      "platform secret store unavailable: Couldn't access platform secure storage: locked. On Linux unlock the "
      "Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running check the credentials file; on "
      "macOS unlock the login Keychain.";
  const std::string broken_text =
      "platform secret store unavailable: Platform secure storage failure: timeout. On Linux unlock the Secret "
      "Service (GNOME Keyring, KWallet or KeePassXC), or with none running check the credentials file; on macOS "
      "unlock the login Keychain.";
  const Case cases[] = {
      {"reading a previous value", {{Op::get, "llm/A", std::nullopt, locked}}, locked_text, kBefore},
      {"writing the journal", {{Op::set, J, std::nullopt, broken}}, broken_text, kBefore},
      {"first change", {{Op::set, "gateway/X", 1, broken}}, std::string(kSaveFailedRestored), kBefore},
      {"second change", {{Op::remove, "llm/A", 1, locked}}, std::string(kSaveFailedRestored), kBefore},
      {"last change", {{Op::set, "llm/B", 1, broken}}, std::string(kSaveFailedRestored), kBefore},
      {"deleting the journal", {{Op::remove, J, 1, broken}}, std::string(kCommitFailedRestored), kBefore},
      {"a change, then restoring it",
       {{Op::set, "llm/B", 1, broken}, {Op::set, "gateway/X", 2, locked}},
       std::string(kRecoveryFailed),
       {{"gateway/X", "x1"}, {"other/Z", "z"}, {J, kJournal}}},
      {"deleting the journal, for good",
       {{Op::remove, J, std::nullopt, broken}},
       std::string(kRecoveryFailed),
       with(kBefore, J, kJournal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a full SetUp/TearDown cycle and a fresh MemoryBackend, so no case inherits
    // another's faults, calls or entries.
    SetUp();
    backend_->clear_faults();
    for (const auto& f : c.faults) backend_->inject(f);

    const Status result = three_changes();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(vault(), c.after);

    // With the store mended, the next guarded read replays what was left.
    backend_->clear_faults();
    // A guarded read of an untouched key first replays any leftover journal; afterwards the vault
    // equals kBefore in every case.
    EXPECT_EQ(guarded_vault_get("other/Z")->value_or("-"), "z");
    EXPECT_EQ(vault(), kBefore);
    TearDown();
    backend_ = std::make_shared<MemoryBackend>();
  }
}

// The X set fails, so the journal is read back and every journaled key is restored in key order.
// llm/B is removed because its journal value is null, even though it was never written.
TEST_F(Transactions, FailedChangeIsRestoredFromTheJournalInKeyOrder) {
  backend_->inject({Op::set, "gateway/X", 1, StoreError::platform_failure("timeout")});
  EXPECT_EQ(three_changes().error(), kSaveFailedRestored);
  auto expected = reads_and_journal();
  expected.insert(expected.end(), {failed(set_call("gateway/X", "x1")), get_call(J), set_call("gateway/X", "x0"),
                                   set_call("llm/A", "a0"), remove_call("llm/B"), remove_call(J)});
  EXPECT_EQ(backend_->calls(), expected);
}

// Commit stops before storing a journal if nothing is staged, if the caller returns an error, or
// if the journal key itself is staged. The staged llm/A=a1 is discarded, and only the
// leftover-journal check reaches the backend.
TEST_F(Transactions, NothingIsWrittenWhenTheTransactionEndsBeforeTheJournal) {
  struct Case {
    const char* what;
    StageChanges changes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"nothing staged", [](CredentialStore&) { return Status(Ok{}); }, std::nullopt},
      {"caller refuses", [](CredentialStore& s) { (void)s.set("llm/A", "a1"); return Status(fail("unknown secret scope 'x'")); },
       "unknown secret scope 'x'"},
      {"journal key staged", [](CredentialStore& s) { (void)s.set("llm/A", "a1"); return s.remove(J); },
       std::string(kReservedJournalEntry)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->clear_calls();
    const Status result = commit_vault_transaction(c.changes);
    EXPECT_EQ(result.ok(), !c.text);
    if (c.text) {
      EXPECT_EQ(result.error(), *c.text);
    }
    EXPECT_EQ(backend_->calls(), std::vector<Call>{get_call(J)});
    EXPECT_EQ(vault(), kBefore);
  }
}

// During staging, reads of staged keys come from the overlay and only the unstaged other/Z reaches
// the backend. The later remove replaces the staged set, so llm/A reads as absent and only its
// removal is applied.
TEST_F(Transactions, OverlayAnswersStagedStateWithoutTouchingTheVault) {
  std::vector<Call> during;
  ASSERT_TRUE(commit_vault_transaction([&](CredentialStore& store) {
                // The call count before staging lets the test compare just the calls made from
                // inside the lambda.
                const auto before = backend_->calls().size();
                (void)store.set("llm/A", "a1");
                (void)store.remove("llm/A");  // replaces the staged value
                (void)store.set("gateway/X", "x1");
                EXPECT_FALSE(store.get("llm/A")->has_value());
                EXPECT_EQ(store.get("gateway/X")->value_or("-"), "x1");
                EXPECT_EQ(store.get("other/Z")->value_or("-"), "z");
                const auto calls = backend_->calls();
                during.assign(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
                return Status(Ok{});
              }).ok());
  EXPECT_EQ(during, std::vector<Call>{get_call("other/Z")});
  // Only the deletion is applied; the journal held the value from before.
  const auto calls = backend_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), set_call(J, R"({"gateway/X":"x0","llm/A":"a0"})")), calls.end());
  EXPECT_EQ(vault(), (Entries{{"gateway/X", "x1"}, {"other/Z", "z"}}));
}

TEST_F(Transactions, LeftoverJournalIsReplayedByEveryGuardedEntry) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"transaction", [] { EXPECT_TRUE(vault_transaction_set("other/Y", "y").ok()); }},
      {"guarded read", [] { EXPECT_FALSE(guarded_vault_get("llm/LLM_API_KEY")->has_value()); }},
      {"scoped read", [] { EXPECT_FALSE(vault_get_scoped(CredentialScope::llm, "LLM_API_KEY")->has_value()); }},
      {"app read", [] { EXPECT_EQ(vault_get_app("AUTH_EMAIL")->value_or("-"), "old@example.com"); }},
      {"lock-held transaction",
       [] {
         // A caller already holding the lock still gets the replay before its own change.
         auto guard = credential_store_lock().acquire();
         ASSERT_TRUE(guard.ok());
         EXPECT_TRUE(commit_vault_transaction_locked(*guard, [](CredentialStore& s) { return s.set("other/Y", "y"); }).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("app/AUTH_EMAIL", "new@example.com");
    put("llm/LLM_API_KEY", "sk-new");
    // White space around the object is allowed.
    put(J, " {\"app/AUTH_EMAIL\":\"old@example.com\",\"llm/LLM_API_KEY\":null}\n");
    c.run();
    auto state = vault();
    // Only the transaction cases write other/Y, so it is erased before the vault is compared with
    // kBefore.
    state.erase("other/Y");
    EXPECT_EQ(state, with(kBefore, "app/AUTH_EMAIL", "old@example.com"));
    // Replayed once: the next read finds no journal.
    backend_->clear_calls();
    EXPECT_TRUE(guarded_vault_get("other/Z").ok());
    EXPECT_EQ(backend_->calls(), (std::vector<Call>{get_call(J), get_call("other/Z")}));
  }
}

// Each journal here is refused: wrong JSON type, unparsable or empty text, non-string values, the
// journal key inside itself, trailing data or a repeated key. Every guarded path then fails with
// kRecoveryFailed, reads only the journal and changes nothing, until the journal is deleted
// through the unguarded vault_delete.
TEST_F(Transactions, UnusableJournalBlocksEveryGuardedOperationUntilFixed) {
  const std::string blocked(kRecoveryFailed);
  const char* const journals[] = {
      "{}", "[]", "not json", "", "null", "\"llm/A\"", R"({"llm/A":1})", R"({"llm/A":{"v":"a"}})",
      R"({"host/credential-transaction-v1":null})", R"({"llm/A":"a9"} x)", R"({"llm/A":"a9"}{})",
      R"({"llm/A":"a9","llm/A":null})",
  };
  for (const char* journal : journals) {
    SCOPED_TRACE(journal);
    put(J, journal);
    backend_->clear_calls();
    EXPECT_EQ(vault_transaction_set("llm/A", "a1").error(), blocked);
    EXPECT_EQ(guarded_vault_get("llm/A").error().text, blocked);
    EXPECT_EQ(guarded_vault_get("llm/A").error().kind, VaultError::Kind::failed);
    // The app read wraps the same text in the "vault operation failed: " prefix.
    EXPECT_EQ(vault_get_app("AUTH_EMAIL").error(), "vault operation failed: " + blocked);
    {
      auto guard = credential_store_lock().acquire();
      EXPECT_EQ(commit_vault_transaction_locked(*guard, [](CredentialStore& s) { return s.remove("llm/A"); }).error(),
                blocked);
    }
    for (const auto& call : backend_->calls()) EXPECT_EQ(call, get_call(J));
    EXPECT_EQ(vault(), with(kBefore, J, journal));
  }
  // Fixed by hand: work goes on.
  ASSERT_TRUE(vault_delete(J).ok());
  EXPECT_TRUE(vault_transaction_set("llm/A", "a1").ok());
  EXPECT_EQ(guarded_vault_get("llm/A")->value_or("-"), "a1");
}

// A journal that cannot be read blocks guarded work. For replay, keys go in order: gateway/X
// becomes x9, the llm/A removal fails, and other/Z is never reached, so the journal stays. Once
// the fault is cleared, the next read finishes the replay and then returns z9.
TEST_F(Transactions, JournalThatCannotBeReadOrReplayedBlocks) {
  const std::string blocked(kRecoveryFailed);
  backend_->inject({Op::get, J, std::nullopt, StoreError::no_storage_access("locked")});
  EXPECT_EQ(guarded_vault_get("llm/A").error().text, blocked);
  EXPECT_EQ(vault_transaction_delete("llm/A").error(), blocked);
  backend_->clear_faults();

  // Restoring stops at the first failure; the rest and the journal stay.
  put(J, R"({"gateway/X":"x9","llm/A":null,"other/Z":"z9"})");
  backend_->inject({Op::remove, "llm/A", 1, StoreError::platform_failure("timeout")});
  EXPECT_EQ(guarded_vault_get("other/Z").error().text, blocked);
  EXPECT_EQ(vault(), with(with(kBefore, "gateway/X", "x9"), J, R"({"gateway/X":"x9","llm/A":null,"other/Z":"z9"})"));
  EXPECT_EQ(guarded_vault_get("other/Z")->value_or("-"), "z9");
  EXPECT_EQ(vault(), (Entries{{"gateway/X", "x9"}, {"other/Z", "z9"}}));
}

// The exception reaches the caller, and the lock is marked broken. Later operations on any thread
// fail with kStoreLockBroken without calling the backend, and nothing was applied because the
// throw came before the journal.
TEST_F(Transactions, ThrowingHolderLeavesTheStoreLocked) {
  const std::string locked(kStoreLockBroken);
  EXPECT_THROW((void)commit_vault_transaction([](CredentialStore& s) -> Status {
                 (void)s.set("llm/A", "a1");
                 throw std::runtime_error("caller bug");
               }),
               std::runtime_error);
  EXPECT_TRUE(credential_store_lock().broken());
  backend_->clear_calls();
  EXPECT_EQ(vault_transaction_set("llm/A", "a1").error(), locked);
  EXPECT_EQ(guarded_vault_get("llm/A").error().kind, VaultError::Kind::failed);
  EXPECT_EQ(guarded_vault_get("llm/A").error().text, locked);
  EXPECT_EQ(vault_get_app("AUTH_EMAIL").error(), "vault operation failed: Credential store is locked; relaunch to recover.");
  // From another thread too.
  std::thread([&] { EXPECT_EQ(vault_transaction_delete("llm/A").error(), locked); }).join();
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_EQ(vault(), kBefore);
}

// 8 threads each run 25 read-modify-write increments, with yield() widening the gap between read
// and write; the count reaches 200 only if no two transactions overlap.
TEST_F(Transactions, TransactionsAreSerialised) {
  put("llm/COUNT", "0");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(commit_vault_transaction([](CredentialStore& s) {
                      const auto current = s.get("llm/COUNT");
                      if (!current) return Status(fail(current.error()));
                      const int n = std::stoi(current->value_or("0"));
                      std::this_thread::yield();
                      return s.set("llm/COUNT", std::to_string(n + 1));
                    }).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(vault()["llm/COUNT"], std::to_string(kThreads * kEach));
}

// The locked form commits under the caller's guard while the other thread's transaction waits. The
// 50 ms sleep gives that thread time to get through if the lock did not hold it back; once the
// guard is released, its write lands last.
TEST_F(Transactions, LockHeldFormRunsInsideTheCallersLock) {
  auto guard = credential_store_lock().acquire();
  ASSERT_TRUE(guard.ok());
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(vault_transaction_set("llm/A", "from-other").ok());
    done = true;
  });
  ASSERT_TRUE(commit_vault_transaction_locked(*guard, [](CredentialStore& s) { return s.set("llm/A", "from-holder"); }).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(vault()["llm/A"], "from-holder");
  { auto release = std::move(guard).value(); }
  other.join();
  EXPECT_EQ(vault()["llm/A"], "from-other");
}

// co_spawn's future wants a default-constructible value.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T on_shell(asio::awaitable<T> task) {
  // Spawns the task on the shell runtime's executor and blocks the test thread on the future; the
  // * unwraps the optional that optional_of added.
  return *asio::co_spawn(async::shell_runtime().executor(), optional_of(std::move(task)), asio::use_future).get();
}

// Through the async form, a throw inside staging comes back as an error status carrying the
// exception's message rather than as an exception, yet it still breaks the lock; llm/A keeps
// "pool".
TEST_F(Transactions, PoolTasksCommitAndReadAndAThrowLeavesTheStoreLocked) {
  EXPECT_TRUE(on_shell(commit_vault_transaction_async([](CredentialStore& s) { return s.set("llm/A", "pool"); })).ok());
  EXPECT_EQ(on_shell(guarded_vault_get_async("llm/A"))->value_or("-"), "pool");

  const Status thrown = on_shell(commit_vault_transaction_async([](CredentialStore&) -> Status {
    throw std::runtime_error("caller bug");
  }));
  EXPECT_EQ(thrown.error(), "caller bug");
  EXPECT_EQ(on_shell(guarded_vault_get_async("llm/A")).error().text, kStoreLockBroken);
  EXPECT_EQ(vault(), with(kBefore, "llm/A", "pool"));
}

// Keys are sorted bytewise, so "Z" comes before lowercase keys. The output is compact, string
// values are escaped and absent values are written as null, while a key or value that is not valid
// UTF-8 (a stray 0xff byte, a lone 0xc3 lead byte) is refused with kCredentialStagingError.
TEST(JournalEncoding, CompactKeyOrderedStringsAndNulls) {
  const TransactionJournal journal = {
      {"llm/LLM_API_KEY", std::nullopt}, {"gateway/SLACK_BOT_TOKEN", "xoxb-\"q\"\n"}, {"Z", "é"}};
  EXPECT_EQ(encode_transaction_journal(journal).value(),
            R"({"Z":"é","gateway/SLACK_BOT_TOKEN":"xoxb-\"q\"\n","llm/LLM_API_KEY":null})");
  EXPECT_EQ(encode_transaction_journal({{"llm/\xff", std::nullopt}}).error(), kCredentialStagingError);
  EXPECT_EQ(encode_transaction_journal({{"llm/A", "\xc3"}}).error(), kCredentialStagingError);
}

}  // namespace
}  // namespace tarn::secrets
