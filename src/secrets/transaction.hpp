// Vault transactions. A caller stages its changes on an overlay; the commit
// writes the previous value of every staged key into a journal entry, applies
// the changes in key order and deletes the journal. A failure puts the
// previous values back; a journal left by a crash is replayed by the next
// vault work under the credential-store lock, before anything else.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/store_lock.hpp"
#include "secrets/vault.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kReservedJournalEntry = "Reserved vault transaction entry.";
inline constexpr std::string_view kCredentialStagingError = "Cannot stage credential changes.";
inline constexpr std::string_view kSaveFailedRestored = "Credential save failed; the previous configuration was restored.";
inline constexpr std::string_view kCommitFailedRestored =
    "Credential save could not commit; the previous configuration was restored.";
inline constexpr std::string_view kRecoveryFailed =
    "Credential changes are locked because an unfinished vault transaction could not be recovered. Unlock the "
    "credential store and retry.";

// Key -> new value, or none for a deletion; in byte order of keys.
using ChangeMap = std::map<std::string, std::optional<std::string>, std::less<>>;
// Key -> value before the transaction, or none when it was absent.
using TransactionJournal = std::map<std::string, std::optional<std::string>, std::less<>>;

// The overlay of one transaction. Reads see what is staged; unstaged keys are
// read from the inner store. Staging never fails. Not shared between threads.
class StagedChanges final : public CredentialStore {
 public:
  explicit StagedChanges(CredentialStore& inner) : inner_(inner) {}

  Result<std::optional<std::string>> get(std::string_view key) override;
  Status set(std::string_view key, std::string_view value) override;
  Status remove(std::string_view key) override;

  const ChangeMap& changes() const { return changes_; }

 private:
  CredentialStore& inner_;
  ChangeMap changes_;
};

// The caller's part of a transaction: stage changes (and read) through the
// store it is given; an error text ends the transaction with nothing written.
using StageChanges = std::function<Status(CredentialStore&)>;

// Compact JSON, members in key order. Fails when a key or value is not UTF-8.
Result<std::string> encode_transaction_journal(const TransactionJournal& journal);

// Replays a leftover journal, if any. Any failure answers kRecoveryFailed and
// leaves the journal for a later attempt.
Status recover_vault_transaction(const StoreLockGuard& held);

// A whole transaction under the credential-store lock. Errors are shown texts.
Status commit_vault_transaction(const StageChanges& changes);
// The same steps, for a caller that already holds the lock.
Status commit_vault_transaction_locked(const StoreLockGuard& held, const StageChanges& changes);

// The two common forms: one key set, one key deleted.
Status vault_transaction_set(std::string_view key, std::string_view value);
Status vault_transaction_delete(std::string_view key);

}  // namespace tarn::secrets
