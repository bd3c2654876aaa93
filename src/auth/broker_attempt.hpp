// Broker login attempts. Every broker and Kite login that the interface starts
// is an attempt named by the interface's request id: it is entered in one
// process-wide registry, the interface may cancel it (broker_auth_cancel),
// and a watchdog ends it when the signed-in account changes, a Zerodha
// cleanup starts or its deadline passes. An attempt only carries a flag; the
// login flows look at it at their own steps.
//
// Locks: the registry's mutex guards its map and `cancelled_up_to` and is
// held only for one look or change, never across a vault write or any other
// I/O, so that broker_auth_cancel, a sync command on the GTK thread, never
// waits on a save. A saver checks the attempt under the mutex, releases it
// and only then writes; a cancel that lands after that check returns at once
// and the save stands. A holder that unwinds by an exception breaks the
// registry until the process restarts (see each operation for what it does
// then).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "auth/session.hpp"
#include "util/breakable_mutex.hpp"
#include "util/result.hpp"

namespace tarn::auth {

inline constexpr std::string_view kAttemptRefused = "That broker login was cancelled or is already running.";
inline constexpr std::string_view kAttemptCancelled = "Broker login was cancelled.";
inline constexpr std::string_view kBrokerLoginUnavailable = "Broker login is unavailable.";

// How long an attempt may run, counted from its watchdog's first turn.
inline constexpr std::chrono::milliseconds kBrokerAttemptDeadline = std::chrono::seconds(300);
// How often a watchdog looks.
inline constexpr std::chrono::milliseconds kBrokerWatchdogPoll = std::chrono::milliseconds(100);

// One attempt's cancel flag, shared by the registry entry, the guard, the
// watchdog and any window that watches the attempt. It starts false and,
// once true, stays true; it is set by exchange and read by loads, no lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class BrokerAttemptRegistry;

// The running attempt's handle, owned by the command body (kept in its
// coroutine frame). Ending it, on every way out of the body including an
// abandoned body, sets the flag and then removes the registry entry of its
// id, whatever flag that entry holds; a broken registry keeps the entry.
class BrokerAttemptGuard {
 public:
  BrokerAttemptGuard(BrokerAttemptGuard&& other) noexcept;
  BrokerAttemptGuard& operator=(BrokerAttemptGuard&&) = delete;
  BrokerAttemptGuard(const BrokerAttemptGuard&) = delete;
  ~BrokerAttemptGuard();

  const CancelFlag& flag() const { return flag_; }
  std::uint64_t request_id() const { return request_id_; }

 private:
  friend class BrokerAttemptRegistry;
  BrokerAttemptGuard(BrokerAttemptRegistry& registry, std::uint64_t request_id, CancelFlag flag);

  BrokerAttemptRegistry* registry_;
  std::uint64_t request_id_;
  CancelFlag flag_;
};

class BrokerAttemptRegistry {
 public:
  // Refuses id 0, any id not above `cancelled_up_to` and an id already
  // running with kAttemptRefused; a broken registry answers
  // kBrokerLoginUnavailable. Otherwise enters a new false flag.
  Result<BrokerAttemptGuard> register_attempt(std::uint64_t request_id);

  // broker_auth_cancel: raises `cancelled_up_to` to `request_id` (never
  // lowers it) and sets the flag of that attempt when it runs. An unknown
  // or finished id is no error. A broken registry: kBrokerLoginUnavailable.
  Status cancel(std::uint64_t request_id);

  // Sets the flag of every running attempt; `cancelled_up_to` is unchanged,
  // so later ids still register. A broken registry cancels nothing.
  void cancel_all();

  // The savers' last look before a write: kBrokerLoginUnavailable when the
  // registry is broken, kAttemptCancelled when `flag` is set. The mutex is
  // released before this returns; the caller writes after.
  Status check_before_save(const CancelFlag& flag);

  // What tests and diagnostics read.
  std::uint64_t cancelled_up_to();
  bool is_running(std::uint64_t request_id);
  bool broken() const { return mutex_.broken(); }

 private:
  friend class BrokerAttemptGuard;
  friend void testing_reset(BrokerAttemptRegistry&, bool broken);

  void end(std::uint64_t request_id);

  BreakableMutex mutex_{"the broker login registry"};
  std::map<std::uint64_t, CancelFlag> attempts_;  // guarded by mutex_
  std::uint64_t cancelled_up_to_ = 0;            // guarded by mutex_
};

// The process's registry, created on first use and never destroyed.
BrokerAttemptRegistry& broker_attempt_registry();

// The process registry's register_attempt.
Result<BrokerAttemptGuard> register_broker_attempt(std::uint64_t request_id);

// kAttemptCancelled when the flag is set; takes no lock.
Status check_broker_attempt(const CancelFlag& flag);

// Starts the attempt's watchdog on the shell runtime and returns at once.
// It keeps its own references to `session` and `flag` and reads
// zerodha_cleanup_generation now. Every `kBrokerWatchdogPoll` it stops when
// the flag is set, and sets the flag and stops when the account generation
// differs from `account_generation`, when the cleanup generation differs
// from the one read here, or when `deadline` has passed since its first
// turn. It never removes the registry entry.
void spawn_broker_watchdog(std::shared_ptr<const SessionContext> session, CancelFlag flag,
                           std::uint64_t account_generation,
                           std::chrono::milliseconds deadline = kBrokerAttemptDeadline);

// How many watchdogs have not stopped yet.
std::size_t running_broker_watchdogs();

namespace testing {
// Breaks a registry as a holder that unwound would. Only test targets call
// this.
void break_broker_attempt_registry(BrokerAttemptRegistry& registry = broker_attempt_registry());
// Makes a registry fresh: no attempts, `cancelled_up_to` 0, not broken.
// Only test targets call this.
void reset_broker_attempt_registry(BrokerAttemptRegistry& registry = broker_attempt_registry());
}  // namespace testing

}  // namespace tarn::auth
