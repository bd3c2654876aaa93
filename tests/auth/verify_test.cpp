// The saved session's check against the fake account server with a fixed
// wall clock, over the in-memory vault with injected faults; and its
// meeting with a sign-out.
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/sign_out_commands.hpp"
#include "async/runtime.hpp"
#include "auth/session_answers.hpp"
#include "auth/session_record.hpp"
#include "sign_out_fixture.hpp"
#include "support/command_call.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;
using Strings = std::vector<std::string>;

// Built at static initialisation, before any SetUp in this file resolves the data folder.
static const tarn::testing::PrivateDataHome kDataHome;

// A fixed wall-clock value from which the rows derive their expiries. AQuarterSecondLater (kNow +
// 0.25) is expected to verify while ExpiresNow (kNow) is not, so the check must compare fractions
// of a second and accept only an expiry strictly after now.
constexpr double kNow = 1'700'000'000.5;

class Verify : public SignOutFixture {
 public:
  void SetUp() override {
    SignOutFixture::SetUp();
    // The clock is fixed for every test here; the fixture's TearDown resets it with an empty
    // source.
    testing::set_wall_clock([] { return kNow; });
  }
  // Runs the saved-session check to its end on the shell and returns the resulting AuthState.
  AuthState verify() { return test::on_shell(app::verify_saved_session(app_)); }
  // Counts only session-check requests; logouts are counted through logouts().
  std::size_t session_requests() const { return server_.requests_to("/v1/auth/session").size(); }
};

// ---- the server's answers ----------------------------------------------------------

struct AnswerRow {
  const char* name;
  std::optional<AccountAnswer> reply;  // none: the connection is refused
  // Absent for rows that are not verified; those rows expect the stored "google" to stay.
  std::optional<std::string> provider;  // stored afterwards, when verified
  // "" means the stored email is overwritten with an empty text.
  std::optional<std::string> email;
};

void PrintTo(const AnswerRow& row, std::ostream* os) { *os << row.name; }

// Wraps a body in a 200 JSON answer, the only status that can verify a session.
AccountAnswer session_answer(json body) { return AccountAnswer::json(200, body); }

// Rows that fail the check all ask for a retry rather than removing the session. This covers an
// expiry that is not a number or not later than now, a missing expiry, "Google" where "google" is
// accepted, a body that is not an object, and 500, 403 or a refused connection. A missing or
// non-text email still verifies, with the email stored as "".
const AnswerRow kAnswerRows[] = {
    {"LaterExpiry", session_answer({{"provider", "apple"}, {"email", "new@example.com"}, {"expires_at", kNow + 60}}),
     "apple", "new@example.com"},
    {"AQuarterSecondLater", session_answer({{"provider", "google"}, {"email", "user@example.com"}, {"expires_at", kNow + 0.25}}),
     "google", "user@example.com"},
    {"IntegerExpiry", session_answer({{"provider", "email"}, {"email", "user@example.com"}, {"expires_at", 1'800'000'000}}),
     "email", "user@example.com"},
    {"NoEmail", session_answer({{"provider", "google"}, {"expires_at", kNow + 60}}), "google", ""},
    {"EmailNotAText", session_answer({{"provider", "google"}, {"email", 5}, {"expires_at", kNow + 60}}), "google", ""},
    {"ExpiresNow", session_answer({{"provider", "google"}, {"expires_at", kNow}}), std::nullopt, std::nullopt},
    {"ExpiredEarlier", session_answer({{"provider", "google"}, {"expires_at", kNow - 1}}), std::nullopt, std::nullopt},
    {"ProviderCapitalised", session_answer({{"provider", "Google"}, {"expires_at", kNow + 60}}), std::nullopt,
     std::nullopt},
    {"ExpiresAsText", session_answer({{"provider", "google"}, {"expires_at", "1800000000"}}), std::nullopt,
     std::nullopt},
    {"NoExpiry", session_answer({{"provider", "google"}}), std::nullopt, std::nullopt},
    {"NotAnObject", session_answer(json::array({"google"})), std::nullopt, std::nullopt},
    {"Status500", AccountAnswer::json(500, json::object()), std::nullopt, std::nullopt},
    {"Status403", AccountAnswer::json(403, json::object()), std::nullopt, std::nullopt},
    {"ConnectionRefused", std::nullopt, std::nullopt, std::nullopt},
};

// Each row of kAnswerRows becomes one instance of this fixture.
class VerifyAnswers : public Verify, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(VerifyAnswers, VerifyOrAskForARetry) {
  const AnswerRow& row = GetParam();
  save_session("s1");
  if (row.reply) {
    server_.script("/v1/auth/session", *row.reply);
  } else {
    set_account_api_base_override("http://127.0.0.1:1");
  }
  // signed_out is set before the check, so a verified result has to clear it and a retry has to
  // leave it set.
  app_session().signed_out.store(true);
  // Clears the calls recorded so far, so only the writes made during the check are compared below.
  backend_->clear_calls();

  const AuthState state = verify();

  const bool verified = row.provider.has_value();
  if (row.reply) {
    ASSERT_EQ(session_requests(), 1u) << row.name;
    // The request body carries the saved token and nothing else.
    EXPECT_EQ(server_.requests_to("/v1/auth/session")[0].body, (json{{"token", "s1"}})) << row.name;
  }
  // No answer row leaves a sign-out pending; every row that fails the check gives retry with the
  // unverified notice.
  EXPECT_EQ(state, (verified ? AuthState{SessionCheck::verified, false, std::nullopt}
                             : AuthState{SessionCheck::retry, false, session_unverified_notice()}))
      << row.name;
  EXPECT_EQ(app_session().signed_out.load(), !verified) << row.name << ": only a verified session clears it";
  // Rows that fail the check leave the provider and email exactly as save_session wrote them.
  EXPECT_EQ(vault().at(app("AUTH_PROVIDER")), row.provider.value_or("google")) << row.name;
  EXPECT_EQ(vault().at(app("AUTH_EMAIL")), row.email.value_or("user@example.com")) << row.name;
  EXPECT_EQ(vault().at(app("AUTH_SESSION_TOKEN")), "s1") << row.name;
  // Only what differs is written.
  Strings written;
  for (const auto& call : backend_->calls()) {
    if (call.op == secrets::Op::set && call.user.starts_with("app/")) written.push_back(call.user);
  }
  Strings expected_writes;
  if (verified && *row.email != "user@example.com") expected_writes.push_back(app("AUTH_EMAIL"));
  if (verified && *row.provider != "google") expected_writes.push_back(app("AUTH_PROVIDER"));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, expected_writes) << row.name;
  // signed_out is cleared here, so core access is refused for the unverified session alone and not
  // for the sign-out.
  if (!verified) {
    SessionContext& session = app_session();
    session.signed_out.store(false);
    EXPECT_EQ(require_core_access(AccountScope{session, updater_, data_}), session_unverified_notice()) << row.name;
  }
  // None of the answer rows audit anything.
  EXPECT_EQ(audit_->lines(), Strings{}) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyAnswers, ::testing::ValuesIn(kAnswerRows),
                         [](const ::testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

// ---- a rejected session --------------------------------------------------------------

TEST_F(Verify, A401RemovesTheSavedSession) {
  save_session("s1");
  // The revoke token is saved to show that a 401 leaves it in the vault.
  put(app("AUTH_REVOKE_TOKEN"), "r1");
  server_.script("/v1/auth/session", AccountAnswer::json(401, json::object()));

  // A 401 gives no session with the expired-or-revoked notice, and no sign-out is left pending.
  EXPECT_EQ(test::dispatch_call(app_, "session_verify"),
            R"({"ok":{"session":"none","signout_pending":false,"notice":"Your saved session expired or was revoked. Sign in again."}})");
  EXPECT_EQ(app_entries(), Strings{"AUTH_REVOKE_TOKEN"}) << "the revoke token is left as it is";
  EXPECT_FALSE(std::filesystem::exists(pending_marker()));
  EXPECT_EQ(audit_->lines(), Strings{"session_expired "});
  EXPECT_EQ(logouts(), Strings{}) << "the server rejected the token already";
  EXPECT_FALSE(app_session().signout_pending.load());
}

// The fixture with the fixed clock; here the 401's removal of the saved session fails part way.
TEST_F(Verify, A401WhoseRemovalFailsStaysPending) {
  save_session("s1");
  server_.script("/v1/auth/session", AccountAnswer::json(401, json::object()));
  // Removing AUTH_PROVIDER fails, so the cleanup after the 401 stops part way.
  backend_->inject({secrets::Op::remove, app("AUTH_PROVIDER"), std::nullopt, kLocked});

  const AuthState state = verify();
  EXPECT_EQ(state.notice, session_removal_failed_notice());
  EXPECT_TRUE(state.signout_pending);
  // The other three entries are removed; the entry that failed and the pending flag remain.
  EXPECT_EQ(app_entries(), (Strings{"AUTH_PROVIDER", "AUTH_SIGNOUT_PENDING"}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with("invalid session could not be removed: AUTH_PROVIDER: vault operation failed"))
      << warnings()[0];
  // The expiry is audited even though the removal did not finish.
  EXPECT_EQ(audit_->lines(), Strings{"session_expired "});
  // The relaunch finds the state locked until a later sign-out finishes the removal.
  EXPECT_EQ(state_on_relaunch(), SignoutState::locked);
}

TEST_F(Verify, A401WhoseRemovalCannotBeRecordedChangesNoEntry) {
  save_session("s1");
  server_.script("/v1/auth/session", AccountAnswer::json(401, json::object()));
  // The marker cannot be made once the check has begun.
  auth::testing::set_marker_write_seam(
      [](const std::filesystem::path& marker) { std::filesystem::create_directories(marker / "inside"); });

  // With no marker on disk, the check changes no entry.
  const AuthState state = verify();
  EXPECT_EQ(state.notice, session_removal_failed_notice());
  // All four entries stay, and the AUTH_SIGNOUT_PENDING flag is written beside them.
  EXPECT_EQ(app_entries(),
            (Strings{"AUTH_EMAIL", "AUTH_PROVIDER", "AUTH_SESSION_TOKEN", "AUTH_SIGNOUT_PENDING", "AUTH_SINCE"}));
  EXPECT_EQ(audit_->lines(), Strings{}) << "nothing is audited";
  // The gate refuses through the memory flag, since the marker on disk could not be written.
  EXPECT_TRUE(app_session().signout_pending.load()) << "the gate refuses through memory";
}

// ---- no session, a pending sign-out, an unreadable token ---------------------

TEST_F(Verify, WithoutATokenNoRequestIsSent) {
  // Without a token the check reports none and opens no connection at all, which is stronger than
  // sending no session request.
  EXPECT_EQ(verify(), (AuthState{SessionCheck::none, false, std::nullopt}));
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(Verify, AnUnreadableTokenAsksForARetry) {
  save_session("s1");
  // Only reads of the token fail; the other entries read normally.
  fail_reads_of("AUTH_SESSION_TOKEN");
  // The check gives retry, sends no session request and warns once with the read error.
  const AuthState state = verify();
  EXPECT_EQ(state.session, SessionCheck::retry);
  EXPECT_EQ(session_requests(), 0u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "session read failed at launch: " + kLockedRead);
}

// A pending marker at launch makes the check finish the sign-out instead of asking the server.
TEST_F(Verify, APendingSignOutAtLaunchIsFinishedInstead) {
  save_session("s1");
  write_marker(pending_marker());

  // The check answers with no session and no notice, and no sign-out is left pending.
  EXPECT_EQ(test::dispatch_call(app_, "session_verify"),
            R"({"ok":{"session":"none","signout_pending":false,"notice":null}})");
  // No session request is sent; the token goes to logout instead and the sign-out is audited and
  // announced as usual.
  EXPECT_EQ(session_requests(), 0u);
  EXPECT_EQ(logouts(), Strings{"s1"});
  EXPECT_EQ(audit_->lines(), Strings{"signout "});
  EXPECT_EQ(events_named("account://signed-out"), Strings{"{}"});
  EXPECT_EQ(app_entries(), Strings{});
  EXPECT_EQ(state_on_relaunch(), SignoutState::clear);
}

// ---- meeting a sign-out ------------------------------------------------------------

// The server's "valid" is held until the sign-out has run: it comes back to
// a check that began before the sign-out and ends after it.
TEST_F(Verify, ALateVerifiedNeverOverwritesASignOut) {
  // The check starts first; its 200 answer is held until the sign-out has finished.
  save_session("s1");
  AccountAnswer late = AccountAnswer::json(200, {{"provider", "google"}, {"expires_at", kNow + 60}});
  late.gate = std::make_shared<test::AnswerGate>();
  const test::GateOpener opens_at_the_end(late.gate);
  server_.script("/v1/auth/session", late);

  auto verifying = asio::co_spawn(async::shell_runtime().executor(), app::verify_saved_session(app_), asio::use_future);
  // Returns true once the check's request is waiting at the server.
  ASSERT_TRUE(late.gate->wait_held()) << "the check never asked the server";
  EXPECT_EQ(answer_text(test::on_shell(app::perform_sign_out(app_))), "null");
  // Opening the gate delivers the 200 after the sign-out is complete.
  late.gate->open();
  const AuthState state = verifying.get();
  EXPECT_EQ(session_requests(), 1u);

  // The check reports none despite the valid answer.
  EXPECT_EQ(state, (AuthState{SessionCheck::none, false, std::nullopt}));
  // The late 200 restores neither the notice, signed_out nor any entry.
  EXPECT_EQ(session_notice_snapshot(app_session()), (SessionNotice{NoticeCheck::unchecked, std::nullopt}));
  EXPECT_TRUE(app_session().signed_out.load());
  EXPECT_EQ(app_entries(), Strings{});
}

TEST_F(Verify, ASignOutAndACheckFindingTheSamePendingSignOutRunOneAfterTheOther) {
  save_session("s1");
  // A revoke token and both markers stand for a sign-out that stopped earlier, found by both runs.
  put(app("AUTH_REVOKE_TOKEN"), "r1");
  write_marker(pending_marker());
  write_marker(token_marker());
  // The 300 ms logout keeps the sign-out busy, so the check is spawned while it runs.
  server_.script("/v1/auth/logout", AccountAnswer{.status = 204, .delay = 300ms});

  auto signing_out = asio::co_spawn(async::shell_runtime().executor(), app::perform_sign_out(app_), asio::use_future);
  auto verifying = asio::co_spawn(async::shell_runtime().executor(), app::verify_saved_session(app_), asio::use_future);
  // Only the shared effects are checked; the check's own result is not compared.
  EXPECT_EQ(answer_text(signing_out.get()), "null");
  (void)verifying.get();

  // The check, finding the same pending sign-out, sent no second logout of either token.
  EXPECT_EQ(logouts(), (Strings{"s1", "r1"})) << "one logout per token";
  EXPECT_FALSE(app_session().signout_pending.load());
  // The memory copy of the revoke token is cleared along with the vault entry.
  EXPECT_EQ(*app_session().pending_revoke_token.lock(), std::nullopt);
  EXPECT_EQ(app_entries(), Strings{});
  EXPECT_EQ(state_on_relaunch(), SignoutState::clear);
}

}  // namespace
}  // namespace tarn::auth
