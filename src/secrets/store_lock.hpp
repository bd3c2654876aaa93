// The credential-store lock: one process-wide lock, held for a whole vault
// transaction or guarded read. A holder that unwinds by an exception leaves
// it broken; from then on every take answers kStoreLockBroken until the
// process restarts. Never take it twice on one thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "util/result.hpp"

namespace tarn::secrets {

inline constexpr std::string_view kStoreLockBroken = "Credential store is locked; relaunch to recover.";

class CredentialStoreLock;

// Proof of holding the lock; functions that need the lock held take one.
class StoreLockGuard {
 public:
  StoreLockGuard(StoreLockGuard&& other) noexcept;
  StoreLockGuard& operator=(StoreLockGuard&&) = delete;
  StoreLockGuard(const StoreLockGuard&) = delete;
  ~StoreLockGuard();

 private:
  friend class CredentialStoreLock;
  StoreLockGuard(CredentialStoreLock& owner, std::unique_lock<std::mutex> lock);

  CredentialStoreLock* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

class CredentialStoreLock {
 public:
  // Blocks until the lock is free; a broken lock answers kStoreLockBroken.
  Result<StoreLockGuard> acquire();
  bool broken() const { return broken_.load(); }

 private:
  friend class StoreLockGuard;
  friend void testing_reset(CredentialStoreLock&);
  std::mutex mutex_;
  std::atomic<bool> broken_{false};  // set by a guard, under mutex_
};

CredentialStoreLock& credential_store_lock();

namespace testing {
// Mends a broken lock. Only test targets call this.
void reset_credential_store_lock();
}  // namespace testing

}  // namespace tarn::secrets
