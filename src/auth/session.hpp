// The account-session context that the application state holds for the whole
// process. The account subsystem grows it; the rest of the host relies on
// these three parts only.
#pragma once

#include <atomic>
#include <cstdint>

#include "async/mutex.hpp"

namespace tarn::auth {

struct SessionContext {
  // Held by the account operations while they run, and by the secret,
  // provider and plugin commands from before the command gate until their
  // answer is ready. Guards no data; may be held across waits. Taken before
  // the credential-store lock, which is taken before the credentials-file lock.
  async::AsyncMutex account_operation;
  // Changes whenever the signed-in account changes.
  std::atomic<std::uint64_t> account_generation{0};
  // The running core has received its credentials.
  std::atomic<bool> hydrated{false};
};

}  // namespace tarn::auth
