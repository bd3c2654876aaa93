// Sign-in attempts: registration, supersession, cancel, time-out, stale
// reports, completion and its refusals, with durations of a second or less.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <thread>

#include "account_fixture.hpp"
#include "async/runtime.hpp"
#include "auth/session_record.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The deadline is now plus lifetime on the steady clock. The generation field starts at 0, and
// registration sets the current one; the first test reads back 2 after a second registration.
PendingSignIn google_entry(std::chrono::steady_clock::duration lifetime = 1s) {
  return PendingSignIn{"nonce-1", "verifier-1", "http://127.0.0.1:1234/callback",
                       std::chrono::steady_clock::now() + lifetime, 0};
}

class SignIn : public AccountFixture {
 protected:
  // Each helper drives one coroutine through test::on_shell and answers its result to the test
  // thread.
  std::optional<std::string> register_entry(std::string state, PendingSignIn entry = google_entry()) {
    return test::on_shell(register_pending_sign_in(session(), std::move(state), std::move(entry)));
  }
  std::optional<PendingSignIn> take(std::string state) {
    return test::on_shell(take_pending_sign_in(session(), std::move(state)));
  }
  std::optional<std::string> finish(PendingSignIn pending, IssuedSession issued, std::string provider = "google") {
    const SignInScope scope = sign_in_scope();
    return test::on_shell(finish_sign_in(scope, std::move(pending), std::move(issued), std::move(provider)));
  }
  void report(std::string detail, std::uint64_t generation) {
    const SignInScope scope = sign_in_scope();
    test::on_shell(report_sign_in_failure(scope, std::move(detail), generation));
  }
  void cancel() {
    const SignInScope scope = sign_in_scope();
    test::on_shell(cancel_pending_sign_ins(scope));
  }
  std::size_t pending_count() {
    // The try_lock checks that no routine left the registry lock held, and the guard covers the
    // read of entries until return.
    auto guard = session().sign_ins.lock.try_lock();
    EXPECT_TRUE(guard.has_value()) << "the registry lock was left held";
    return session().sign_ins.entries.size();
  }
  std::uint64_t generation() { return session().account_generation.load(); }
  void start_watcher(std::string state, std::chrono::milliseconds after) {
    // Detached on the shell executor, the watcher runs alongside the test thread. Its outcome
    // shows only in events, after the caller sleeps.
    asio::co_spawn(async::shell_runtime().executor(), sign_in_timeout(sign_in_scope(), std::move(state), after),
                   asio::detached);
  }
};

TEST_F(SignIn, ASecondRegistrationDropsTheFirstSilentlyAndTheFirstsCompletionFindsNothing) {
  ASSERT_EQ(register_entry("first"), std::nullopt);
  // Each registration raises the generation by one, so the second leaves it at 2 and its entry
  // carries that number.
  EXPECT_EQ(generation(), 1u);
  ASSERT_EQ(register_entry("second"), std::nullopt);
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(pending_count(), 1u);
  EXPECT_EQ(take("first"), std::nullopt) << "the first browser callback is ignored";
  const auto second = take("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->code_verifier, "verifier-1");
  EXPECT_EQ(take("second"), std::nullopt) << "an entry is handed out once";
  EXPECT_TRUE(events().empty());
}

TEST_F(SignIn, CancelSendsOneEventOnlyWhenSomethingWasPending) {
  cancel();
  EXPECT_TRUE(events().empty()) << "nothing pending";
  // The cancel takes the generation from 0 to 1, the registration takes it to 2, and the second
  // cancel takes it to 3.
  EXPECT_EQ(generation(), 1u) << "a cancel raises the generation in any case";

  ASSERT_EQ(register_entry("a"), std::nullopt);
  cancel();
  EXPECT_EQ(events(), std::vector{failed_event("Sign-in cancelled.")});
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(generation(), 3u);
  EXPECT_FALSE(session().sign_in_lock.is_locked());
}

TEST_F(SignIn, TheTimeOutTable) {
  struct Row {
    std::string name;
    bool taken_first;   // the completion took the entry before the watcher woke
    bool superseded;    // a newer attempt replaced it
    std::vector<SentEvent> expected;
  };
  const std::vector<Row> rows = {
      {"pending when the watcher wakes", false, false,
       {failed_event("Google sign-in didn't complete: Sign-in timed out — the browser never returned.")}},
      {"taken by its completion", true, false, {}},
      {"superseded by a newer attempt", false, true, {}},
  };
  for (const Row& row : rows) {
    events_->clear();
    ASSERT_EQ(register_entry("watched"), std::nullopt) << row.name;
    // A 150 ms watcher with a 400 ms sleep after it ensures the watcher has woken before events
    // are read.
    start_watcher("watched", 150ms);
    if (row.taken_first) {
      ASSERT_TRUE(take("watched")) << row.name;
    }
    if (row.superseded) {
      ASSERT_EQ(register_entry("newer"), std::nullopt) << row.name;
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events(), row.expected) << row.name;
    // Cancel may send an event when something is still pending. events_ is cleared at the start of
    // each row, so that event cannot reach the next row's check.
    cancel();  // clean slate for the next row
  }
}

TEST_F(SignIn, AFailureReportedForAStaleGenerationSendsNothing) {
  ASSERT_EQ(register_entry("a"), std::nullopt);
  const std::uint64_t first = generation();
  ASSERT_EQ(register_entry("b"), std::nullopt);
  // The first attempt's generation stopped matching at the second registration, so this report is
  // dropped and the second entry stays.
  report("The account server could not be reached.", first);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(pending_count(), 1u) << "the current attempt goes on";

  report("The account server could not be reached.", generation());
  EXPECT_EQ(events(), std::vector{failed_event("The account server could not be reached.")});
  EXPECT_EQ(pending_count(), 0u);
  report("again", generation() - 1);
  EXPECT_EQ(events().size(), 1u) << "a failed attempt is not failed twice";
}

TEST_F(SignIn, AnExchangeThatFinishesAfterTheDeadlineIsRefusedAndStoresNothing) {
  // A 200 ms lifetime, taken at once and finished after 300 ms. finish checks the deadline itself,
  // so a timely take is not enough.
  ASSERT_EQ(register_entry("late", google_entry(200ms)), std::nullopt);
  auto pending = take("late");
  ASSERT_TRUE(pending) << "taken before its deadline";
  std::this_thread::sleep_for(300ms);  // the exchange takes its time
  const auto finished = finish(*pending, {"server-token", "a@b.c"});
  EXPECT_EQ(finished, "This sign-in was cancelled or superseded. Try again.");
  // finish only returns the sentence, and the event comes from this report. The report goes
  // through because nothing has raised the generation since the entry was taken.
  report(*finished, pending->generation);
  EXPECT_EQ(events(), std::vector{failed_event("This sign-in was cancelled or superseded. Try again.")});
  EXPECT_FALSE(vault().contains(app("AUTH_SESSION_TOKEN")));

  // An entry past its deadline is dropped by the look-up itself.
  ASSERT_EQ(register_entry("expired", google_entry(50ms)), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(take("expired"), std::nullopt);
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(SignIn, ACompletionOfASupersededAttemptIsRefused) {
  ASSERT_EQ(register_entry("old"), std::nullopt);
  auto old = take("old");
  ASSERT_TRUE(old);
  // The cancel raises the generation after the take, so finish sees a mismatch. The registry was
  // already empty, so the cancel sends nothing.
  cancel();
  EXPECT_EQ(finish(*old, {"server-token", std::nullopt}), "This sign-in was cancelled or superseded. Try again.");
  EXPECT_FALSE(vault().contains(app("AUTH_SESSION_TOKEN")));
  EXPECT_TRUE(events().empty()) << "nothing was pending at the cancel";
}

TEST_F(SignIn, ACompletionStoresTheSessionAndNamesTheEmailOrNull) {
  struct Row {
    std::string name;
    std::optional<std::string> email;
    json expected_email;
  };
  // An absent email is sent as JSON null in the completed event but stored as the empty text.
  for (const Row& row : {Row{"no e-mail", std::nullopt, nullptr}, Row{"an e-mail", "a@b.c", "a@b.c"}}) {
    events_->clear();
    ASSERT_EQ(register_entry("s"), std::nullopt) << row.name;
    auto pending = take("s");
    ASSERT_TRUE(pending) << row.name;
    EXPECT_EQ(finish(*pending, {"token-" + row.name, row.email}), std::nullopt) << row.name;
    EXPECT_EQ(events(), (std::vector<SentEvent>{{"oauth://completed", {{"email", row.expected_email}}}})) << row.name;
    EXPECT_EQ(vault().at(app("AUTH_SESSION_TOKEN")), "token-" + row.name) << row.name;
    EXPECT_EQ(vault().at(app("AUTH_EMAIL")), row.email.value_or("")) << row.name;
    EXPECT_EQ(vault().at(app("AUTH_PROVIDER")), "google") << row.name;
  }
  EXPECT_FALSE(session().sign_in_lock.is_locked());
}

TEST_F(SignIn, RegistrationIsRefusedWhileASignOutIsPendingOrTheSessionAsksForARetry) {
  ASSERT_EQ(register_entry("kept"), std::nullopt);
  const std::uint64_t before = generation();
  session().signout_pending.store(true);
  // A refusal answers the blocking sentence and leaves both the generation and the registry as
  // they were.
  EXPECT_EQ(register_entry("new"), signout_sentence());
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(take("kept")) << "the registry is unchanged";

  session().signout_pending.store(false);
  set_session_notice(session(), NoticeCheck::retry, session_unverified_notice());
  EXPECT_EQ(register_entry("new"), session_unverified_notice());
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(SignIn, EnsureSignInAllowedTable) {
  // The credentials-file word makes signout_sentence name that backend, which the final check
  // relies on.
  use_word(Word::credentials_file);
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"nothing in the way", [] {}, std::nullopt},
      {"a pending marker", [&] { tarn::testing::write_text(pending_marker(), "x"); }, signout_sentence()},
      // A folder where the marker should be: the state cannot be read.
      {"an unknown sign-out state", [&] { std::filesystem::create_directories(token_marker()); }, signout_sentence()},
      {"a retry notice",
       [&] { set_session_notice(session(), NoticeCheck::retry, session_unverified_notice()); },
       session_unverified_notice()},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh session and no data folder, so no marker or notice from an
    // earlier row carries over.
    relaunch();
    std::filesystem::remove_all(data_);
    row.arrange();
    EXPECT_EQ(ensure_sign_in_allowed(session(), data_), row.expected) << row.name;
  }
  EXPECT_NE(signout_sentence().find("credentials file"), std::string::npos);
}

}  // namespace
}  // namespace tarn::auth
