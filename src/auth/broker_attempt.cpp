/*
 * A process-wide registry of running broker login attempts, each keyed by a non-zero request id
 * and given a shared cancel flag. register_attempt hands back a move-only guard; destroying it
 * raises the flag and removes the entry. cancel raises one attempt's flag and a high-water mark
 * that refuses any later registration at or below it. A detached watchdog coroutine on the shell
 * runtime polls an attempt and raises its flag once the account generation or the Zerodha cleanup
 * generation moves, or its time limit passes. Registry calls work under a BreakableMutex that
 * tests can mark broken, after which most of them answer kBrokerLoginUnavailable or do nothing.
 */
#include "auth/broker_attempt.hpp"

#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "auth/broker_cleanup.hpp"
#include "util/log.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kTarget = "auth::broker_attempt";

// Counts live watchdog frames; running_broker_watchdogs reads it.
std::atomic<std::size_t> watchdogs_running{0};

// ---- the watchdog ----

// Counts one watchdog for as long as its frame lives, also when the runtime
// drops the frame without resuming it.
class WatchdogCount {
 public:
  WatchdogCount() { ++watchdogs_running; }
  WatchdogCount(const WatchdogCount&) = delete;
  WatchdogCount& operator=(const WatchdogCount&) = delete;
  ~WatchdogCount() { --watchdogs_running; }
};

struct WatchState {
  std::shared_ptr<const SessionContext> session;
  CancelFlag flag;
  std::uint64_t account_generation;
  std::uint64_t cleanup_generation;
  std::chrono::milliseconds limit;
  // The count is held by pointer because WatchdogCount can be neither copied nor moved, while
  // WatchState must move into the coroutine.
  std::unique_ptr<WatchdogCount> count;  // lives as long as the watchdog's frame
};

// True once the account changed, a Zerodha cleanup started or the deadline passed.
bool attempt_outlived(const WatchState& state, std::chrono::steady_clock::time_point deadline) {
  // Both generations were taken at spawn. For example, if the spawn saw account generation 4 and
  // the session now holds 5, the attempt has outlived its account.
  if (state.session->account_generation.load() != state.account_generation) return true;
  if (zerodha_cleanup_generation() != state.cleanup_generation) return true;
  return std::chrono::steady_clock::now() >= deadline;
}

asio::awaitable<void> watch_broker_attempt(WatchState state) {
  // The deadline counts from when the coroutine body first runs, not from the spawn call.
  const auto deadline = std::chrono::steady_clock::now() + state.limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The flag is checked before each poll, so a guard destroyed or a cancel made elsewhere ends the
  // watchdog at its next wake-up, at most kBrokerWatchdogPoll later.
  while (!state.flag->load()) {
    if (attempt_outlived(state, deadline)) {
      state.flag->exchange(true);
      break;
    }
    timer.expires_after(kBrokerWatchdogPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// ---- the guard ----

BrokerAttemptGuard::BrokerAttemptGuard(BrokerAttemptRegistry& registry, std::uint64_t request_id, CancelFlag flag)
    : registry_(&registry), request_id_(request_id), flag_(std::move(flag)) {}

BrokerAttemptGuard::BrokerAttemptGuard(BrokerAttemptGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), request_id_(other.request_id_), flag_(std::move(other.flag_)) {}

// A moved-from guard has a null registry and does nothing, so each attempt is raised and ended
// exactly once.
BrokerAttemptGuard::~BrokerAttemptGuard() {
  if (!registry_) return;
  // The flag first: the watchdog and any window stop on it even when the
  // entry cannot be removed.
  flag_->exchange(true);
  registry_->end(request_id_);
}

// ---- the registry ----

Result<BrokerAttemptGuard> BrokerAttemptRegistry::register_attempt(std::uint64_t request_id) {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kBrokerLoginUnavailable));
  // For example, after cancel(7), registering 5 or 7 is refused while 8 is accepted; 0 and an id
  // that is already running are refused too.
  if (request_id == 0 || request_id <= cancelled_up_to_ || attempts_.contains(request_id)) {
    return fail(std::string(kAttemptRefused));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  attempts_.emplace(request_id, flag);
  return BrokerAttemptGuard(*this, request_id, std::move(flag));
}

Status BrokerAttemptRegistry::cancel(std::uint64_t request_id) {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kBrokerLoginUnavailable));
  // The mark only rises: cancel(3) after cancel(7) leaves it at 7, yet still raises attempt 3's
  // flag if that attempt is running. Cancelling an id that is not yet registered refuses its later
  // registration.
  if (request_id > cancelled_up_to_) cancelled_up_to_ = request_id;
  if (const auto it = attempts_.find(request_id); it != attempts_.end()) it->second->exchange(true);
  return Ok{};
}

void BrokerAttemptRegistry::cancel_all() {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return;
  // Raises every flag but leaves the entries and the mark in place; each guard still removes its
  // own entry when destroyed.
  for (const auto& [id, flag] : attempts_) flag->exchange(true);
}

// The flag is read under the registry mutex, so a cancel or cancel_all that has already returned
// is always seen here.
Status BrokerAttemptRegistry::check_before_save(const CancelFlag& flag) {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kBrokerLoginUnavailable));
  return check_broker_attempt(flag);
}

// This and is_running still answer when the mutex is marked broken.
std::uint64_t BrokerAttemptRegistry::cancelled_up_to() {
  const BreakableMutex::Hold hold(mutex_);
  return cancelled_up_to_;
}

bool BrokerAttemptRegistry::is_running(std::uint64_t request_id) {
  const BreakableMutex::Hold hold(mutex_);
  return attempts_.contains(request_id);
}

void BrokerAttemptRegistry::end(std::uint64_t request_id) {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return;
  attempts_.erase(request_id);
}

BrokerAttemptRegistry& broker_attempt_registry() {
  static BrokerAttemptRegistry* registry = new BrokerAttemptRegistry;  // never destroyed
  return *registry;
}

Result<BrokerAttemptGuard> register_broker_attempt(std::uint64_t request_id) {
  return broker_attempt_registry().register_attempt(request_id);
}

Status check_broker_attempt(const CancelFlag& flag) {
  if (flag->load()) return fail(std::string(kAttemptCancelled));
  return Ok{};
}

// ---- the watchdog ----

void spawn_broker_watchdog(std::shared_ptr<const SessionContext> session, CancelFlag flag,
                           std::uint64_t account_generation, std::chrono::milliseconds deadline) {
  // The cleanup generation is taken now and compared on every poll. The count is created here, so
  // the watchdog is counted from the spawn even if its frame never runs.
  WatchState state{std::move(session), std::move(flag), account_generation, zerodha_cleanup_generation(), deadline,
                   std::make_unique<WatchdogCount>()};
  async::spawn_detached(async::shell_runtime().executor(), watch_broker_attempt(std::move(state)),
                        std::string(kTarget));
}

std::size_t running_broker_watchdogs() { return watchdogs_running.load(); }

// A broken reset only marks the mutex; an unbroken one also clears the attempts and the mark so
// the next test starts fresh.
void testing_reset(BrokerAttemptRegistry& registry, bool broken) {
  BreakableMutex::Hold hold(registry.mutex_);
  hold.set_broken(broken);
  if (broken) return;
  registry.attempts_.clear();
  registry.cancelled_up_to_ = 0;
}

namespace testing {
void break_broker_attempt_registry(BrokerAttemptRegistry& registry) { testing_reset(registry, true); }
void reset_broker_attempt_registry(BrokerAttemptRegistry& registry) { testing_reset(registry, false); }
}  // namespace testing

}  // namespace tarn::auth
