// Sign in with Apple: the authorize address, the start against the fake
// account server with a test identifier, the two commands in this build
// (which has no identifier), and the finishing link handed to a real
// application by a later launch.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <thread>

#include "account_fixture.hpp"
#include "browser_sign_in.hpp"
#include "app/account_commands.hpp"
#include "app/apple_commands.hpp"
#include "app/build_config.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "auth/apple_sign_in.hpp"
#include "auth/session_record.hpp"
#include "core/runtime_trust.hpp"
#include "host_app.hpp"
#include "paths/paths.hpp"
#include "shell/blank_assets.hpp"
#include "shell/native.hpp"
#include "support/command_call.hpp"
#include "support/main_loop.hpp"
#include "url/encoding.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;

// One private data home for every test in this file, kept for the whole run of the test program.
static const tarn::testing::PrivateDataHome kDataHome;

// A space and a slash, to show the encoding.
constexpr std::string_view kClientId = "com.example.tarn web/1";
// The redirect always comes from the built-in base, even while the client's base is overridden.
const std::string kBuiltInRedirect = std::string(app::build_config::kAccountApiBase) + "/v1/auth/apple/web";

// The digest comes out as lowercase hex. The address keeps seven keys in a fixed order, with
// values percent-encoded: a space becomes %20, not '+', and '/' becomes %2F, while ~ _ - and . are
// left as they are.
TEST(AppleAddress, TheDigestAndTheSevenKeysAsWritten) {
  EXPECT_EQ(apple_nonce_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(apple_authorize_address("id.x y", "https://a.example/v1/auth/apple/web", "st~_-.", "d/g"),
            "https://appleid.apple.com/auth/authorize?response_type=code%20id_token&response_mode=form_post"
            "&client_id=id.x%20y&redirect_uri=https%3A%2F%2Fa.example%2Fv1%2Fauth%2Fapple%2Fweb"
            "&scope=name%20email&state=st~_-.&nonce=d%2Fg");
  EXPECT_EQ(apple_redirect_uri(), kBuiltInRedirect);
}

// ---- the start, with a test identifier ----

class AppleStart : public AccountFixture {
 protected:
  // Runs the start on the shell thread and returns the authorize address or the refusal text.
  Result<std::string> start(std::string client_id, SignInPageOpener open) {
    return test::on_shell(start_apple_sign_in(sign_in_scope(), std::move(client_id), std::move(open)));
  }
  // Records every address and answers `answer`.
  SignInPageOpener opener(Status answer = Ok{}) {
    // The closure captures this, so it must not be used after the fixture is gone; it keeps a copy
    // of each address it is given.
    return [this, answer](std::string_view address) {
      opened_.emplace_back(address);
      return answer;
    };
  }
  // Looks up the pending attempt by its state on the shell thread, where the registry is used.
  std::optional<PendingSignIn> take(std::string state) {
    return test::on_shell(take_pending_sign_in(session(), std::move(state)));
  }

  std::vector<std::string> opened_;
};

TEST_F(AppleStart, OpensTheAuthorizeAddressAndKeepsTheNonceForTheCompletion) {
  // Without the override in force, the redirect check below could not tell the built-in base from
  // the client's.
  ASSERT_NE(account_api_base(), std::string(app::build_config::kAccountApiBase)) << "the override is set";
  const auto before = std::chrono::steady_clock::now();
  const Result<std::string> answer = start(std::string(kClientId), opener());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The opener is called exactly once, with exactly the address the start returns.
  ASSERT_EQ(opened_, std::vector<std::string>{answer.value()});
  const std::string& address = answer.value();
  EXPECT_EQ(address.rfind("https://appleid.apple.com/auth/authorize?", 0), 0u) << address;

  // raw_query keeps the keys in their order of appearance and leaves their values encoded.
  const auto pairs = raw_query(address);
  std::vector<std::string> keys;
  for (const auto& pair : pairs) keys.push_back(pair.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "response_mode", "client_id", "redirect_uri", "scope",
                                            "state", "nonce"}));
  EXPECT_EQ(query_value(address, "response_type"), "code%20id_token");
  EXPECT_EQ(query_value(address, "response_mode"), "form_post");
  // "com.example.tarn web/1" becomes "com.example.tarn%20web%2F1": the space is encoded as %20 and
  // the slash as %2F.
  EXPECT_EQ(query_value(address, "client_id"), "com.example.tarn%20web%2F1");
  // The built-in base is used here even though the client's base points at the local server.
  EXPECT_EQ(query_value(address, "redirect_uri"), url::percent_encode(kBuiltInRedirect)) << "the built-in base";
  EXPECT_EQ(query_value(address, "scope"), "name%20email");
  const std::string state = query_value(address, "state");
  const std::string digest = query_value(address, "nonce");
  // The state is drawn as 48 lowercase hex characters and the nonce digest as 64.
  EXPECT_TRUE(lower_hex(state, 48)) << state;
  EXPECT_TRUE(lower_hex(digest, 64)) << digest;

  // No registration happens between the start and this read, so the entry must carry this
  // generation.
  const std::uint64_t generation = session().account_generation.load();
  const auto pending = take(state);
  ASSERT_TRUE(pending.has_value());
  // The kept nonce is 32 hex characters, and only its digest went into the address.
  EXPECT_TRUE(lower_hex(pending->nonce, 32)) << pending->nonce;
  EXPECT_EQ(apple_nonce_digest(pending->nonce), digest) << "Apple gets the digest of the kept nonce";
  // An Apple attempt keeps no code verifier; in the link table below, the entry with a verifier
  // stands for a Google attempt.
  EXPECT_EQ(pending->code_verifier, "");
  EXPECT_EQ(pending->redirect_uri, kBuiltInRedirect);
  EXPECT_EQ(pending->generation, generation);
  // Both bounds together pin the deadline at 180 seconds after the start.
  EXPECT_GE(pending->deadline, before + 180s);
  EXPECT_LE(pending->deadline, std::chrono::steady_clock::now() + 180s);
  // A start that succeeds sends no event.
  EXPECT_EQ(events(), std::vector<SentEvent>{});

  // A second start draws fresh values and drops the first silently.
  const Result<std::string> again = start(std::string(kClientId), opener());
  // Both starts use the same identifier, so any difference in the answers comes from newly drawn
  // values.
  ASSERT_TRUE(again.ok());
  EXPECT_NE(query_value(again.value(), "state"), state);
  EXPECT_NE(query_value(again.value(), "nonce"), digest);
  // Replacing the first attempt sends no event either.
  EXPECT_EQ(events(), std::vector<SentEvent>{});
}

TEST_F(AppleStart, AFailingOpenerCancelsTheAttemptAndAnswersItsText) {
  // The opener fails, so the start's answer must carry the opener's own text.
  const Result<std::string> answer = start(std::string(kClientId), opener(fail(std::string("No browser here."))));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No browser here.");
  ASSERT_EQ(opened_.size(), 1u);
  // The state is read from the address the opener received, and the attempt registered under it is
  // gone.
  EXPECT_EQ(take(query_value(opened_[0], "state")), std::nullopt) << "the attempt is gone";
  // The pages get a failed event with the cancelled sentence, while the caller gets the opener's
  // text.
  EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInCancelled)});
}

TEST_F(AppleStart, RefusalsComeBeforeAnythingIsRegisteredOrOpened) {
  struct Row {
    std::string name;
    std::string client_id;
    bool signout_pending;
    std::string wanted;
  };
  // A pending sign-out is refused with its own sentence whether or not an identifier is present,
  // so it is checked before the identifier.
  const std::vector<Row> rows = {
      {"no identifier in the build", "", false, std::string(kAppleNotConfigured)},
      {"a pending sign-out, no identifier", "", true, signout_sentence()},
      {"a pending sign-out, an identifier", std::string(kClientId), true, signout_sentence()},
  };
  for (const Row& row : rows) {
    // Each row relaunches and then removes or rewrites the marker, so no row depends on the one
    // before.
    relaunch();
    std::filesystem::remove(pending_marker());
    // Only whether the marker exists changes between rows; its content is always "x".
    if (row.signout_pending) tarn::testing::write_text(pending_marker(), "x");
    const std::uint64_t generation = session().account_generation.load();
    const Result<std::string> answer = start(row.client_id, opener());
    ASSERT_FALSE(answer.ok()) << row.name;
    EXPECT_EQ(answer.error(), row.wanted) << row.name;
    // An unchanged generation shows that no attempt was registered.
    EXPECT_EQ(session().account_generation.load(), generation) << row.name << ": nothing registered";
    EXPECT_EQ(opened_, std::vector<std::string>{}) << row.name;
    EXPECT_EQ(events(), std::vector<SentEvent>{}) << row.name;
  }
}

// ---- the commands, in this build ----

using AppleCommands = HostCommands;

TEST_F(AppleCommands, WithoutAnIdentifierTheStartOpensNothing) {
  // Builds that carry an Apple identifier skip this test.
  if (!app::build_config::kAppleClientId.empty()) GTEST_SKIP() << "this build has an Apple client identifier";
  const tarn::testing::TempDir bin;
  const auto report = bin / "report";
  fake_xdg_open(bin.path(), report);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  env_.set("APPIMAGE", std::nullopt);

  // err() builds the expected error answer from the sentence.
  EXPECT_EQ(call("oauth_apple_start"), err(kAppleNotConfigured));
  {
    // The next launch, with a sign-out left pending on disk.
    HostApp next;
    // The next launch finds a sign-out still pending in its own data folder.
    tarn::testing::write_text(cleanup_pending_marker_path(next.data_dir), "x");
    // On that launch the pending sign-out is refused before the missing identifier is considered.
    EXPECT_EQ(test::dispatch_call(next.app, "oauth_apple_start", json::object(), 30s), err(signout_sentence()));
  }
  // Waits long enough for any opener to have written before checking that nothing was opened.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(report)) << "nothing was opened";
  EXPECT_EQ(events(), std::vector<SentEvent>{});

  // The same opener does receive what the sign-in page opener hands it.
  ASSERT_TRUE(app::open_sign_in_page("https://example.com/authorize?state=s"));
  // The opener runs apart from the call, so the report is polled for up to ten seconds.
  EXPECT_TRUE(test::iterate_until([&] { return std::filesystem::exists(report); }, 10s));
  // The report holds one line for each address opened.
  EXPECT_EQ(tarn::testing::read_text(report), "https://example.com/authorize?state=s\n");
}

TEST_F(AppleCommands, TheNativeCommandAnswersItsSentenceSignedInOrNot) {
  const std::string wanted = err(kAppleNativeOnly);
  // The same sentence comes back whether or not the vault holds a session, and no request is made
  // either way.
  EXPECT_EQ(call("oauth_apple_native"), wanted) << "signed out";
  put(app(kAuthSessionToken), "session-token");
  EXPECT_EQ(call("oauth_apple_native"), wanted) << "signed in";
  EXPECT_TRUE(server_.requests().empty());
}

// ---- the finishing link, handed to a real application ----

std::optional<shell::App> g_app;
// Shared by every test in the suite, since the application is built only once; SetUp clears it.
std::shared_ptr<EventRecord> g_events = std::make_shared<EventRecord>();

class AppleHandoff : public AccountFixture {
 protected:
  // Builds and launches the application once per test program; g_app stays set afterwards, so a
  // later call returns at once.
  static void SetUpTestSuite() {
    if (g_app) return;
    auto services = std::make_shared<app::Services>(app::host_services(core::build_runtime_trust()));
    // The vault is the fixture's; no logs, tray or microphone here.
    services->steps.open_logs = [](shell::App&) {};
    services->steps.prepare_credential_store = [](shell::App&) {};
    services->steps.build_tray = [](shell::App&) -> Status { return Ok{}; };
    services->steps.install_microphone_rule = [](shell::App&) -> Status { return Ok{}; };
    shell::Context context = tarn::testing::blank_context();
    // One hidden, incognito main window, whose visibility the handoff tests watch.
    context.windows.push_back(shell::WindowConfig{.label = "main", .incognito = true, .visible = false});
    auto built = shell::Builder().manage(services).setup(app::setup_app).build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error();
    g_app = *built;
    // Records each completion and failure event the application sends to its pages.
    for (const char* name : {"oauth://completed", "oauth://failed"}) {
      g_app->listen(name, [](std::string_view event, const json& payload) { g_events->add(event, payload); });
    }
    ASSERT_TRUE(g_app->launch().ok());
  }
  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_TRUE(g_app.has_value());
    // Points the fixture's data_ at the resolved data folder in place of the fixture's own.
    data_ = paths::resolve_data_dir();
    g_events->clear();
  }
  SessionContext& app_session() { return *app::app_state(*g_app).session; }
  // True when the toplevel window holding the main web view is visible.
  bool main_visible() {
    return gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(shell::native_web_view(*g_app, "main"))));
  }
};

TEST_F(AppleHandoff, LinkTable) {
  constexpr const char* kState = "apple-state";
  constexpr const char* kNonce = "apple-nonce";
  const std::string program = "/usr/bin/tarnagent";
  // Each row that posts must send kNonce, so the server is told kNonce's digest once for all rows.
  server_.expect_apple_nonce_digest(apple_nonce_digest(kNonce));

  // apple holds a nonce and no verifier, google holds a verifier, and apple_without_nonce holds
  // neither.
  enum class Pending { apple, google, apple_without_nonce };
  struct Row {
    std::string name;
    Pending pending;
    std::vector<std::string> args;  // after the program
    std::vector<AccountAnswer> answers;  // of "/v1/auth/signin"; none: the fake's own
    std::optional<std::string> posted;   // the body sent, none when nothing was
    std::vector<SentEvent> events;
    bool still_pending;
  };
  const std::string valid = std::string("tarnagent://oauth/callback?state=") + kState + "&id_token=T1";
  const auto body = [&](std::string_view token) {
    return R"({"provider":"apple","id_token":")" + std::string(token) + R"(","nonce":")" + kNonce + R"("})";
  };
  const SentEvent completed{"oauth://completed", {{"email", "user@example.com"}}};
  // Parsing rows: a repeated state is taken from its last occurrence; "%2B" decodes to '+' and '+'
  // to a space; a fragment and extra keys are ignored. A trailing slash, a capitalised scheme, an
  // empty id_token, an empty last state or an unknown state posts nothing and leaves the attempt
  // pending. Only the first link on the command line counts, even when it is invalid.
  const std::vector<Row> rows = {
      {"a valid link", Pending::apple, {valid}, {}, body("T1"), {completed}, false},
      {"state twice: the last", Pending::apple,
       {std::string("tarnagent://oauth/callback?state=other&id_token=T2&state=") + kState}, {}, body("T2"),
       {completed}, false},
      {"escapes and plus signs decoded", Pending::apple,
       {std::string("tarnagent://oauth/callback?id_token=a%2Bb+c&state=") + kState + "&other=1#frag"}, {},
       body("a+b c"), {completed}, false},
      {"a slash after callback", Pending::apple,
       {std::string("tarnagent://oauth/callback/?state=") + kState + "&id_token=T"}, {}, std::nullopt, {}, true},
      {"the scheme in capitals", Pending::apple,
       {std::string("TARNAGENT://oauth/callback?state=") + kState + "&id_token=T"}, {}, std::nullopt, {}, true},
      {"an empty id_token", Pending::apple,
       {std::string("tarnagent://oauth/callback?state=") + kState + "&id_token="}, {}, std::nullopt, {}, true},
      {"an empty last state", Pending::apple,
       {std::string("tarnagent://oauth/callback?state=") + kState + "&id_token=T&state="}, {}, std::nullopt, {}, true},
      {"two links: only the first", Pending::apple,
       {"--flag", std::string("tarnagent://oauth/callback?state=") + kState + "&id_token=FIRST",
        std::string("tarnagent://oauth/callback?state=") + kState + "&id_token=SECOND"},
       {}, body("FIRST"), {completed}, false},
      {"two links, the first invalid: nothing", Pending::apple,
       {std::string("tarnagent://oauth/other?state=") + kState + "&id_token=T", valid}, {}, std::nullopt, {}, true},
      {"no link: only the window", Pending::apple, {"--minimized"}, {}, std::nullopt, {}, true},
      {"an unknown state", Pending::apple, {"tarnagent://oauth/callback?state=unknown&id_token=T"}, {}, std::nullopt,
       {}, true},
      {"a pending Google attempt: removed, no event", Pending::google, {valid}, {}, std::nullopt, {}, false},
      {"401", Pending::apple, {valid}, {AccountAnswer::json(401, {{"message", "Bad token."}})}, body("T1"),
       {failed_event("Apple sign-in didn't complete: Sign-in was rejected. Try again.")}, false},
      {"500 with a message", Pending::apple, {valid}, {AccountAnswer::json(500, {{"message", "Down for a bit."}})},
       body("T1"), {failed_event("Apple sign-in didn't complete: The account server returned HTTP 500.")}, false},
      {"200 without a token", Pending::apple, {valid}, {AccountAnswer::json(200, {{"email", "a@b.c"}})}, body("T1"),
       {failed_event("Apple sign-in didn't complete: The account server returned an unreadable response.")}, false},
      {"200 with an empty e-mail", Pending::apple, {valid},
       {AccountAnswer::json(200, {{"token", "apple-session"}, {"email", ""}})}, body("T1"),
       {{"oauth://completed", {{"email", ""}}}}, false},
      {"no nonce kept", Pending::apple_without_nonce, {valid}, {}, std::nullopt,
       {failed_event("Apple sign-in didn't complete: The sign-in callback was not valid: nonce missing")}, false},
  };

  // Server rows: 401 and 500 become fixed sentences, and a 500's own message is not shown. A 200
  // without a token is unreadable, an empty e-mail still completes, and a missing nonce fails
  // before anything is posted. A Google attempt is removed without an event.
  for (const Row& row : rows) {
    g_events->clear();
    // An empty list leaves the server on its own answer for this row.
    server_.script("/v1/auth/signin", row.answers);
    const std::size_t requests_before = server_.requests_to("/v1/auth/signin").size();
    // kState is registered again for each row, holding what that row's kind of attempt keeps.
    PendingSignIn entry{row.pending == Pending::apple_without_nonce ? "" : kNonce,
                        row.pending == Pending::google ? "verifier" : "", "https://redirect.example",
                        std::chrono::steady_clock::now() + 60s, 0};
    ASSERT_EQ(test::on_shell(register_pending_sign_in(app_session(), kState, entry)), std::nullopt) << row.name;
    // Main is hidden first, so bringing it forward can be seen.
    g_app->hide("main");
    ASSERT_TRUE(test::iterate_until([&] { return !main_visible(); }, 5s)) << row.name;

    std::vector<std::string> args = {program};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The full command line, program first, goes to the handler together with a working directory.
    app::handle_single_instance(*g_app, args, "/nowhere");

    // Every row brings main forward, even when there is no link or the link is invalid.
    EXPECT_TRUE(test::iterate_until([&] { return main_visible(); }, 5s)) << row.name << ": main brought forward";
    if (row.events.empty()) {
      test::iterate_until([] { return false; }, 400ms);  // a wrong completion would have spoken by now
    } else {
      // Waits until at least as many events as expected have arrived; the exact comparison below
      // then fails on any extra.
      test::iterate_until([&] { return g_events->events().size() >= row.events.size(); }, 20s);
    }
    EXPECT_EQ(g_events->events(), row.events) << row.name;
    const auto requests = server_.requests_to("/v1/auth/signin");
    if (row.posted) {
      ASSERT_EQ(requests.size(), requests_before + 1) << row.name;
      // The body must match to the byte, keys in the order provider, id_token, nonce.
      EXPECT_EQ(requests.back().raw_body, *row.posted) << row.name;
      EXPECT_EQ(requests.back().content_type, "application/json") << row.name;
    } else {
      EXPECT_EQ(requests.size(), requests_before) << row.name << ": nothing posted";
    }
    // A take that finds the attempt shows it was left pending.
    const bool pending = test::on_shell(take_pending_sign_in(app_session(), kState)).has_value();
    EXPECT_EQ(pending, row.still_pending) << row.name;
  }

  // The last completed row stored its session with an empty e-mail, not none.
  EXPECT_EQ(vault().at(app(kAuthSessionToken)), "apple-session");
  // The last completing row wrote an empty string, and the vault holds it as one.
  EXPECT_EQ(vault().at(app(kAuthEmail)), "");
  EXPECT_EQ(vault().at(app(kAuthProvider)), "apple");
}

TEST_F(AppleHandoff, TheSameStateTwiceIsReadOnce) {
  constexpr const char* kNonce = "nonce-2";
  server_.expect_apple_nonce_digest(apple_nonce_digest(kNonce));
  const PendingSignIn entry{kNonce, "", "https://redirect.example", std::chrono::steady_clock::now() + 60s, 0};
  ASSERT_EQ(test::on_shell(register_pending_sign_in(app_session(), "s2", entry)), std::nullopt);
  const std::vector<std::string> args = {"tarnagent", "tarnagent://oauth/callback?state=s2&id_token=T"};
  // The first handoff completes the sign-in and consumes the attempt registered under "s2".
  app::handle_single_instance(*g_app, args, "/");
  ASSERT_TRUE(test::iterate_until([] { return g_events->events().size() == 1; }, 20s));
  EXPECT_EQ(g_events->events(), (std::vector<SentEvent>{{"oauth://completed", {{"email", "user@example.com"}}}}));
  EXPECT_EQ(vault().at(app(kAuthProvider)), "apple");

  // The same command line again finds no attempt under "s2".
  app::handle_single_instance(*g_app, args, "/");
  // Waits a fixed half second so a second completion would have had time to arrive.
  test::iterate_until([] { return false; }, 500ms);
  EXPECT_EQ(g_events->events().size(), 1u) << "the second link finds nothing";
  // Only one sign-in reached the server.
  EXPECT_EQ(server_.requests_to("/v1/auth/signin").size(), 1u);
}

}  // namespace
}  // namespace tarn::auth
