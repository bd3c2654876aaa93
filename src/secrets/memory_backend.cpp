/*
 * Implements an in-memory CredentialBackend for tests. Every operation runs under one mutex:
 * record first logs the call and consults the armed faults, and only then is the map read or
 * changed. put, entries, calls and the clear methods share that lock but skip record, so they are
 * neither logged nor faulted.
 */
#include "secrets/memory_backend.hpp"

namespace tarn::secrets {

std::optional<StoreError> MemoryBackend::record(Op op, const EntryAddress& address, std::optional<std::string> value) {
  std::optional<StoreError> answer;
  for (auto& armed : faults_) {
    const Fault& f = armed.fault;
    // A fault with a user set matches only that user.
    if (f.op != op || (f.user && *f.user != address.user)) continue;
    // Every matching fault counts the call, even after an earlier fault has already answered it.
    // With nth = 2, the first get passes, the second fails and the third passes.
    ++armed.seen;
    if (!answer && (!f.nth || *f.nth == armed.seen)) answer = f.error;
  }
  // The call is logged even when a fault answers it, with `failed` set.
  calls_.push_back(Call{op, address.service, address.user, std::move(value), answer.has_value()});
  return answer;
}

StoreResult<std::string> MemoryBackend::get(const EntryAddress& address) {
  const std::lock_guard lock(mutex_);
  // An injected error comes before the lookup, so it wins over a missing entry.
  if (auto error = record(Op::get, address, std::nullopt)) return Failure{std::move(*error)};
  const auto it = store_.find({address.service, address.user});
  if (it == store_.end()) return Failure{StoreError::no_entry()};
  return it->second;
}

StoreResult<void> MemoryBackend::set(const EntryAddress& address, std::string_view secret) {
  const std::lock_guard lock(mutex_);
  // A faulted set leaves the store unchanged.
  if (auto error = record(Op::set, address, std::string(secret))) return Failure{std::move(*error)};
  store_[{address.service, address.user}] = std::string(secret);
  return Ok{};
}

StoreResult<void> MemoryBackend::remove(const EntryAddress& address) {
  const std::lock_guard lock(mutex_);
  if (auto error = record(Op::remove, address, std::nullopt)) return Failure{std::move(*error)};
  // Removing an absent entry gives no_entry.
  if (store_.erase({address.service, address.user}) == 0) return Failure{StoreError::no_entry()};
  return Ok{};
}

void MemoryBackend::inject(Fault fault) {
  const std::lock_guard lock(mutex_);
  faults_.push_back(ArmedFault{std::move(fault)});
}

void MemoryBackend::clear_faults() {
  const std::lock_guard lock(mutex_);
  faults_.clear();
}

void MemoryBackend::put(const std::string& service, const std::string& user, std::string bytes) {
  const std::lock_guard lock(mutex_);
  store_[{service, user}] = std::move(bytes);
}

std::map<std::string, std::string> MemoryBackend::entries(const std::string& service) const {
  const std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  // Keys are (service, user) pairs, so the result maps each user of `service` to its secret.
  for (const auto& [address, secret] : store_) {
    if (address.first == service) out.emplace(address.second, secret);
  }
  return out;
}

std::vector<MemoryBackend::Call> MemoryBackend::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryBackend::clear_calls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace tarn::secrets
