// The credential-store lock: one process-wide lock, held for a whole vault
// transaction or guarded read. A holder that unwinds by an exception leaves
// it broken; from then on every take answers kStoreLockBroken until the
// process restarts. Never take it twice on one thread.
//
// Once start-up has chosen the backend, the lock also keeps every other
// process on the same store out for as long as it is held (the credentials
// file's own locks, or a lock file beside it in the data folder for the
// Secret Service): no other instance can replay a journal that this one is
// still applying. That wait is bounded; past it the take fails with the
// backend's "no storage access" text naming the lock file. Where the data
// folder's file system gives the Secret Service's lock file no lock at all,
// a lock file in the user's runtime folder stands in for it, and where that
// gives none either this lock alone keeps the store
// (hold_store_across_processes).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kStoreLockBroken = "Credential store is locked; relaunch to recover.";

class CredentialStoreLock;

// What keeps other processes out while a guard lives; released with it.
class CrossProcessHold {
 public:
  virtual ~CrossProcessHold() = default;
};

// Proof of holding the lock; functions that need the lock held take one.
class StoreLockGuard {
 public:
  StoreLockGuard(StoreLockGuard&& other) noexcept;
  StoreLockGuard& operator=(StoreLockGuard&&) = delete;
  StoreLockGuard(const StoreLockGuard&) = delete;
  ~StoreLockGuard();

 private:
  friend class CredentialStoreLock;
  StoreLockGuard(CredentialStoreLock& owner, std::unique_lock<std::timed_mutex> lock,
                 std::unique_ptr<CrossProcessHold> hold);

  CredentialStoreLock* owner_;
  std::unique_lock<std::timed_mutex> lock_;
  std::unique_ptr<CrossProcessHold> hold_;  // released before lock_
  int exceptions_at_entry_;
};

class CredentialStoreLock {
 public:
  // Waits for the lock within the store's bound (credentials_lock_deadline):
  // past it the answer is the vault's text of kCredentialsStoreInUse, since
  // only another thread of this process holds it. A broken lock answers
  // kStoreLockBroken. Then takes the hold on other processes by the same
  // deadline (no_storage_access's vault text when it cannot be had).
  Result<StoreLockGuard> acquire();
  bool broken() const { return broken_.load(); }

 private:
  friend class StoreLockGuard;
  friend void testing_reset(CredentialStoreLock&);
  std::timed_mutex mutex_;
  std::atomic<bool> broken_{false};  // set by a guard, under mutex_
};

CredentialStoreLock& credential_store_lock();

namespace testing {
// Mends a broken lock. Only test targets call this.
void reset_credential_store_lock();
}  // namespace testing

}  // namespace tarn::secrets
