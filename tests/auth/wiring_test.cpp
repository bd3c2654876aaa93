// The gate and the session answers as the program reaches them: through the
// account port of host_services(), on the blocking pool, and the auth_state
// command through the dispatcher.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "auth/session_record.hpp"
#include "core/runtime_trust.hpp"
#include "paths/paths.hpp"
#include "host_app.hpp"
#include "session_fixture.hpp"
#include "shell/detail/core.hpp"

namespace tarn::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The data folder of every launch of this test process.
static const tarn::testing::PrivateDataHome kDataHome;

// co_spawn's future wants a default-constructible value.
asio::awaitable<std::optional<std::optional<std::string>>> wrapped(asio::awaitable<std::optional<std::string>> task) {
  // Awaits the gate task and wraps its answer in one more optional level, so the outer value is
  // engaged whenever the task returns and gate_on_pool can dereference it without a check.
  co_return co_await std::move(task);
}

// Spawns the wrapped gate on the shell runtime's executor and blocks the test thread on the
// future. An exception that escaped the task would rethrow from get(), so the throwing rows pass
// only if await_core_access turns the throw into its sentence.
std::optional<std::string> gate_on_pool(std::shared_ptr<AccountServices> account, shell::App app) {
  return *asio::co_spawn(async::shell_runtime().executor(), wrapped(await_core_access(std::move(account), app)),
                         asio::use_future)
              .get();
}

// An account port whose gate answers what it is told, or throws.
class ScriptedGate final : public AccountServices {
 public:
  // Set again for each table row before the call. require_core_access returns whatever it produces
  // and lets any throw propagate.
  std::function<std::optional<std::string>()> answer;
  std::optional<std::string> require_core_access(const shell::App&) override { return answer(); }
  // The remaining members give empty answers; only the gate is exercised through this port.
  AuthState read_auth_state(const shell::App&) override { return {}; }
  std::optional<AccountRecord> read_account_record(const shell::App&) override { return std::nullopt; }
  void handle_single_instance(shell::App&, const std::vector<std::string>&, const std::string&) override {}
};

// Each row checks two things: the answer that comes back, and that the gate body ran on a thread
// whose name begins with the blocking pool's prefix.
TEST(AwaitCoreAccess, RunsTheGateOnTheBlockingPoolAndAnswersAThrowWithOneSentence) {
  const shell::App app(std::make_shared<shell::Core>());
  auto gate = std::make_shared<ScriptedGate>();
  std::string ran_on;
  struct Row {
    std::string label;
    std::function<std::optional<std::string>()> answer;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"passes", [] { return std::nullopt; }, std::nullopt},
      {"refuses", [] { return std::string("Sign in before using the research core."); },
       "Sign in before using the research core."},
      {"throws", []() -> std::optional<std::string> { throw std::runtime_error("vault exploded"); },
       "The account check stopped unexpectedly."},
      {"throws something else", []() -> std::optional<std::string> { throw 7; },
       "The account check stopped unexpectedly."},
  };
  for (const Row& row : rows) {
    // The lambda captures row and ran_on by reference. gate_on_pool blocks until the task ends, so
    // row still names the current element when the gate runs.
    gate->answer = [&] {
      // Linux limits pthread names to 16 bytes, terminator included, so this buffer holds any name
      // the pool can set.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      ran_on = name;
      return row.answer();
    };
    EXPECT_EQ(gate_on_pool(gate, app), row.expected) << row.label;
    // rfind with position 0 is a starts-with test: it returns 0 only when "tarn-block" opens the
    // name.
    EXPECT_EQ(ran_on.rfind("tarn-block", 0), 0u) << row.label << " ran on " << ran_on;
  }
}

// One answer of a dispatched call.
class Reply final : public shell::ReplySink {
 public:
  // Keeps only the most recent envelope, so a second delivery overwrites the first. Waiters are
  // woken under the lock.
  void deliver(std::string envelope) override {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
    changed_.notify_all();
  }
  // The predicate covers a delivery that lands before wait starts, and spurious wakeups. If
  // nothing arrives within 10 s, the empty optional is returned and the comparison fails instead
  // of hanging the test.
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return envelope_.has_value(); });
    return envelope_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> envelope_;
};

// Runs the commands against a full HostApp, so the account port, dispatcher and data folder are
// the ones the program itself uses.
class HostAccount : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // Copied after the base SetUp so marker files land in the folder the host app reads.
    data_ = host_.data_dir;
  }

  // The program's own port from app_services, not a fake like ScriptedGate.
  AccountServices& account() { return *app::app_services(app_).account; }

  // The EXPECT records a dispatcher that refuses the command. The reply is still awaited, and in
  // that case it times out as nullopt.
  std::optional<std::string> dispatch(const std::string& command) {
    auto reply = std::make_shared<Reply>();
    EXPECT_TRUE(app::command_dispatcher().dispatch(app_, shell::Invocation(command, json::object(), "main", reply)));
    return reply->wait();
  }

  HostApp host_;
  // Bound to a member of host_. host_ is declared first, so it is constructed before this
  // reference is initialised.
  shell::App& app_ = host_.app;
};

// Walks the real gate through three states: no session, a stored session, and an updater that is
// retiring.
TEST_F(HostAccount, TheProgramsAccountPortIsTheRealGate) {
  EXPECT_EQ(account().require_core_access(app_), "Sign in before using the research core.") << "a new user";
  EXPECT_EQ(account().read_auth_state(app_), (AuthState{SessionCheck::none, false, std::nullopt}));

  // After the session entries are stored, the gate passes and the account record reflects the same
  // three values.
  ASSERT_TRUE(store_session_entries("tok", "a@b.c", "email", "1700000000").ok());
  EXPECT_EQ(account().require_core_access(app_), std::nullopt);
  EXPECT_EQ(account().read_account_record(app_), (AccountRecord{"a@b.c", "email", "1700000000"}));

  // The retiring flag wins over a valid session: the gate refuses with the update sentence and the
  // account record is hidden.
  app::app_state(app_).updater->lock()->retiring = true;
  EXPECT_EQ(account().require_core_access(app_), "The app is preparing an update. Try again after it restarts.");
  EXPECT_EQ(account().read_account_record(app_), std::nullopt);
}

TEST_F(HostAccount, AuthStateIsAnsweredThroughTheDispatcher) {
  // A sign-out left pending by the last launch, in this program's data folder.
  ASSERT_TRUE(store_session_entries("tok", "a@b.c", "email", "").ok());
  // The marker file plus a session stored with an empty fourth entry must come out as an expired
  // session with a pending sign-out.
  ASSERT_TRUE(write_cleanup_marker(data_ / ".account-cleanup-pending").ok());
  // The members keep their declared order on the way to the page.
  EXPECT_EQ(dispatch("auth_state"), R"({"ok":{"session":"expired","signout_pending":true,"notice":)" +
                                        json(signout_sentence()).dump() + "}}");
  // The gate refuses with the same notice the page is shown.
  EXPECT_EQ(account().require_core_access(app_), signout_sentence());
}

TEST_F(HostAccount, AuthStateOfANewUser) {
  // With no session and no marker, notice is serialised as JSON null rather than being left out.
  EXPECT_EQ(dispatch("auth_state"), R"({"ok":{"session":"none","signout_pending":false,"notice":null}})");
}

}  // namespace
}  // namespace tarn::auth
