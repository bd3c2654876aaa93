// Broker login attempts: registration and cancellation on a registry of the
// test's own, the broken registry, the watchdog on the shell runtime with a
// scaled deadline, broker_auth_cancel through the program's dispatcher with
// the real broker port, and a cancel that meets a save blocked in the vault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "core/runtime_trust.hpp"
#include "logs/process_log.hpp"
#include "secrets/memory_backend.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The three refusal texts are held as std::string so they compare directly with error() in
// EXPECT_EQ and can sit in the rows' optionals.
const std::string kRefused(kAttemptRefused);
const std::string kUnavailable(kBrokerLoginUnavailable);
const std::string kCancelled(kAttemptCancelled);

// Polls `done` until it holds or `limit` passes; answers how long it took,
// or none.
std::optional<Clock::duration> time_until(const std::function<bool()>& done, Clock::duration limit) {
  // The clock starts here, so the answer is the time spent polling, in 2 ms steps.
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (done()) return Clock::now() - start;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the loop lets a condition that became true right at the limit still
  // count, rather than reporting none.
  if (done()) return Clock::now() - start;
  return std::nullopt;
}

// The cast truncates toward zero, so 199.9 ms reads as 199 and still passes a "< 200" check.
long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// ---- the registry ----

TEST(BrokerAttempts, RegistrationTable) {
  // A registry of the test's own, so the global one and other tests never see these ids.
  BrokerAttemptRegistry registry;
  // Holds the guard of every accepted id; erasing a guard from here is how a row ends its attempt.
  std::map<std::uint64_t, BrokerAttemptGuard> running;

  enum class Op { enter, cancel, end };
  struct Row {
    const char* name;
    Op op;
    std::uint64_t id;
    std::optional<std::string> refusal;  // for enter
  };
  // The rows run in order and each depends on what earlier rows left. Cancelling 7 moves the mark
  // from 0 to 7, so 7 and then 6 are refused while 5, entered earlier, keeps running. After the
  // cancel of 20 the mark is 20, so 20 is refused and 21 is accepted.
  const Row rows[] = {
      {"id 0 is refused", Op::enter, 0, kRefused},
      {"5 registers before any cancel", Op::enter, 5, std::nullopt},
      {"a cancel of 7, which is not running", Op::cancel, 7, std::nullopt},
      {"7 is refused after its cancel", Op::enter, 7, kRefused},
      {"a lower id 6 is refused too", Op::enter, 6, kRefused},
      {"8 is accepted", Op::enter, 8, std::nullopt},
      {"a second 8 while the first runs", Op::enter, 8, kRefused},
      {"the first 8 ends", Op::end, 8, std::nullopt},
      {"8 again once its guard ended", Op::enter, 8, std::nullopt},
      {"8 is cancelled while it runs", Op::cancel, 8, std::nullopt},
      {"the cancelled 8 ends", Op::end, 8, std::nullopt},
      {"8 stays refused after a cancel", Op::enter, 8, kRefused},
      {"a cancel of 20, which never ran", Op::cancel, 20, std::nullopt},
      {"20 is refused", Op::enter, 20, kRefused},
      {"21 is accepted", Op::enter, 21, std::nullopt},
  };
  for (const Row& row : rows) {
    switch (row.op) {
      case Op::enter: {
        auto entered = registry.register_attempt(row.id);
        if (row.refusal) {
          ASSERT_FALSE(entered) << row.name;
          EXPECT_EQ(entered.error(), *row.refusal) << row.name;
        } else {
          ASSERT_TRUE(entered) << row.name << ": " << entered.error();
          EXPECT_FALSE(entered->flag()->load()) << row.name << ": a new attempt starts uncancelled";
          EXPECT_EQ(entered->request_id(), row.id) << row.name;
          // Moving the guard into the map keeps the attempt running past this case; left in
          // `entered`, it would end at the break.
          running.emplace(row.id, std::move(entered).value());
          EXPECT_TRUE(registry.is_running(row.id)) << row.name;
        }
        break;
      }
      case Op::cancel: {
        // The mark before the cancel gives the expected one as max(before, id): a cancel of 7 with
        // the mark at 0 gives 7, and a cancel of 3 with the mark at 20 stays at 20.
        const std::uint64_t before = registry.cancelled_up_to();
        const auto it = running.find(row.id);
        // The cancel answers ok even for ids that are not running, such as 7 and 20.
        EXPECT_TRUE(registry.cancel(row.id).ok()) << row.name << ": a cancel answers null";
        EXPECT_EQ(registry.cancelled_up_to(), std::max(before, row.id)) << row.name;
        if (it != running.end()) {
          EXPECT_TRUE(it->second.flag()->load()) << row.name << ": the running flag is set";
        }
        break;
      }
      case Op::end: {
        const auto it = running.find(row.id);
        ASSERT_NE(it, running.end()) << row.name;
        // The flag handle is copied before the erase so it can still be read once the guard is
        // destroyed.
        const CancelFlag flag = it->second.flag();
        running.erase(it);
        EXPECT_TRUE(flag->load()) << row.name << ": ending the guard sets the flag";
        EXPECT_FALSE(registry.is_running(row.id)) << row.name << ": and removes the entry";
        break;
      }
    }
  }
  // The row cancels came in the order 7, 8, 20, so the mark ends at the highest of them.
  EXPECT_EQ(registry.cancelled_up_to(), 20u) << "a lower cancel never lowers it";
  EXPECT_TRUE(registry.cancel(3).ok());
  EXPECT_EQ(registry.cancelled_up_to(), 20u) << "a cancel of 3 after 20";
  // 5 was entered before any cancel, and none of the cancels of 7, 8 or 20 touched its flag.
  EXPECT_FALSE(running.at(5).flag()->load()) << "a cancel of a higher id leaves a running lower one alone";
}

TEST(BrokerAttempts, CancelAllSetsEveryRunningFlag) {
  BrokerAttemptRegistry registry;
  auto first = registry.register_attempt(11);
  auto second = registry.register_attempt(12);
  ASSERT_TRUE(first && second);
  // Sets the flag of both running attempts without touching the cancel mark, so 13, and even 10
  // below them, still register afterwards.
  registry.cancel_all();
  EXPECT_TRUE(first->flag()->load());
  EXPECT_TRUE(second->flag()->load());
  EXPECT_EQ(registry.cancelled_up_to(), 0u) << "cancel_all does not move the cancel mark";
  auto later = registry.register_attempt(13);
  ASSERT_TRUE(later) << "a later id still registers";
  EXPECT_FALSE(later->flag()->load());
  EXPECT_TRUE(registry.register_attempt(10).ok()) << "even one below the running ids";
}

TEST(BrokerAttempts, AMovedGuardEndsTheAttemptOnce) {
  BrokerAttemptRegistry registry;
  std::optional<BrokerAttemptGuard> holder;
  {
    // When this scope ends, the moved-from `entered` is destroyed; the attempt must survive that,
    // because only the guard now in holder ends it.
    auto entered = registry.register_attempt(4);
    ASSERT_TRUE(entered);
    holder.emplace(std::move(entered).value());
  }
  EXPECT_TRUE(registry.is_running(4)) << "the moved-from guard ended nothing";
  EXPECT_FALSE(holder->flag()->load());
  // Copied before the reset so the flag can be checked after the guard is gone.
  const CancelFlag flag = holder->flag();
  holder.reset();
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(registry.is_running(4));
}

// Resets the global registry on teardown so its broken state never reaches a later test; the
// MemoryVault base provides backend_.
class BrokenRegistry : public secrets::MemoryVault {
 protected:
  void TearDown() override {
    testing::reset_broker_attempt_registry();
    MemoryVault::TearDown();
  }
};

TEST_F(BrokenRegistry, EveryOperationIsUnavailableAndNothingIsCancelled) {
  // A fresh global registry, so 31 registers here whatever earlier tests did.
  testing::reset_broker_attempt_registry();
  BrokerAttemptRegistry& registry = broker_attempt_registry();
  std::optional<BrokerAttemptGuard> running;
  {
    auto entered = register_broker_attempt(31);
    ASSERT_TRUE(entered);
    running.emplace(std::move(entered).value());
  }
  const CancelFlag flag = running->flag();
  // Broken after 31 registered, so a live guard exists under a broken registry.
  testing::break_broker_attempt_registry();

  auto entered = register_broker_attempt(32);
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error(), kUnavailable) << "registration";
  const auto cancelled = registry.cancel(31);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kUnavailable) << "broker_auth_cancel";
  registry.cancel_all();
  EXPECT_FALSE(flag->load()) << "neither the cancel nor cancel_all set the running flag";

  auto entry = open_broker_vault_entry("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(entry) << entry.error();
  // The save gets the still-running guard for 31, yet the broken registry makes the saver refuse
  // before anything reaches the backend.
  const auto saved = save_broker_session(*running, *entry, BrokerSession{"upstox", json::object(), nullptr});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kUnavailable) << "the saver";
  EXPECT_TRUE(backend_->calls().empty()) << "the saver wrote nothing";

  // Ending the guard still sets its flag, but the broken registry keeps the entry for 31.
  running.reset();
  EXPECT_TRUE(flag->load()) << "an ended guard still sets its flag";
  EXPECT_TRUE(registry.is_running(31)) << "but its entry stays";
}

// ---- the watchdog ----

class Watchdog : public ::testing::Test {
 protected:
  // Waits up to 5 s for the count of running watchdogs to reach zero, so a watchdog left over from
  // any row fails the test here.
  void TearDown() override {
    // Every watchdog of the test has stopped (its flag is set by then).
    EXPECT_TRUE(time_until([] { return running_broker_watchdogs() == 0; }, 5s)) << "a watchdog is still running";
  }
  // Handed to every watchdog as a shared_ptr; each row reads its account generation as the
  // expected one when spawning.
  std::shared_ptr<SessionContext> session = std::make_shared<SessionContext>();
  BrokerAttemptRegistry registry;
};

TEST_F(Watchdog, EachReasonSetsTheFlagWithin200ms) {
  struct Row {
    const char* name;
    std::chrono::milliseconds deadline;
    std::function<void(SessionContext&)> trigger;  // none: wait for the deadline
  };
  // The two trigger rows use a 60 s deadline, so within the 5 s wait only the trigger can set the
  // flag. The third row has no trigger and a 300 ms deadline.
  const Row rows[] = {
      {"the account generation changes", 60s, [](SessionContext& s) { s.account_generation.fetch_add(1); }},
      {"a Zerodha cleanup starts", 60s, [](SessionContext&) { advance_zerodha_cleanup_generation(); }},
      {"the deadline passes", 300ms, nullptr},
  };
  // ++id gives each row a fresh id, 101, 102, 103, which the registry accepts since it never saw a
  // cancel.
  std::uint64_t id = 100;
  for (const Row& row : rows) {
    auto attempt = registry.register_attempt(++id);
    ASSERT_TRUE(attempt) << row.name;
    const CancelFlag flag = attempt->flag();
    const auto spawned = Clock::now();
    // The expected generation is the current one, so only a later change counts as a reason.
    spawn_broker_watchdog(session, flag, session->account_generation.load(), row.deadline);
    EXPECT_GE(running_broker_watchdogs(), 1u) << row.name;
    // Let the watchdog settle into its polling first.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(flag->load()) << row.name << ": nothing has happened yet";
    // For the deadline row, lateness is measured from spawn plus deadline: with 300 ms, the flag
    // must be set before spawn plus 500 ms. For the trigger rows, `from` moves to the moment of
    // the trigger.
    Clock::time_point from = spawned + row.deadline;
    if (row.trigger) {
      from = Clock::now();
      row.trigger(*session);
    }
    const auto set = time_until([&] { return flag->load(); }, 5s);
    ASSERT_TRUE(set) << row.name << ": the flag was never set";
    const auto late = Clock::now() - from;
    EXPECT_LT(ms(late), 200) << row.name << ": set " << ms(late) << " ms after the event";
    // The watchdog only sets the flag. The entry ends when `attempt` goes out of scope at the end
    // of the row, and that also lets the watchdog stop before TearDown counts.
    EXPECT_TRUE(registry.is_running(id)) << row.name << ": the watchdog never removes the entry";
  }
}

TEST_F(Watchdog, EndingTheGuardStopsItWithinOnePoll) {
  // Watchdogs still stopping from earlier tests are counted here, so every check is relative to
  // `before`.
  const std::size_t before = running_broker_watchdogs();
  std::optional<BrokerAttemptGuard> attempt;
  {
    auto entered = registry.register_attempt(7);
    ASSERT_TRUE(entered);
    attempt.emplace(std::move(entered).value());
  }
  spawn_broker_watchdog(session, attempt->flag(), session->account_generation.load(), 60s);
  EXPECT_EQ(running_broker_watchdogs(), before + 1);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(running_broker_watchdogs(), before + 1) << "it keeps watching a running attempt";
  // Ending the guard sets the flag, which the watchdog notices at its next poll and stops.
  attempt.reset();
  // One poll is 100 ms; the rest is slack for a loaded machine.
  const auto stopped = time_until([&] { return running_broker_watchdogs() == before; }, 5s);
  ASSERT_TRUE(stopped) << "the watchdog never stopped";
  EXPECT_LT(ms(*stopped), 200) << "stopped " << ms(*stopped) << " ms after the guard ended";
}

// ---- through the program ----

class BrokerCommands : public test::VaultApp {
 protected:
  // Installs the broker services on app_, so call() dispatches broker_auth_cancel to them; the
  // registry reset keeps other tests' ids out.
  void SetUp() override {
    VaultApp::SetUp();
    testing::reset_broker_attempt_registry();
    app::app_services(app_).brokers = make_broker_services();
  }
  void TearDown() override {
    testing::reset_broker_attempt_registry();
    VaultApp::TearDown();
  }
};

TEST_F(BrokerCommands, BrokerAuthCancelThroughTheDispatcher) {
  BrokerAttemptRegistry& registry = broker_attempt_registry();
  // Registered through the global registry, the same one the dispatched command cancels in.
  auto seven = register_broker_attempt(7);
  ASSERT_TRUE(seven);

  struct Row {
    const char* name;
    json args;
    std::string answer;
  };
  // Both argument errors are refused by the dispatcher before any cancel, which the loop checks
  // through the flag and the mark.
  const Row refused[] = {
      {"no requestId", json::object(),
       test::err_answer("invalid args `requestId` for command `broker_auth_cancel`: missing required argument")},
      {"a string requestId", json{{"requestId", "7"}},
       test::err_answer("invalid args `requestId` for command `broker_auth_cancel`: invalid type: a string, expected an "
                        "unsigned 64-bit integer")},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(call("broker_auth_cancel", row.args), row.answer) << row.name;
    EXPECT_FALSE(seven->flag()->load()) << row.name << ": nothing was cancelled";
    EXPECT_EQ(registry.cancelled_up_to(), 0u) << row.name << ": the cancel mark did not move";
  }

  // A numeric 7 answers null, sets the flag of the running 7 and moves the mark to 7; after that 7
  // is refused and 8 registers.
  EXPECT_EQ(call("broker_auth_cancel", json::parse(R"({"requestId":7})")), test::ok_answer(nullptr));
  EXPECT_TRUE(seven->flag()->load());
  EXPECT_EQ(registry.cancelled_up_to(), 7u);
  EXPECT_EQ(register_broker_attempt(7).error(), kRefused);
  EXPECT_TRUE(register_broker_attempt(8).ok());
}

TEST_F(BrokerCommands, TheProgramsPortReachesTheRealState) {
  // The program's own services, built from the real runtime trust rather than the fixture's, so
  // this checks that its broker port acts on the same global registry, vault and log state.
  const app::Services services = app::host_services(core::build_runtime_trust());
  auto running = register_broker_attempt(41);
  ASSERT_TRUE(running);
  services.brokers->cancel_all_broker_logins();
  EXPECT_TRUE(running->flag()->load()) << "sign-out, deletion and core_restart cancel running logins";
  EXPECT_TRUE(register_broker_attempt(42).ok()) << "and later logins still start";

  // Reads false before the key exists and true once it holds "1".
  EXPECT_EQ(services.brokers->zerodha_retirement_pending(std::nullopt).value(), false);
  put("app/AUTH_ZERODHA_RETIRE_PENDING", "1");
  EXPECT_EQ(services.brokers->zerodha_retirement_pending(std::nullopt).value(), true)
      << "the credential payload sees a pending retirement";

  tarn::testing::TempDir data;
  // The recorded logs directory is cleared before and after, so the none case holds here and no
  // path reaches later tests.
  logs::testing::forget_logs_dirs();
  EXPECT_EQ(services.brokers->logs_parent_dir(), std::nullopt) << "before the logs were opened";
  logs::record_logs_dir(data / "logs");
  // The answer is the parent of the recorded directory: data/logs gives data.
  EXPECT_EQ(services.brokers->logs_parent_dir(), data.path());
  logs::testing::forget_logs_dirs();
}

// A backend whose writes wait until the test lets them go.
class HeldWrites final : public secrets::CredentialBackend {
 public:
  explicit HeldWrites(std::shared_ptr<secrets::MemoryBackend> inner) : inner_(std::move(inner)) {}
  secrets::StoreResult<std::string> get(const secrets::EntryAddress& a) override { return inner_->get(a); }
  secrets::StoreResult<void> remove(const secrets::EntryAddress& a) override { return inner_->remove(a); }
  // Marks the write as begun and wakes wait_writing, then blocks until release() is called. The
  // condition wait gives up the mutex while blocked, so the other two methods can take it.
  secrets::StoreResult<void> set(const secrets::EntryAddress& a, std::string_view secret) override {
    std::unique_lock lock(mutex_);
    writing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return inner_->set(a, secret);
  }
  // Answers false if no write began within the limit.
  bool wait_writing(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return writing_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<secrets::MemoryBackend> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;
  bool released_ = false;
};

TEST_F(BrokerCommands, ACancelDuringASlowSaveReturnsAtOnceAndTheSaveStands) {
  // Wraps the fixture's backend_, so a released write lands there and can be read back at the end.
  auto held = std::make_shared<HeldWrites>(backend_);
  secrets::set_default_backend(held);
  auto attempt = register_broker_attempt(9);
  ASSERT_TRUE(attempt);
  const std::string connection = "00112233445566778899AABBCCDDEEFF";
  auto entry = open_broker_vault_entry(connection);
  ASSERT_TRUE(entry) << entry.error();

  // Starts as a failure, so a save that never ran fails the final check.
  Status saved = fail("not run");
  // Blocks inside HeldWrites::set until the test releases the vault.
  std::thread saver([&] { saved = save_broker_session(*attempt, *entry, BrokerSession{"fyers", json::object(), nullptr}); });
  ASSERT_TRUE(held->wait_writing(10s)) << "the save never reached the vault";

  // The vault stays held until the cancel has answered: a cancel that waited
  // for the write would never answer.
  auto cancel = std::async(std::launch::async,
                           [&] { return call("broker_auth_cancel", json::parse(R"({"requestId":9})")); });
  // Waits at most 10 s for the answer. The vault is released whatever happened, so the saver can
  // finish and join never hangs; the asserts come after the join.
  const bool answered = cancel.wait_for(10s) == std::future_status::ready;
  held->release();
  saver.join();

  ASSERT_TRUE(answered) << "the cancel waited for the vault";
  EXPECT_EQ(cancel.get(), test::ok_answer(nullptr));
  EXPECT_TRUE(attempt->flag()->load()) << "the cancel landed";
  EXPECT_TRUE(saved.ok()) << "the save that had passed its check stands";
  // The entry is stored under the connection text as given, upper case included, with the session
  // as JSON: broker id, empty credentials and a null expiry.
  EXPECT_EQ(backend_->entries("Tarn Agent Broker Connections").at(connection),
            R"({"broker_id":"fyers","credentials":{},"expires_at":null})");
}

}  // namespace
}  // namespace tarn::auth
