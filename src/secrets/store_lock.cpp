#include "secrets/store_lock.hpp"

#include <exception>

#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/vault.hpp"
#include "util/log.hpp"

namespace tarn::secrets {

StoreLockGuard::StoreLockGuard(CredentialStoreLock& owner, std::unique_lock<std::timed_mutex> lock,
                               std::unique_ptr<CrossProcessHold> hold)
    : owner_(&owner), lock_(std::move(lock)), hold_(std::move(hold)), exceptions_at_entry_(std::uncaught_exceptions()) {}

StoreLockGuard::StoreLockGuard(StoreLockGuard&& other) noexcept
    : owner_(other.owner_),
      lock_(std::move(other.lock_)),
      hold_(std::move(other.hold_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

StoreLockGuard::~StoreLockGuard() {
  if (!lock_.owns_lock()) return;
  // Released while an exception unwinds the holder: whatever it was doing to
  // the store may be half done, so nobody may use the store again.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    owner_->broken_ = true;
    log::error("secrets::store_lock", "a task failed while holding the credential store; it stays locked");
  }
}

Result<StoreLockGuard> CredentialStoreLock::acquire() {
  // One deadline for the whole take: this lock, then the other processes'.
  const auto deadline = credentials_lock_deadline();
  std::unique_lock lock(mutex_, deadline);
  if (!lock.owns_lock()) {
    return fail(format_vault_error(map_backend_error(StoreError::no_storage_access(std::string(kCredentialsStoreInUse)))));
  }
  if (broken_) return fail(std::string(kStoreLockBroken));
  auto hold = hold_store_across_processes(deadline);
  if (!hold) return fail(std::move(hold).error());
  return StoreLockGuard(*this, std::move(lock), std::move(hold).value());
}

CredentialStoreLock& credential_store_lock() {
  static CredentialStoreLock* lock = new CredentialStoreLock;  // never destroyed
  return *lock;
}

void testing_reset(CredentialStoreLock& lock) {
  const std::lock_guard hold(lock.mutex_);
  lock.broken_ = false;
}

namespace testing {
void reset_credential_store_lock() { testing_reset(credential_store_lock()); }
}  // namespace testing

}  // namespace tarn::secrets
