/*
 * Implements the supervisor record's snapshot readers, the last-resort group kill and the cancel
 * registry. The registry keeps each signal in an optional, so a cancelled id keeps its entry until
 * its request removes it. Signals are always set after the mutex is released.
 */
#include "core/state.hpp"

#include <signal.h>

#include <vector>

namespace tarn::core {

CoreStatus read_core_status(SupervisorShared& supervisor) { return supervisor.status.snapshot(); }

std::optional<CoreEndpoint> read_core_endpoint(SupervisorShared& supervisor) { return supervisor.live.snapshot(); }

bool kill_recorded_core_group(SupervisorShared& supervisor) {
  auto group = supervisor.core_group.lock();
  if (!*group) return false;
  ::kill(-static_cast<pid_t>(**group), SIGKILL);
  return true;
}

SupervisorChannels SupervisorChannels::make() {
  auto [sender, receiver] = SupervisorChannel::make();
  return SupervisorChannels{std::move(sender), std::move(receiver)};
}

// Relaxed ordering suffices because only uniqueness of the returned ids matters.
std::uint64_t CancelRegistry::next_request_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

bool CancelRegistry::add(std::uint64_t request_id, Signal signal) {
  std::lock_guard lock(mutex_);
  return requests_.try_emplace(request_id, std::move(signal)).second;
}

void CancelRegistry::remove(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  requests_.erase(request_id);
}

bool CancelRegistry::cancel(std::uint64_t request_id) {
  std::optional<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(request_id);
    if (it == requests_.end()) return false;
    // Swapping leaves an empty optional in the entry, so the id stays taken and a second cancel
    // finds no signal.
    signal.swap(it->second);
  }
  return signal && signal->set();
}

void CancelRegistry::cancel_all() {
  std::vector<Signal> signals;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, signal] : requests_) {
      // Signals are moved out and entries emptied under the lock, then set after it is released.
      if (signal) signals.push_back(std::move(*signal));
      signal.reset();
    }
  }
  for (auto& signal : signals) signal.set();
}

std::size_t CancelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

}  // namespace tarn::core
