/*
 * Runs journaled vault transactions: the caller stages into a StagedChanges overlay, then the
 * commit saves each touched key's prior vault value as a JSON journal entry, applies the changes
 * and deletes the journal. recover_vault_transaction restores the journaled values and runs at the
 * start of every commit, so an interrupted commit is undone before new work. The guard parameters
 * only prove that the credential-store lock is held.
 */
#include "secrets/transaction.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

Status recovery_failed() { return fail(std::string(kRecoveryFailed)); }

// The journal as stored, or nothing when it is not a journal we wrote.
std::optional<TransactionJournal> parse_journal(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // An empty object is refused because a commit with no changes writes no journal, so "{}" was
  // never written by a commit.
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  TransactionJournal journal;
  for (const auto& [key, value] : parsed->items()) {
    // The journal key itself cannot appear, because commits refuse to stage it.
    if (key == kTransactionJournalKey) return std::nullopt;
    if (value.is_string()) {
      journal.emplace(key, value.get<std::string>());
    } else if (value.is_null()) {
      journal.emplace(key, std::nullopt);
    } else {
      return std::nullopt;
    }
  }
  return journal;
}

}  // namespace

Result<std::optional<std::string>> StagedChanges::get(std::string_view key) {
  // A staged deletion is found here too and reads as absent without asking the inner store.
  if (const auto it = changes_.find(key); it != changes_.end()) return it->second;
  return inner_.get(key);
}

Status StagedChanges::set(std::string_view key, std::string_view value) {
  changes_.insert_or_assign(std::string(key), std::string(value));
  return Ok{};
}

Status StagedChanges::remove(std::string_view key) {
  changes_.insert_or_assign(std::string(key), std::nullopt);
  return Ok{};
}

Result<std::string> encode_transaction_journal(const TransactionJournal& journal) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, previous] : journal) {
    // Checked first because nlohmann's dump throws on invalid UTF-8 under its default error
    // handler.
    if (!is_valid_utf8(key) || (previous && !is_valid_utf8(*previous))) return fail(std::string(kCredentialStagingError));
    object[key] = previous ? nlohmann::json(*previous) : nlohmann::json(nullptr);
  }
  // std::map members: byte order of keys, as the journal's own order.
  return object.dump();
}

Status recover_vault_transaction(const StoreLockGuard&) {
  auto stored = vault_get(kTransactionJournalKey);
  if (!stored) return recovery_failed();
  if (!stored->has_value()) return Ok{};
  const auto journal = parse_journal(**stored);
  if (!journal) return recovery_failed();
  for (const auto& [key, previous] : *journal) {
    const Status restored = previous ? vault_set(key, *previous) : vault_delete(key);
    if (!restored) return recovery_failed();
  }
  // The journal is deleted only after every key is restored, so a failure midway keeps it for the
  // next attempt.
  if (!vault_delete(kTransactionJournalKey)) return recovery_failed();
  return Ok{};
}

Status commit_vault_transaction_locked(const StoreLockGuard& held, const StageChanges& changes) {
  // Any leftover journal is replayed first, so the prior values read below come from a settled
  // store.
  if (auto recovered = recover_vault_transaction(held); !recovered) return recovered;

  SecretVault vault;
  StagedChanges staged(vault);
  if (auto refused = changes(staged); !refused) return refused;
  const ChangeMap& staged_changes = staged.changes();
  // With no changes nothing is written, not even a journal.
  if (staged_changes.empty()) return Ok{};
  if (staged_changes.contains(kTransactionJournalKey)) return fail(std::string(kReservedJournalEntry));

  TransactionJournal journal;
  for (const auto& [key, change] : staged_changes) {
    auto previous = vault.get(key);
    if (!previous) return fail(std::move(previous).error());
    journal.emplace(key, std::move(previous).value());
  }
  auto encoded = encode_transaction_journal(journal);
  if (!encoded) return fail(std::string(kCredentialStagingError));
  // The journal is stored before any key changes, so if this write fails the store is untouched.
  if (auto written = vault.set(kTransactionJournalKey, *encoded); !written) return written;

  for (const auto& [key, change] : staged_changes) {
    const Status applied = change ? vault.set(key, *change) : vault.remove(key);
    if (!applied) {
      // Recovery also rewrites keys not yet applied to their prior values, and its own failure
      // text wins over kSaveFailedRestored.
      if (auto recovered = recover_vault_transaction(held); !recovered) return recovered;
      return fail(std::string(kSaveFailedRestored));
    }
  }

  if (!vault.remove(kTransactionJournalKey)) {
    // All changes landed but the journal stayed, so they are rolled back.
    if (auto recovered = recover_vault_transaction(held); !recovered) return recovered;
    return fail(std::string(kCommitFailedRestored));
  }
  return Ok{};
}

Status commit_vault_transaction(const StageChanges& changes) {
  if (auto refused = check_folder_refusal(); !refused) return fail(format_vault_error(refused.error()));
  // Folder refusal is checked before locking so that its own sentence is the answer; the guard
  // holds the lock until this returns.
  auto guard = credential_store_lock().acquire();
  if (!guard) return fail(std::move(guard).error());
  return commit_vault_transaction_locked(*guard, changes);
}

Status vault_transaction_set(std::string_view key, std::string_view value) {
  return commit_vault_transaction([&](CredentialStore& store) { return store.set(key, value); });
}

Status vault_transaction_delete(std::string_view key) {
  return commit_vault_transaction([&](CredentialStore& store) { return store.remove(key); });
}

}  // namespace tarn::secrets
