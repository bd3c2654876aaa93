// Sign-out and account deletion as the program runs them, against the fake
// account server, the in-memory vault with injected faults and the fake core
// link; and one sign-out with the real supervisor and the stand-in core.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/core_link.hpp"
#include "app/sign_out_commands.hpp"
#include "async/runtime.hpp"
#include "auth/sign_out.hpp"
#include "core/control.hpp"
#include "core/test_support.hpp"
#include "paths/resources.hpp"
#include "sign_out_fixture.hpp"
#include "support/command_call.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;
using Strings = std::vector<std::string>;

// Built at static initialisation, so it exists before the first SetUp resolves the data folder,
// and it lasts for every test in this file.
static const tarn::testing::PrivateDataHome kDataHome;

// The four entries save_session writes, in name order, which is the order the expectations compare
// against app_entries().
const Strings kFour = {"AUTH_EMAIL", "AUTH_PROVIDER", "AUTH_SESSION_TOKEN", "AUTH_SINCE"};

// Takes the list by value, appends the extra names and sorts the result, because the tables
// compare it with app_entries() in name order. For example, with(kFour, {"AUTH_SIGNOUT_PENDING"})
// gives AUTH_EMAIL, AUTH_PROVIDER, AUTH_SESSION_TOKEN, AUTH_SIGNOUT_PENDING, AUTH_SINCE.
Strings with(Strings names, std::initializer_list<const char*> more) {
  for (const char* name : more) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the sign-out table --------------------------------------------------------

struct SignOutRow {
  // Used both as the gtest instance name and as the message on every failed expectation of the
  // row.
  const char* name;
  // What the vault and the folder hold before.
  bool session = true;  // the four entries of the token "s1"
  // Saved as AUTH_REVOKE_TOKEN before the run; null saves none.
  const char* vault_revoke = nullptr;
  // Placed only in the session context's pending revoke token, never in the vault.
  const char* memory_revoke = nullptr;
  // The pending marker and the AUTH_SIGNOUT_PENDING flag, written together.
  bool earlier_attempt = false;  // the pending marker and flag of a sign-out that stopped
  // Writes a cleanup marker at token_marker() before the run.
  bool token_marker = false;
  // A folder at token_marker()'s place, so the marker cannot be removed as a file.
  bool token_marker_folder = false;
  // A folder at pending_marker()'s place, so the intent cannot be recorded.
  bool pending_marker_folder = false;
  // 204 leaves the logout unscripted; any other value is scripted as a JSON answer with that
  // status.
  int logout_status = 204;
  // Points the account API at loopback port 1, so every request fails to connect.
  bool unreachable = false;
  // The app entry whose removal is injected to fail with kLocked; the warnings show this failure
  // as "vault operation failed".
  const char* refuse_removal = nullptr;
  // What follows.
  bool completes = true;
  Strings logouts;
  Strings left;                       // app entries left afterwards
  std::string warning;                // the start of the one warning; "" for none
  const char* kept_in_memory = nullptr;  // the pending revoke token afterwards
};

// gtest finds this overload by argument-dependent lookup and prints only the row name for a
// failing instance, not the whole struct.
void PrintTo(const SignOutRow& row, std::ostream* os) { *os << row.name; }

// Each row changes only what differs from a saved session "s1" whose logout is answered 204.
// Across the rows, a 200 does not count as revoked. A token marker with no revoke token anywhere
// sends no logout at all. When one entry refuses removal, the others are still removed and
// AUTH_SIGNOUT_PENDING stays behind.
const SignOutRow kSignOutRows[] = {
    {.name = "NoToken", .session = false},
    {.name = "SavedSession", .logouts = {"s1"}},
    {.name = "RevokeTokenEqualToTheSession", .vault_revoke = "s1", .token_marker = true, .logouts = {"s1"}},
    {.name = "RevokeTokenAfterARelaunch", .vault_revoke = "r1", .earlier_attempt = true, .token_marker = true,
     .logouts = {"s1", "r1"}},
    {.name = "RevokeTokenInMemory", .memory_revoke = "r1", .token_marker = true, .logouts = {"s1", "r1"}},
    {.name = "Logout200",
     .logout_status = 200,
     .completes = false,
     .logouts = {"s1"},
     .left = with(kFour, {"AUTH_SIGNOUT_PENDING"}),
     .warning = "sign-out incomplete: the server session was not revoked: The account server returned HTTP 200."},
    {.name = "ServerUnreachable",
     .vault_revoke = "r1",
     .unreachable = true,
     .completes = false,
     .left = with(kFour, {"AUTH_REVOKE_TOKEN", "AUTH_SIGNOUT_PENDING"}),
     .warning = "sign-out incomplete: the server session was not revoked: The account server could not be reached.",
     .kept_in_memory = "r1"},
    {.name = "TokenRequiredWithoutAnyRevokeToken",
     .token_marker = true,
     .completes = false,
     .left = with(kFour, {"AUTH_SIGNOUT_PENDING"})},
    {.name = "IntentNotRecorded",
     .pending_marker_folder = true,
     .completes = false,
     .left = with(kFour, {"AUTH_SIGNOUT_PENDING"}),
     .warning = "sign-out intent could not be recorded: Account cleanup marker is not a regular file."},
    {.name = "AnEntryRefusesRemoval",
     .refuse_removal = "AUTH_EMAIL",
     .completes = false,
     .logouts = {"s1"},
     .left = {"AUTH_EMAIL", "AUTH_SIGNOUT_PENDING"},
     .warning = "sign-out incomplete: saved account data could not be removed: AUTH_EMAIL: vault operation failed"},
    {.name = "TheFlagRefusesRemoval",
     .refuse_removal = "AUTH_SIGNOUT_PENDING",
     .completes = false,
     .logouts = {"s1"},
     .left = {"AUTH_SIGNOUT_PENDING"},
     .warning = "sign-out incomplete: the sign-out marker could not be cleared: vault operation failed"},
    {.name = "TokenRequiredMarkerNotRemovable",
     .vault_revoke = "r1",
     .token_marker_folder = true,
     .completes = false,
     .logouts = {"s1", "r1"},
     .left = {"AUTH_REVOKE_TOKEN"},
     .warning = "sign-out incomplete: Cannot remove account cleanup marker; retry sign out.",
     .kept_in_memory = "r1"},
    {.name = "RevokeTokenNotRemovable",
     .vault_revoke = "r1",
     .refuse_removal = "AUTH_REVOKE_TOKEN",
     .completes = false,
     .logouts = {"s1", "r1"},
     .left = {"AUTH_REVOKE_TOKEN"},
     .warning = "sign-out incomplete: vault operation failed",
     .kept_in_memory = "r1"},
};

// Each row of kSignOutRows becomes one instance of this fixture.
class SignOutTable : public SignOutFixture, public ::testing::WithParamInterface<SignOutRow> {};

TEST_P(SignOutTable, AnswersRemovesAndLocksAsTheRowSays) {
  const SignOutRow& row = GetParam();
  if (row.session) save_session("s1");
  if (row.vault_revoke) put(app("AUTH_REVOKE_TOKEN"), row.vault_revoke);
  // Written through the lock() guard, the same way the check further down reads it.
  if (row.memory_revoke) *app_session().pending_revoke_token.lock() = row.memory_revoke;
  // This mirrors what a sign-out that stopped part way leaves: the marker on disk and the flag
  // entry "1" in the vault.
  if (row.earlier_attempt) {
    write_marker(pending_marker());
    put(app("AUTH_SIGNOUT_PENDING"), "1");
  }
  if (row.token_marker) write_marker(token_marker());
  if (row.token_marker_folder) block_with_folder(token_marker());
  if (row.pending_marker_folder) block_with_folder(pending_marker());
  // Rows with 204 leave the server unscripted and still expect their logouts to succeed.
  if (row.logout_status != 204) server_.script("/v1/auth/logout", AccountAnswer::json(row.logout_status, json::object()));
  if (row.unreachable) set_account_api_base_override("http://127.0.0.1:1");
  // The fault applies only to removal of that one app entry; reads and writes still work.
  if (row.refuse_removal) backend_->inject({secrets::Op::remove, app(row.refuse_removal), std::nullopt, kLocked});

  // Runs the sign-out coroutine to its end and keeps its Status for the checks that follow.
  const Status done = test::on_shell(app::perform_sign_out(app_));

  SessionContext& session = app_session();
  // Every incomplete row answers with the same sign-out sentence, whatever the cause that its
  // warning names.
  EXPECT_EQ(answer_text(done), row.completes ? "null" : signout_sentence()) << row.name;
  EXPECT_EQ(logouts(), row.logouts) << row.name;
  EXPECT_EQ(app_entries(), row.left) << row.name;
  // Every row sets signed_out and clears hydrated, even when the sign-out does not complete.
  EXPECT_TRUE(session.signed_out.load()) << row.name;
  EXPECT_FALSE(session.hydrated.load()) << row.name;
  // Across the rows, a copy stays in memory exactly when AUTH_REVOKE_TOKEN also stays in the
  // vault. RevokeTokenInMemory completes and its memory copy is gone.
  EXPECT_EQ(*session.pending_revoke_token.lock(),
            row.kept_in_memory ? std::optional<std::string>(row.kept_in_memory) : std::nullopt)
      << row.name;
  const Strings found = warnings();
  // Only a row with no warning text expects no warning at all; otherwise exactly one is expected.
  if (row.warning.empty()) {
    EXPECT_EQ(found, Strings{}) << row.name;
  } else {
    ASSERT_EQ(found.size(), 1u) << row.name;
    // Compared by prefix, so a row does not have to spell out the rest of the line.
    EXPECT_TRUE(found[0].starts_with(row.warning)) << row.name << ": " << found[0];
  }
  // The core is stopped either way.
  EXPECT_EQ(fakes_.core->calls(), (Strings{"cancel all", "stop 20000", "reset channel", "stopped event"})) << row.name;

  // A complete run resets the notice, clears the memory flag, audits one "signout " line, sends
  // one signed-out event with an empty payload and removes both markers.
  if (row.completes) {
    EXPECT_EQ(session_notice_snapshot(session), (SessionNotice{NoticeCheck::unchecked, std::nullopt})) << row.name;
    EXPECT_FALSE(session.signout_pending.load()) << row.name;
    EXPECT_EQ(audit_->lines(), Strings{"signout "}) << row.name;
    EXPECT_EQ(events_named("account://signed-out"), Strings{"{}"}) << row.name;
    EXPECT_FALSE(std::filesystem::exists(pending_marker())) << row.name;
    EXPECT_FALSE(std::filesystem::exists(token_marker())) << row.name;
    EXPECT_EQ(state_on_relaunch(), SignoutState::clear) << row.name;
  } else {
    // An incomplete run shows the expired notice with the sentence, keeps the memory flag and
    // audits and announces nothing. The markers are not checked here; the relaunch finds the state
    // locked.
    EXPECT_EQ(session_notice_snapshot(session), (SessionNotice{NoticeCheck::expired, signout_sentence()})) << row.name;
    EXPECT_TRUE(session.signout_pending.load()) << row.name;
    EXPECT_EQ(audit_->lines(), Strings{}) << row.name;
    EXPECT_EQ(events_named("account://signed-out"), Strings{}) << row.name;
    EXPECT_EQ(state_on_relaunch(), SignoutState::locked) << row.name;
  }
}

// The generator names each instance after its row, for example
// Rows/SignOutTable.AnswersRemovesAndLocksAsTheRowSays/Logout200.
INSTANTIATE_TEST_SUITE_P(Rows, SignOutTable, ::testing::ValuesIn(kSignOutRows),
                         [](const ::testing::TestParamInfo<SignOutRow>& info) { return std::string(info.param.name); });

// ---- order, the core branch and concurrency --------------------------------

class SignOut : public SignOutFixture {};

TEST_F(SignOut, StopsCoreRequestsBrokerLoginsAndSpeechBeforeAnyLogout) {
  save_session("s1");
  // Id 7 is registered with a cancel signal in the app's request registry, standing for a core
  // request in flight; add answers true when the registration succeeds.
  core::CancelRegistry::Signal request;
  ASSERT_TRUE(app::app_state(app_).requests->add(7, request));
  // While the hold is in place, the fake speech stop blocks when it is reached, which freezes the
  // sign-out at that step.
  fakes_.speech->hold = std::make_shared<test::Hold>();

  // Spawned with use_future so the test thread can inspect the state while the sign-out is held.
  auto running = asio::co_spawn(async::shell_runtime().executor(), app::perform_sign_out(app_), asio::use_future);
  // Returns true once the sign-out has reached the speech stop.
  ASSERT_TRUE(fakes_.speech->hold->wait_arrived());
  // Held inside the speech stop: everything before it has happened, nothing
  // after it.
  EXPECT_TRUE(request.is_set()) << "the in-flight core request is cancelled";
  // So far only the core's "cancel all" has run; the core stop itself, the logout and the marker
  // write come after the speech stop.
  EXPECT_EQ(fakes_.core->calls(), Strings{"cancel all"});
  // Brokers and speech share one recorder, set in SetUp, so this list also gives their relative
  // order.
  EXPECT_EQ(fakes_.recorder->events(), (Strings{"cancel broker logins", "stop speech"}));
  EXPECT_EQ(logouts(), Strings{});
  EXPECT_FALSE(std::filesystem::exists(pending_marker())) << "the intent is recorded after";
  // Releasing the hold lets the sign-out run on; the get() below waits for its Status.
  fakes_.speech->hold->release();

  EXPECT_EQ(answer_text(running.get()), "null");
  EXPECT_EQ(logouts(), Strings{"s1"});
  EXPECT_EQ(fakes_.core->calls(), (Strings{"cancel all", "stop 20000", "reset channel", "stopped event"}));
}

TEST_F(SignOut, APendingSignInGetsOneCancelledEvent) {
  // The deadline lies 60 s ahead, so the entry is still pending when the sign-out runs.
  const PendingSignIn entry{"n", "v", "http://127.0.0.1:1/callback", std::chrono::steady_clock::now() + 60s, 0};
  // Registration answers nullopt when it succeeds.
  ASSERT_EQ(test::on_shell(register_pending_sign_in(app_session(), "state", entry)), std::nullopt);

  EXPECT_EQ(answer_text(test::on_shell(app::perform_sign_out(app_))), "null");
  // The sign-out sends exactly one failure event with this detail for the pending sign-in.
  EXPECT_EQ(events_named("oauth://failed"), Strings{R"({"detail":"Sign-in cancelled."})"});
  // Taking the entry afterwards finds nothing, because the sign-out removed it.
  EXPECT_EQ(test::on_shell(take_pending_sign_in(app_session(), "state")), std::nullopt);
}

TEST_F(SignOut, AFailedCoreStopIsTheAnswerAndSendsNoStoppedNotice) {
  save_session("s1");
  // From here on, the fake core answers the stop with this failure text.
  fakes_.core->stop_answer = fail(std::string("core did not stop within 20000 ms (state: ready)"));

  // The core's failure text becomes the whole answer, even though the session part succeeded.
  EXPECT_EQ(answer_text(test::on_shell(app::perform_sign_out(app_))),
            "core did not stop within 20000 ms (state: ready)");
  // After a failed stop the channel is not reset and no stopped event is sent.
  EXPECT_EQ(fakes_.core->calls(), (Strings{"cancel all", "stop 20000"})) << "no channel renewal, no notice";
  // The session part finished all the same.
  EXPECT_EQ(app_entries(), Strings{});
  EXPECT_EQ(audit_->lines(), Strings{"signout "});
  EXPECT_EQ(state_on_relaunch(), SignoutState::clear);
}

TEST_F(SignOut, TheSessionAndTheCoreStopRunAtTheSameTime) {
  // Long enough that a loaded machine's scheduling cannot blur "together"
  // (about 2 s) into "one after the other" (4 s).
  save_session("s1");
  // Both halves take 2 s, the logout through a delayed answer and the stop through a set latency.
  server_.script("/v1/auth/logout", AccountAnswer{.status = 204, .delay = 2000ms});
  fakes_.core->stop_latency = 2000ms;

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_text(test::on_shell(app::perform_sign_out(app_))), "null");
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound proves the answer waits for the slower half. The upper bound leaves 1.5 s of
  // slack while staying well below the 4 s that running the halves in sequence would need.
  EXPECT_GE(took, 2000ms) << "the answer waits for both";
  EXPECT_LT(took, 3500ms) << "one after the other would take 4 s";
}

TEST_F(SignOut, TwoAtOnceRunOneAfterTheOtherAndBothAnswerNull) {
  save_session("s1");
  // The 200 ms stop keeps the first sign-out busy, so the second is spawned while the first is
  // still running.
  fakes_.core->stop_latency = 200ms;

  auto first = asio::co_spawn(async::shell_runtime().executor(), app::perform_sign_out(app_), asio::use_future);
  auto second = asio::co_spawn(async::shell_runtime().executor(), app::perform_sign_out(app_), asio::use_future);
  EXPECT_EQ(answer_text(first.get()), "null");
  EXPECT_EQ(answer_text(second.get()), "null");
  EXPECT_EQ(logouts(), Strings{"s1"}) << "the second finds no token to revoke";
  const Strings one = {"cancel all", "stop 20000", "reset channel", "stopped event"};
  Strings twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  // The two runs of four calls each follow one another whole, so the second sign-out waits for the
  // first to finish.
  EXPECT_EQ(fakes_.core->calls(), twice) << "not interleaved";
  // Each run audits and announces, even the second one, which had nothing left to revoke.
  EXPECT_EQ(audit_->lines(), (Strings{"signout ", "signout "}));
  EXPECT_EQ(events_named("account://signed-out"), (Strings{"{}", "{}"}));
  EXPECT_EQ(state_on_relaunch(), SignoutState::clear);
}

TEST_F(SignOut, TheCommandAnswersNullOrTheSentence) {
  save_session("s1");
  // The scripted answers are used in order: 500 for the first logout, then 204.
  server_.script("/v1/auth/logout", {AccountAnswer::json(500, json::object()), AccountAnswer{.status = 204}});
  // dispatch_call returns the command's JSON text, here with the failure under "err".
  EXPECT_EQ(test::dispatch_call(app_, "sign_out"), (json{{"err", signout_sentence()}}.dump()));
  EXPECT_EQ(test::dispatch_call(app_, "sign_out"), R"({"ok":null})");
  // Two logouts of "s1" show that the token survived the failed first attempt.
  EXPECT_EQ(logouts(), (Strings{"s1", "s1"}));
}

// ---- account deletion ------------------------------------------------------------

struct DeleteRow {
  const char* name;
  bool session = true;
  // With no reply, the account API is pointed at loopback port 1, so the request fails to connect.
  std::optional<AccountAnswer> reply;  // none: unreachable
  // Makes the fake core's stop fail with the row's answer text.
  bool core_fails = false;
  std::string answer;  // "null" or the text
  // True when the delete succeeds and the saved session is gone.
  bool deleted = false;
};

// Lets gtest print a failing DeleteRow by its name, as for SignOutRow.
void PrintTo(const DeleteRow& row, std::ostream* os) { *os << row.name; }

// Only a 204 deletes. A 401 gets the expired-session answer; 200, 500 and a failed connection get
// the incomplete answer. A deletion whose core stop then fails still deletes, but it answers with
// the core's text.
const DeleteRow kDeleteRows[] = {
    {.name = "NoToken", .session = false, .reply = AccountAnswer{.status = 204}, .answer = std::string(kNotSignedIn)},
    {.name = "Expired401", .reply = AccountAnswer{.status = 401}, .answer = std::string(kDeleteSessionExpired)},
    {.name = "Status500", .reply = AccountAnswer{.status = 500}, .answer = std::string(kDeleteIncomplete)},
    {.name = "Status200", .reply = AccountAnswer{.status = 200}, .answer = std::string(kDeleteIncomplete)},
    {.name = "Unreachable", .reply = std::nullopt, .answer = std::string(kDeleteIncomplete)},
    {.name = "Deleted204", .reply = AccountAnswer{.status = 204}, .answer = "null", .deleted = true},
    {.name = "DeletedButTheCoreDidNotStop",
     .reply = AccountAnswer{.status = 204},
     .core_fails = true,
     .answer = "core did not stop within 20000 ms (state: ready)",
     .deleted = true},
};

// Each row of kDeleteRows becomes one instance of this fixture.
class DeleteTable : public SignOutFixture, public ::testing::WithParamInterface<DeleteRow> {};

TEST_P(DeleteTable, AnswersAndChangesAsTheRowSays) {
  const DeleteRow& row = GetParam();
  if (row.session) save_session("s1");
  if (row.reply) {
    server_.script("/v1/auth/delete", *row.reply);
  } else {
    set_account_api_base_override("http://127.0.0.1:1");
  }
  // The row's answer text is reused as the core's failure, so the answer check below sees it
  // unchanged.
  if (row.core_fails) fakes_.core->stop_answer = fail(row.answer);
  SessionContext& session = app_session();
  // A verified notice and a hydrated session are set first, so the rows that do not delete can be
  // seen leaving both untouched.
  set_session_notice(session, NoticeCheck::verified, std::nullopt);
  session.hydrated.store(true);

  // Builds the command's JSON answer: {"ok":null} for success, else the text under "err".
  const std::string expected = row.answer == "null" ? R"({"ok":null})" : json{{"err", row.answer}}.dump();
  EXPECT_EQ(test::dispatch_call(app_, "account_delete"), expected) << row.name;
  // A delete request reaches the server only when there is a token and the server can be reached;
  // NoToken and Unreachable send none.
  EXPECT_EQ(server_.requests_to("/v1/auth/delete").size(), row.session && row.reply ? 1u : 0u) << row.name;
  EXPECT_EQ(logouts(), Strings{}) << row.name << ": deletion never logs out";
  if (row.deleted) {
    EXPECT_EQ(app_entries(), Strings{}) << row.name;
    EXPECT_EQ(audit_->lines(), Strings{"account-delete "}) << row.name;
    EXPECT_EQ(events_named("account://signed-out"), Strings{"{}"}) << row.name;
    EXPECT_EQ(session_notice_snapshot(session), (SessionNotice{NoticeCheck::unchecked, std::nullopt})) << row.name;
    EXPECT_TRUE(session.signed_out.load()) << row.name;
    EXPECT_FALSE(session.hydrated.load()) << row.name;
    // A deletion cancels broker logins and stops speech, just as a sign-out does.
    EXPECT_EQ(fakes_.recorder->events(), (Strings{"cancel broker logins", "stop speech"})) << row.name;
    const Strings stopped = {"cancel all", "stop 20000", "reset channel", "stopped event"};
    // When the core fails, only the first two calls happen, cancel all and stop, as in the
    // failed-stop sign-out test.
    EXPECT_EQ(fakes_.core->calls(), row.core_fails ? Strings(stopped.begin(), stopped.begin() + 2) : stopped)
        << row.name;
    EXPECT_EQ(state_on_relaunch(), SignoutState::clear) << row.name;
  } else {
    // Without a deletion the four entries stay in place, and NoToken starts with none.
    EXPECT_EQ(app_entries(), row.session ? kFour : Strings{}) << row.name;
    EXPECT_EQ(audit_->lines(), Strings{}) << row.name;
    // No event of any name is sent, including the oauth and core events the fixture listens for.
    EXPECT_EQ(events(), std::vector<SentEvent>{}) << row.name;
    EXPECT_EQ(session_notice_snapshot(session), (SessionNotice{NoticeCheck::verified, std::nullopt})) << row.name;
    EXPECT_FALSE(session.signed_out.load()) << row.name;
    EXPECT_TRUE(session.hydrated.load()) << row.name;
    // The core is not stopped when the deletion fails.
    EXPECT_EQ(fakes_.core->calls(), Strings{}) << row.name << ": the core is left running";
  }
}

// Instances are named after their rows, as for the sign-out table.
INSTANTIATE_TEST_SUITE_P(Rows, DeleteTable, ::testing::ValuesIn(kDeleteRows),
                         [](const ::testing::TestParamInfo<DeleteRow>& info) { return std::string(info.param.name); });

TEST_F(SignOut, ADeletionThatLeftTheSessionIsFinishedByTheNextSignOut) {
  save_session("s1");
  server_.script("/v1/auth/delete", AccountAnswer{.status = 204});
  // Removing AUTH_EMAIL fails, so the deletion succeeds on the server but leaves part of the saved
  // session behind.
  backend_->inject({secrets::Op::remove, app("AUTH_EMAIL"), std::nullopt, kLocked});

  // The answer says the account is deleted but the session was left, not that the deletion failed.
  EXPECT_EQ(test::dispatch_call(app_, "account_delete"), (json{{"err", kDeletedSessionLeft}}.dump()));
  // Only the entry that failed and the pending flag remain.
  EXPECT_EQ(app_entries(), (Strings{"AUTH_EMAIL", "AUTH_SIGNOUT_PENDING"}));
  EXPECT_TRUE(std::filesystem::exists(pending_marker()));
  // The deletion is still audited and announced even though the local cleanup stopped.
  EXPECT_EQ(audit_->lines(), Strings{"account-delete "});
  EXPECT_EQ(events_named("account://signed-out"), Strings{"{}"});
  // Locked in this run and in the next.
  EXPECT_EQ(ensure_sign_in_allowed(app_session(), data_), signout_sentence());
  // A fresh context stands for the next launch; core access is refused there too, because of the
  // marker on disk.
  SessionContext next;
  EXPECT_EQ(require_core_access(AccountScope{next, updater_, data_}), signout_sentence());

  // With the faults cleared, a plain sign-out removes what the deletion left.
  backend_->clear_faults();
  EXPECT_EQ(test::dispatch_call(app_, "sign_out"), R"({"ok":null})");
  EXPECT_EQ(app_entries(), Strings{});
  EXPECT_EQ(logouts(), Strings{}) << "the deletion removed the token; the server session is gone";
  EXPECT_EQ(state_on_relaunch(), SignoutState::clear);
}

// ---- the real supervisor ------------------------------------------------------------

// Counts the supervisor's crash reports.
class CrashCount final : public core::CoreEventSink {
 public:
  void status(const std::string&) override {}
  void crashed(const std::string&) override { ++crashes; }
  void emit(const std::string&, const json&) override {}
  void report(std::string) override {}
  // Atomic, since the test reads it with load() while the supervisor holds the sink.
  std::atomic<int> crashes{0};
};

TEST_F(SignOut, StopsARunningStandInCoreAndRenewsTheChannel) {
  // A temporary install with a bin folder and a runtime under lib/tarnagent.
  core::test::TempDir installed;
  const auto runtime = installed.path() / "lib" / "tarnagent" / "runtime";
  std::filesystem::create_directories(installed.path() / "bin");
  std::filesystem::create_directories(runtime.parent_path());
  // Writes a runtime that can be run at that path and returns its digest, which the core link
  // below trusts.
  const std::string digest = core::test::make_runtime(runtime);
  // The program's own path is reported as bin/tarnagent inside the temporary install, next to the
  // lib folder that holds the runtime.
  paths::testing::set_executable_path_source(
      [exe = installed.path() / "bin" / "tarnagent"]() -> std::optional<std::filesystem::path> { return exe; });
  std::filesystem::create_directories(data_);
  core::test::write_scenario(data_, json::object());

  // A second app is built like the fixture's, but with a real core link, this crash counter and
  // the host runtime.
  auto sink = std::make_shared<CrashCount>();
  shell::App app{std::make_shared<shell::Core>()};
  app::Services services = fakes_.services();
  services.core = app::make_core_link(core::test::trust_in(digest), sink);
  app.manage(std::make_shared<app::Services>(std::move(services)));
  app.manage(app::make_app_state(10s));
  app.manage(core::HostRuntime{&async::host_runtime()});
  app::fill_app_handle_slot(app);
  auto statuses = std::make_shared<test::Recorder>();
  // Records every core status payload this app sends, so the stop can be seen to send exactly one.
  app.listen("core://status", [statuses](std::string_view, const json& payload) { statuses->add(payload.dump()); });
  app::AppState& state = app::app_state(app);
  // The session is saved in the fixture's vault, which the local app's services share through
  // fakes_.
  save_session("s1");

  ASSERT_TRUE(app::app_services(app).core->start_core_supervisor(app));
  // Waits up to 20 s for the runtime to report ready.
  ASSERT_TRUE(core::test::eventually([&] { return core::read_core_status(*state.supervisor).state == "ready"; }, 20s));
  // The core's pid is used as its process group id, so the whole group can be probed after the
  // stop.
  const pid_t pgid = static_cast<pid_t>(core::read_core_endpoint(*state.supervisor)->pid);

  EXPECT_EQ(answer_text(test::on_shell(app::perform_sign_out(app))), "null");
  EXPECT_EQ(core::read_core_status(*state.supervisor).state, "stopped");
  // kill with signal 0 on a negative id only tests whether any process of that group still exists.
  // ESRCH means none is left; the probe is repeated for up to 5 s.
  EXPECT_TRUE(core::test::eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 5s));
  EXPECT_EQ(statuses->events(), Strings{R"({"state":"stopped"})"});
  // A stop that was asked for must not be reported through crashed.
  EXPECT_EQ(sink->crashes.load(), 0) << "a stop asked for is no crash";
  EXPECT_EQ(app_entries(), Strings{});
  // A renewed channel lets a new supervisor start; stop it again.
  EXPECT_TRUE(app::app_services(app).core->start_core_supervisor(app));
  ASSERT_TRUE(core::test::eventually([&] { return core::read_core_status(*state.supervisor).state == "ready"; }, 20s));
  // Stops the second supervisor within 20 s, so no core outlives the test.
  EXPECT_TRUE(test::on_shell(app::app_services(app).core->stop_core(app, 20s)).ok());
  // Points the handle slot back at the fixture's app, which the local app took over during this
  // test.
  app::fill_app_handle_slot(app_);
  // Removes the executable path override, so later tests resolve the real path again.
  paths::testing::set_executable_path_source({});
}

}  // namespace
}  // namespace tarn::auth
