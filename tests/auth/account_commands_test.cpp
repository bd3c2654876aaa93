// account_password and oauth_cancel as the page reaches them, through the
// dispatcher of the program's own Services; and the sign-in page opener.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "browser_sign_in.hpp"
#include "app/account_commands.hpp"
#include "app/links.hpp"
#include "app/state.hpp"
#include "host_app.hpp"
#include "support/command_call.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;

// One private data home for every test in this file, created once and kept for the whole run of
// the test program.
static const tarn::testing::PrivateDataHome kDataHome;

// Commands go through call(), which reaches the application's dispatcher; app_session() reads the
// SessionContext held in the application's own state, so checks see what the dispatched commands
// changed.
class AccountCommands : public HostCommands {
 protected:
  // Dereferences the state's session pointer without a check, so the host application must already
  // hold a session.
  SessionContext& app_session() { return *app::app_state(app_).session; }
};

// The script gives one answer per request, in order: a 200 with a token, then a 401. The last two
// calls are refused before any request, which the final count of two shows.
TEST_F(AccountCommands, AccountPasswordAnswersInItsDeclaredOrder) {
  server_.script("/v1/auth/password", {AccountAnswer::json(200, {{"token", "t"}, {"email", "a@b.c"}}),
                                       AccountAnswer::json(401, {{"message", "Wrong password."}})});
  const json args = {{"intent", "signin"}, {"email", "a@b.c"}, {"password", "pw"}};
  // A successful sign-in answers signed_in with an empty message, stores the token under the
  // app-scoped key and leaves the notice check verified.
  EXPECT_EQ(call("account_password", args), R"({"ok":{"status":"signed_in","message":""}})");
  EXPECT_EQ(vault().at(app("AUTH_SESSION_TOKEN")), "t");
  EXPECT_EQ(session_notice_snapshot(app_session()).check, NoticeCheck::verified);
  // The 401's message comes back unchanged as the command's error text.
  EXPECT_EQ(call("account_password", args), R"({"err":"Wrong password."})");
  // The intent is matched case for case, so "Signin" is refused without reaching the server.
  EXPECT_EQ(call("account_password", {{"intent", "Signin"}, {"email", "a@b.c"}, {"password", "pw"}}),
            R"({"err":"Unknown account request."})");
  // Argument checking rejects the missing password and names both the argument and the command.
  EXPECT_EQ(call("account_password", {{"intent", "signin"}, {"email", "a@b.c"}}),
            R"({"err":"invalid args `password` for command `account_password`: missing required argument"})");
  EXPECT_EQ(server_.requests_to("/v1/auth/password").size(), 2u);
}

TEST_F(AccountCommands, OauthCancelAnswersNullAndEndsWhatIsPending) {
  EXPECT_EQ(call("oauth_cancel"), R"({"ok":null})") << "nothing pending";
  // In field order: nonce, code verifier, redirect address, a deadline one minute ahead, and
  // generation 0.
  const PendingSignIn entry{"n", "v", "http://127.0.0.1:1/callback", std::chrono::steady_clock::now() + 60s, 0};
  // on_shell runs the registration on the shell thread; nullopt means it was accepted.
  ASSERT_EQ(test::on_shell(register_pending_sign_in(app_session(), "state", entry)), std::nullopt);
  const std::uint64_t before = app_session().account_generation.load();
  // The account-operation lock is not waited for.
  auto held = app_session().account_operation.try_lock();
  // held stays alive through the cancel below, so the cancel has to finish while this test owns
  // the lock.
  ASSERT_TRUE(held);
  EXPECT_EQ(call("oauth_cancel"), R"({"ok":null})");
  // A cancel raises the account generation by exactly one.
  EXPECT_EQ(app_session().account_generation.load(), before + 1);
  // The entry registered under "state" is gone after the cancel.
  EXPECT_EQ(test::on_shell(take_pending_sign_in(app_session(), "state")), std::nullopt);
}

TEST(OpenSignInPage, AnswersThePolicysRefusalAndTheOpenersFailureUnchanged) {
  EXPECT_EQ(app::open_sign_in_page("https://127.0.0.1/authorize").error(), app::kLinkLocal);
  EXPECT_EQ(app::open_sign_in_page("javascript:alert(1)").error(), app::kLinkSchemeRefused);

  // From an AppImage without xdg-open along the PATH, the opener fails.
  const tarn::testing::TempDir empty;
  tarn::testing::ScopedEnv env;
  env.set("APPIMAGE", "/tmp/x.AppImage");
  env.set("APPDIR", "/tmp/nowhere-appdir");
  // PATH names only an empty directory, so no opener program can be found along it.
  env.set("PATH", empty.path().string());
  const auto link = "https://accounts.example.com/authorize?state=s";
  // The failure is produced directly, with the same link and the process environment, so the test
  // requires only that open_sign_in_page returns it unchanged, whatever its wording.
  const Status expected = app::open_in_browser(link, app::process_environment());
  ASSERT_FALSE(expected);
  const Status opened = app::open_sign_in_page(link);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), expected.error());
}

}  // namespace
}  // namespace tarn::auth
