// Google sign-in against the fake account server: the authorization address,
// the loopback listener played over raw TCP as a browser would, the pasted
// address, the device code against the fake's state machine, and the three
// commands through the dispatcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "account_fixture.hpp"
#include "browser_sign_in.hpp"
#include "app/build_config.hpp"
#include "auth/google_sign_in.hpp"
#include "auth/session_record.hpp"
#include "host_app.hpp"
#include "support/command_call.hpp"
#include "support/local_clients.hpp"
#include "support/log_capture.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;
using Clock = std::chrono::steady_clock;
using test::AccountRequest;

// Built once at namespace scope, so it exists before any test in this file runs and lasts until
// the process exits.
static const tarn::testing::PrivateDataHome kDataHome;

// As long as the product's, with bytes that need encoding.
const std::string kClientId = [] {
  // The id is padded with 'x' up to 72 bytes; its space and slash must come out percent-encoded,
  // which the address test checks against url::percent_encode(kClientId).
  std::string id = "1234-test client/id.apps.example";
  id.resize(72, 'x');
  return id;
}();

// The one event a successful sign-in is expected to emit; the same email is later found in the
// vault under kAuthEmail.
const SentEvent kCompleted{"oauth://completed", {{"email", "user@example.com"}}};

// ---- the address ----

// The attempt's state and listener port, read back from its address.
struct Attempt {
  // The whole authorize address as the start returned it.
  std::string address;
  // Taken raw from the query without decoding; the tests expect lower-case hex, which needs no
  // decoding.
  std::string state;
  // Stays 0 when the redirect does not parse or carries no explicit port.
  std::uint16_t port = 0;
  std::string redirect;
};

// Also used on a made-up "?redirect_uri=..." string, to read the port out of a device start's
// body.
Attempt attempt_of(std::string address) {
  Attempt attempt;
  attempt.state = query_value(address, "state");
  attempt.redirect = url::percent_decode(query_value(address, "redirect_uri"));
  auto parsed = url::Url::parse(attempt.redirect);
  if (parsed && parsed->port_number()) attempt.port = *parsed->port_number();
  attempt.address = std::move(address);
  return attempt;
}

// ---- the browser ----

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The 15 s receive limit keeps browse() from hanging on a listener that neither answers nor
  // closes. A timed-out recv returns -1, which ends the read loop.
  const timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Probes by connecting and closing at once without sending anything. It is true only while
// something accepts connections on the port.
bool listening(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sends `request_line` and a few headers, as a browser does, and answers
// everything the host wrote until it closed; "refused" without a listener.
std::string browse(std::uint16_t port, std::string_view request_line) {
  // "refused" is kept apart from an empty reply. An empty string means the host accepted and then
  // closed without writing, which two tests look for.
  const int fd = connect_loopback(port);
  if (fd < 0) return "refused";
  // The request line, two headers and the blank line that ends the head; whatever the host answers
  // is compared byte for byte with kCallbackPage.
  const std::string request = std::string(request_line) + "\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Collects bytes until recv returns 0 (the host closed) or -1 (an error or the 15 s limit).
  std::string received;
  char buffer[1024];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return received;
}

// Only the request line, with no CRLF; browse() appends the line ends and headers.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1"; }

// The loopback ports this process listens on.
std::set<std::uint16_t> listening_ports() {
  // Works in two passes: it gathers the socket inodes behind this process's descriptors, then
  // keeps the LISTEN rows of /proc/net/tcp whose inode is among them. Only the IPv4 table is read.
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A link target looks like "socket:[4021]"; substr(8, 13 - 9) drops the 8-byte prefix and the
    // closing bracket, leaving "4021".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip, inode;
    // The slot, the local and remote hex address:port pairs, and the hex TCP state.
    fields >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) fields >> skip;  // queues, timer, retransmits, uid, time-out
    fields >> inode;
    // In /proc/net/tcp, state "0A" is LISTEN. Rows from other processes drop out here because
    // their inodes are not in this process's set.
    if (state == "0A" && inodes.contains(inode)) {
      // The local field is hex address:port, e.g. "0100007F:1F90"; the part after the colon read
      // in base 16 gives port 8080.
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Checks pred at least once, then every 10 ms. It returns true as soon as pred holds, and false
// once limit has passed with pred still false.
template <class Pred>
bool wait_for(Pred pred, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- the fixture ----

class GoogleFlow : public AccountFixture {
 protected:
  // A context this test owns with every task it starts: an attempt's tasks
  // may outlive the test body.
  SignInScope scope() {
    // The callback holds its own copy of events_, so an attempt's task that outlives the test body
    // still has a sink to write to. Each call reads shared_ at that moment, so scopes made after
    // next_launch() see the new context.
    return SignInScope{shared_, data_, [events = events_](std::string_view name, const json& payload) {
                         events->add(name, payload);
                       }};
  }
  SessionContext& shared() { return *shared_; }
  // The next launch: a fresh context over the same folder and vault.
  void next_launch() { shared_ = std::make_shared<SessionContext>(); }

  // Starts the loopback flow on the shell with a 60 s default life. A failed start is a non-fatal
  // expectation and yields an attempt built from an empty address, so the test runs on to its
  // later assertions.
  Attempt begin(Clock::duration duration = 60s) {
    Result<std::string> address =
        test::on_shell(begin_google_sign_in(scope(), kClientId, duration, GoogleCallback::loopback));
    EXPECT_TRUE(address.ok()) << (address.ok() ? "" : address.error());
    return attempt_of(address.ok() ? address.value() : "");
  }
  // Asks the registry on the shell whether the state is still registered; true means the attempt
  // has neither completed, failed nor been cancelled.
  bool pending(std::string state) { return test::on_shell(registered(shared_, std::move(state))); }
  // Returns nullopt when the pasted address completed the attempt, and otherwise the message shown
  // to the user, such as kPasteWholeAddress or kPasteOtherAttempt.
  std::optional<std::string> paste(std::string address) {
    return test::on_shell(complete_google_from_address(scope(), std::move(address)));
  }
  void cancel() { test::on_shell(cancel_pending_sign_ins(scope())); }
  // Waits for at least count events, not exactly count; callers compare the full list afterwards
  // to catch extras.
  bool events_reach(std::size_t count, Clock::duration limit = 20s) {
    return wait_for([&] { return events().size() >= count; }, limit);
  }
  // Every exchange request server_ has received so far in the test, which is why looped tests
  // compare against a count taken before each row.
  std::vector<AccountRequest> exchanges() const { return server_.requests_to("/v1/auth/exchange"); }
  std::vector<AccountRequest> polls() const { return server_.requests_to("/v1/auth/device/poll"); }

  // A device start against the fake's state machine, set up as `flow` says.
  Result<DeviceStart> start_device(test::FakeAccountServer::DeviceFlow flow) {
    // Set before the start so that the very first device/start request is already answered by this
    // flow.
    server_.set_device_flow(std::move(flow));
    return test::on_shell(start_google_device_sign_in(scope(), kClientId, 60s));
  }
  std::string device_state() const {
    // The state sent in the most recent device start, or an empty string if that body has none.
    return server_.requests_to("/v1/auth/device/start").back().body.value("state", "");
  }

 private:
  // Holds the registry's lock across the lookup, so the answer cannot interleave with a
  // registration or removal on the shell.
  static asio::awaitable<bool> registered(std::shared_ptr<SessionContext> session, std::string state) {
    // The guard lives in registry until co_return, which keeps the lock held for the contains()
    // call.
    auto registry = co_await session->sign_ins.lock.lock();
    co_return session->sign_ins.entries.contains(state);
  }

  // Each test begins with its own context; next_launch() replaces it while the folder and vault
  // stay.
  std::shared_ptr<SessionContext> shared_ = std::make_shared<SessionContext>();
};

// ---- the address ----

TEST(GoogleAddress, TheChallengeAndTheEightKeysAsWritten) {
  // The published PKCE example.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The arguments are client id, redirect, state, nonce and challenge. Unreserved "~_-." pass
  // through unchanged, while space becomes %20, '/' %2F, ':' %3A and '+' %2B.
  EXPECT_EQ(google_authorize_address("id x/1", "http://127.0.0.1:5/callback", "st~_-.", "n+1", "ch_-"),
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=id%20x%2F1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=openid%20email%20profile&state=st~_-."
            "&nonce=n%2B1&code_challenge=ch_-&code_challenge_method=S256");
  // The page is pinned byte for byte. find() returns 59 for the blank line, so the head is 63
  // bytes and the body is 252 - 63 = 189 bytes.
  EXPECT_EQ(kCallbackPage.size(), 252u);
  EXPECT_EQ(kCallbackPage.find("\r\n\r\n") + 4, 63u) << "the head";
}

TEST_F(GoogleFlow, TheStartsAddressAndTheVerifierTheExchangeSends) {
  const Attempt attempt = begin();
  // The keys are compared in order, so a reordered, missing or extra parameter fails the test.
  const auto pairs = raw_query(attempt.address);
  std::vector<std::string> keys;
  for (const auto& pair : pairs) keys.push_back(pair.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                            "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(attempt.address.rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u) << attempt.address;
  EXPECT_EQ(query_value(attempt.address, "response_type"), "code");
  // query_value returns values still encoded, so the client id is compared with its encoded form.
  EXPECT_EQ(query_value(attempt.address, "client_id"), url::percent_encode(kClientId));
  EXPECT_EQ(query_value(attempt.address, "redirect_uri"), url::percent_encode(attempt.redirect));
  EXPECT_EQ(attempt.redirect, "http://127.0.0.1:" + std::to_string(attempt.port) + "/callback");
  EXPECT_EQ(query_value(attempt.address, "scope"), "openid%20email%20profile");
  // The state is expected to be 48 lower-case hex characters, the nonce 32 and the exchange's
  // verifier 96.
  EXPECT_TRUE(lower_hex(attempt.state, 48)) << attempt.state;
  const std::string nonce = query_value(attempt.address, "nonce");
  EXPECT_TRUE(lower_hex(nonce, 32)) << nonce;
  const std::string challenge = query_value(attempt.address, "code_challenge");
  // 43 characters is the length of an unpadded base64url SHA-256 digest: 32 bytes times 8 bits is
  // 256 bits, and 256 / 6 rounds up to 43.
  EXPECT_EQ(challenge.size(), 43u) << challenge;
  EXPECT_EQ(query_value(attempt.address, "code_challenge_method"), "S256");

  // The fake refuses an exchange whose verifier does not match.
  server_.expect_code_challenge(challenge);
  // The browser gets the page, and the exchange then follows asynchronously, so the event is
  // awaited rather than checked at once.
  EXPECT_EQ(browse(attempt.port, get("/callback?code=auth-code&state=" + attempt.state)), kCallbackPage);
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted});
  const auto sent = exchanges();
  ASSERT_EQ(sent.size(), 1u);
  const std::string verifier = sent[0].body.value("code_verifier", "");
  EXPECT_TRUE(lower_hex(verifier, 96)) << verifier;
  EXPECT_TRUE(test::pkce_matches(verifier, challenge));
  // The raw body pins the field order: provider, code, code_verifier, redirect_uri, nonce.
  EXPECT_EQ(sent[0].raw_body, R"({"provider":"google","code":"auth-code","code_verifier":")" + verifier +
                                  R"(","redirect_uri":")" + attempt.redirect + R"(","nonce":")" + nonce + R"("})");
  EXPECT_EQ(sent[0].content_type, "application/json");
}

TEST_F(GoogleFlow, AFailedBrowserOpenIsOnlyAWarning) {
  const test::LogCapture log;
  std::vector<std::string> opened;
  // This opener records what it was given and fails. The start must still succeed and leave the
  // attempt running.
  auto opener = [&](std::string_view address) -> Status {
    opened.emplace_back(address);
    return fail(std::string("No browser here."));
  };
  // The opener must receive exactly the address the start returns.
  const Result<std::string> answer = test::on_shell(start_google_sign_in(scope(), kClientId, 60s, opener));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(opened, std::vector<std::string>{answer.value()});
  // The opener's failure appears as exactly one warning line carrying its message.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARN tarnagent_mantle_lib::commands no browser opened for Google sign-in: "
                                     "No browser here."});
  const Attempt attempt = attempt_of(answer.value());
  // A failed open leaves the attempt registered and its listener up, and emits no event.
  EXPECT_TRUE(pending(attempt.state));
  EXPECT_TRUE(listening(attempt.port));
  EXPECT_EQ(events(), std::vector<SentEvent>{});
}

TEST_F(GoogleFlow, RefusedStartsLeaveNothingBehind) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string wanted;
  };
  // Each row sets up one condition that must make the start refuse, along with the exact error it
  // should give.
  const std::vector<Row> rows = {
      {"a sign-out pending on disk", [&] { tarn::testing::write_text(pending_marker(), "x"); }, signout_sentence()},
      {"the saved session asked for a retry",
       [&] { set_session_notice(shared(), NoticeCheck::retry, session_unverified_notice()); },
       session_unverified_notice()},
  };
  for (const Row& row : rows) {
    // The marker is removed before each row, so the second row does not also see the first row's
    // pending sign-out.
    std::filesystem::remove(pending_marker());
    // A fresh context per row keeps one row's session notice from leaking into the next.
    next_launch();
    row.arrange();
    // The account generation is read before the start; if it is unchanged afterwards, the start
    // registered nothing.
    const std::uint64_t generation = shared().account_generation.load();
    std::vector<std::string> opened;
    auto opener = [&](std::string_view address) -> Status {
      opened.emplace_back(address);
      return Ok{};
    };
    // The exact set of listening ports is taken before the start, so one extra listener left
    // behind would show up as a difference.
    const std::set<std::uint16_t> ports_before = listening_ports();
    const Result<std::string> answer = test::on_shell(start_google_sign_in(scope(), kClientId, 60s, opener));
    ASSERT_FALSE(answer.ok()) << row.name;
    EXPECT_EQ(answer.error(), row.wanted) << row.name;
    EXPECT_EQ(listening_ports(), ports_before) << row.name << ": no listener";
    EXPECT_EQ(shared().account_generation.load(), generation) << row.name << ": nothing registered";
    EXPECT_EQ(opened, std::vector<std::string>{}) << row.name;
    EXPECT_EQ(events(), std::vector<SentEvent>{}) << row.name;
  }
}

// ---- the listener ----

TEST_F(GoogleFlow, StrayRequestsGetThePageThenTheCallbackCompletes) {
  // Every attempt in these tests listens on its own port, recorded in attempt.port.
  const Attempt attempt = begin();
  for (int i = 0; i < 2; ++i) {
    // Any path other than the callback still gets the page, but it must not end the attempt.
    EXPECT_EQ(browse(attempt.port, get("/favicon.ico")), kCallbackPage) << "stray request " << i;
  }
  EXPECT_TRUE(pending(attempt.state)) << "ignored";
  EXPECT_EQ(browse(attempt.port, get("/callback?state=" + attempt.state + "&code=the-code")), kCallbackPage);
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted});
  ASSERT_EQ(exchanges().size(), 1u);
  EXPECT_EQ(exchanges()[0].body.value("code", ""), "the-code");

  // A completed sign-in stores the token, email, provider and a non-empty sign-in time in the
  // vault, and writes one audit line.
  const auto stored = vault();
  EXPECT_EQ(stored.at(app(kAuthSessionToken)), "session-token-1");
  EXPECT_EQ(stored.at(app(kAuthEmail)), "user@example.com");
  EXPECT_EQ(stored.at(app(kAuthProvider)), "google");
  EXPECT_FALSE(stored.at(app(kAuthSince)).empty());
  EXPECT_EQ(audit_->lines(), std::vector<std::string>{"signin google"});
  // One callback completes one attempt; the listener is gone after it.
  EXPECT_TRUE(wait_for([&] { return !listening(attempt.port); }, 5s));
  // The registry entry is gone together with the listener.
  EXPECT_FALSE(pending(attempt.state));
}

TEST_F(GoogleFlow, CallbackTable) {
  struct Row {
    std::string name;
    std::string request;                 // "{state}" stands for the attempt's state
    std::vector<AccountAnswer> answers;  // of the exchange; none: the fake's own
    std::optional<std::string> exchanged_code;  // none: no exchange
    std::vector<SentEvent> events;
    bool still_pending;
  };
  const std::string prefix = "Google sign-in didn't complete: ";
  // The first eight rows are ignored and the attempt keeps listening: a wrong, missing, empty or
  // repeated state, another path, no query, a POST, or a lower-case method. A matching state with
  // an error or no code ends the attempt without an exchange. The remaining rows exchange the last
  // code given, decoded, and map each exchange answer to its failure text.
  const std::vector<Row> rows = {
      {"another state", get("/callback?code=c&state=other"), {}, std::nullopt, {}, true},
      {"no state", get("/callback?code=c"), {}, std::nullopt, {}, true},
      {"an empty state", get("/callback?code=c&state="), {}, std::nullopt, {}, true},
      {"the state, then another", get("/callback?state={state}&code=c&state=x"), {}, std::nullopt, {}, true},
      {"another path", get("/callback/x?code=c&state={state}"), {}, std::nullopt, {}, true},
      {"no query", get("/callback"), {}, std::nullopt, {}, true},
      {"a POST", "POST /callback?code=c&state={state} HTTP/1.1", {}, std::nullopt, {}, true},
      {"lower-case method", "get /callback?code=c&state={state} HTTP/1.1", {}, std::nullopt, {}, true},
      {"error with a code", get("/callback?code=c&error=access_denied&state={state}"), {}, std::nullopt,
       {failed_event(prefix + "The sign-in callback was not valid: access_denied")}, false},
      {"no code", get("/callback?state={state}"), {}, std::nullopt,
       {failed_event(prefix + "The sign-in callback was not valid: no code")}, false},
      {"a repeated code: the last", get("/callback?code=first&state={state}&code=last"), {}, "last", {kCompleted},
       false},
      {"an empty code is a code", get("/callback?code=&state={state}"), {}, "", {kCompleted}, false},
      {"escapes and plus signs decoded", get("/callback?code=a%2Fb+c&state={state}"), {}, "a/b c", {kCompleted},
       false},
      {"exchange 401", get("/callback?code=c&state={state}"), {AccountAnswer::json(401, {{"message", "no"}})}, "c",
       {failed_event(prefix + "Sign-in was rejected. Try again.")}, false},
      {"exchange 200 with an empty token", get("/callback?code=c&state={state}"),
       {AccountAnswer::json(200, {{"token", ""}, {"email", "a@b.c"}})}, "c",
       {failed_event(prefix + "The account server returned an unreadable response.")}, false},
      {"exchange 500", get("/callback?code=c&state={state}"), {AccountAnswer::json(500, json::object())}, "c",
       {failed_event(prefix + "The account server returned HTTP 500.")}, false},
      {"exchange closed", get("/callback?code=c&state={state}"), {AccountAnswer::close()}, "c",
       {failed_event(prefix + "The account server could not be reached.")}, false},
  };
  for (const Row& row : rows) {
    events_->clear();
    // An empty list leaves the exchange to server_'s default answer, which completes the sign-in.
    server_.script("/v1/auth/exchange", row.answers);
    const std::size_t exchanges_before = exchanges().size();
    const Attempt attempt = begin();
    std::string request = row.request;
    // Only the first "{state}" is replaced; each row has at most one.
    if (const auto at = request.find("{state}"); at != std::string::npos) request.replace(at, 7, attempt.state);

    // Every request gets the page, whether it is ignored, fails or completes.
    EXPECT_EQ(browse(attempt.port, request), kCallbackPage) << row.name;
    if (!row.events.empty()) {
      EXPECT_TRUE(events_reach(row.events.size())) << row.name;
    }
    // Give a wrong completion time to show itself.
    std::this_thread::sleep_for(200ms);
    // An exact comparison, so a second or late event also fails the row.
    EXPECT_EQ(events(), row.events) << row.name;
    const auto sent = exchanges();
    if (row.exchanged_code) {
      ASSERT_EQ(sent.size(), exchanges_before + 1) << row.name;
      EXPECT_EQ(sent.back().body.value("code", "?"), *row.exchanged_code) << row.name;
    } else {
      EXPECT_EQ(sent.size(), exchanges_before) << row.name << ": no exchange";
    }
    EXPECT_EQ(pending(attempt.state), row.still_pending) << row.name;
    // The listener should be up exactly while the attempt is still registered.
    EXPECT_EQ(listening(attempt.port), row.still_pending) << row.name << ": the listener goes on while pending";
  }
}

TEST_F(GoogleFlow, AfterACancelTheBrowserFindsThePortClosedAndNothingFollows) {
  const Attempt attempt = begin();
  // The cancel event is checked right after cancel() with no wait, so the cancel is expected to
  // emit it before it returns.
  cancel();
  ASSERT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInCancelled)});
  // With the port already closed, the callback never reaches the host; the 300 ms pause then shows
  // that no late event or exchange follows.
  EXPECT_EQ(browse(attempt.port, get("/callback?code=c&state=" + attempt.state)), "refused");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInCancelled)});
  EXPECT_EQ(exchanges().size(), 0u);
}

TEST_F(GoogleFlow, TheListenerClosesAtItsDeadline) {
  const auto started = Clock::now();
  // A 2 s attempt, so its end can be watched within the test.
  const Attempt attempt = begin(2s);
  // A stray request before the deadline does not end the listener early.
  EXPECT_EQ(browse(attempt.port, get("/favicon.ico")), kCallbackPage);
  ASSERT_TRUE(wait_for([&] { return !listening(attempt.port); }, 10s));
  // started is read before begin(), so the listener should not close before about 2 s have passed;
  // 50 ms of slack is allowed.
  EXPECT_GE(Clock::now() - started, 2s - 50ms) << "not before its deadline";
  // The watcher ends the attempt at the same duration.
  ASSERT_TRUE(events_reach(1, 10s));
  // The attempt ends with only the time-out event.
  EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInTimedOut)});
}

// ---- the listener and other local clients ----

using GoogleListenerSecurity = GoogleFlow;

TEST_F(GoogleListenerSecurity, IdleConnectionsQueuedBeforeTheCallbackDoNotStopIt) {
  // A full 60 s life, longer than the 45 s wait below.
  const Attempt attempt = begin(60s);
  // As many as would outlast the attempt if each held the port for its
  // whole request-line limit in turn.
  const test::IdleConnections idle(attempt.port, 40);
  // All 40 connections must be open; with fewer, the test would prove less than it claims.
  ASSERT_EQ(idle.count(), 40u);
  EXPECT_EQ(browse(attempt.port, get("/callback?code=after-idle&state=" + attempt.state)), kCallbackPage);
  // The callback must complete while all 40 idle connections are still held.
  ASSERT_TRUE(events_reach(1, 45s)) << "the callback completed while the idle connections were open";
  EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted});
  ASSERT_EQ(exchanges().size(), 1u);
  EXPECT_EQ(exchanges()[0].body.value("code", ""), "after-idle");
}

TEST_F(GoogleListenerSecurity, ACallbackFromAnotherUserIsClosedUnreadAndOursCompletes) {
  // Skipped, not failed, on machines that cannot act as a second user.
  if (!test::can_run_as_other_user()) GTEST_SKIP() << "needs root, setpriv and python3 to play another user";
  const Attempt attempt = begin();
  // The other account read our authorize address (state included) from a
  // command line and signed in to its own Google account with it.
  const test::OtherUserVisit theirs =
      test::visit_as_other_user(attempt.port, get("/callback?code=their-code&state=" + attempt.state) + "\r\n\r\n");
  // An empty trouble string means the helper ran; the extra CRLF pair ends the request head, since
  // no headers are added here.
  ASSERT_EQ(theirs.trouble, "");
  EXPECT_TRUE(theirs.connected);
  // The connection is accepted but closed with nothing written.
  EXPECT_EQ(theirs.received, "") << "closed without an answer";
  // After 200 ms there must be no exchange and no event, and the attempt must still be pending.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exchanges().size(), 0u) << "their code is never exchanged";
  EXPECT_EQ(events(), std::vector<SentEvent>{});
  EXPECT_TRUE(pending(attempt.state));

  // The same state from this process's own browser then completes as usual.
  EXPECT_EQ(browse(attempt.port, get("/callback?code=our-code&state=" + attempt.state)), kCallbackPage);
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted});
  ASSERT_EQ(exchanges().size(), 1u);
  EXPECT_EQ(exchanges()[0].body.value("code", ""), "our-code");
}

TEST_F(GoogleListenerSecurity, TheEndOfAnAttemptClosesItsPortAtOnce) {
  struct Row {
    std::string name;
    std::function<void(const Attempt&)> end;
  };
  // Three different ways an attempt can end; after each, the port must already refuse connections.
  const std::vector<Row> rows = {
      {"a cancel", [&](const Attempt&) { cancel(); }},
      {"a newer attempt", [&](const Attempt&) { (void)begin(); }},
      {"a pasted address",
       [&](const Attempt& attempt) {
         // A paste carrying the attempt's own port and state completes it, so the answer is
         // nullopt.
         EXPECT_EQ(paste("http://127.0.0.1:" + std::to_string(attempt.port) + "/callback?code=c&state=" +
                         attempt.state),
                   std::nullopt);
       }},
  };
  for (const Row& row : rows) {
    const Attempt attempt = begin();
    ASSERT_TRUE(listening(attempt.port)) << row.name;
    // The check runs immediately, with no wait in between.
    row.end(attempt);
    // No wait: the port is closed by the time the attempt's end returns.
    EXPECT_FALSE(listening(attempt.port)) << row.name << ": a connect is refused";
  }
}

TEST_F(GoogleListenerSecurity, TheDeviceCodeSignInOpensNoListener) {
  const std::set<std::uint16_t> ports_before = listening_ports();
  // 1000 pending polls keep the attempt alive for the whole test.
  const Result<DeviceStart> answer = start_device({.interval = 2, .pending_polls = 1000});
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto starts = server_.requests_to("/v1/auth/device/start");
  ASSERT_EQ(starts.size(), 1u);
  // The redirect from the start body is re-encoded, because attempt_of decodes redirect_uri before
  // reading the port.
  const Attempt sent = attempt_of("?redirect_uri=" + url::percent_encode(starts[0].body.value("redirect_uri", "")));
  // The redirect still carries a port, yet nothing listens on it.
  EXPECT_NE(sent.port, 0) << "the redirect address keeps its loopback form";
  EXPECT_EQ(listening_ports(), ports_before);
  EXPECT_FALSE(listening(sent.port));
  // The device attempt is registered under the state its start sent.
  EXPECT_TRUE(pending(device_state()));
}

// ---- the pasted address ----

TEST_F(GoogleFlow, PasteTable) {
  struct Row {
    std::string name;
    std::string address;  // "{port}" and "{state}" stand for the attempt's
    std::optional<std::string> answer;
    bool exchanged;
  };
  const std::string other(kPasteOtherAttempt);
  const std::string whole(kPasteWholeAddress);
  // The first five rows are rejected as not the whole loopback address, and the next two as
  // belonging to another attempt; in both cases the attempt goes on. The last two are accepted:
  // surrounding whitespace is trimmed, and the port and a fragment are ignored once the state
  // matches.
  const std::vector<Row> rows = {
      {"localhost for 127.0.0.1", "http://localhost:{port}/callback?code=c&state={state}", whole, false},
      {"https", "https://127.0.0.1:{port}/callback?code=c&state={state}", whole, false},
      {"another path", "http://127.0.0.1:{port}/callback/?code=c&state={state}", whole, false},
      {"no address at all", "code=c&state={state}", whole, false},
      {"another loopback address", "http://127.0.0.2:{port}/callback?code=c&state={state}", whole, false},
      {"no state", "http://127.0.0.1:{port}/callback?code=c", other, false},
      {"an unknown state", "http://127.0.0.1:{port}/callback?code=c&state=unknown", other, false},
      {"spaces around, another port", "  \thttp://127.0.0.1:1/callback?code=c&state={state} \n", std::nullopt, true},
      {"no port, a fragment", "http://127.0.0.1/callback?state={state}&code=c#top", std::nullopt, true},
  };
  for (const Row& row : rows) {
    events_->clear();
    const std::size_t exchanges_before = exchanges().size();
    const Attempt attempt = begin();
    std::string address = row.address;
    // Each placeholder is replaced once, if present.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(attempt.port)},
                                      {"{state}", attempt.state}}) {
      if (const auto at = address.find(name); at != std::string::npos) address.replace(at, name.size(), value);
    }
    EXPECT_EQ(paste(address), row.answer) << row.name;
    EXPECT_EQ(exchanges().size(), exchanges_before + (row.exchanged ? 1 : 0)) << row.name;
    EXPECT_EQ(events(), row.exchanged ? std::vector<SentEvent>{kCompleted} : std::vector<SentEvent>{}) << row.name;
    // A rejected paste leaves the attempt registered; an accepted one removes it.
    EXPECT_EQ(pending(attempt.state), !row.exchanged) << row.name;
  }
}

TEST_F(GoogleFlow, AFinishedAttemptsAddressIsRefused) {
  const Attempt attempt = begin();
  const std::string address = "http://127.0.0.1:" + std::to_string(attempt.port) + "/callback?code=c&state=" +
                              attempt.state;
  // The first paste completes the attempt; the second finds its state gone and is answered as
  // another attempt's address.
  EXPECT_EQ(paste(address), std::nullopt);
  EXPECT_EQ(paste(address), std::string(kPasteOtherAttempt));
  // The browser arriving late finds the port closed with the attempt.
  EXPECT_EQ(browse(attempt.port, get("/callback?code=c&state=" + attempt.state)), "refused");
  std::this_thread::sleep_for(300ms);
  // After the late callback, still only the one exchange and one event from the paste.
  EXPECT_EQ(exchanges().size(), 1u);
  EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted});
}

TEST_F(GoogleFlow, ACallbackAndAPasteRacingExchangeOnce) {
  // Several rounds, so that different orderings of callback and paste get a chance to occur.
  for (int round = 0; round < 5; ++round) {
    events_->clear();
    const std::size_t exchanges_before = exchanges().size();
    const Attempt attempt = begin();
    const std::string target = "/callback?code=c&state=" + attempt.state;
    // Both sides wait on go, so the browser's request and the paste start as close together as
    // possible.
    std::atomic<bool> go = false;
    std::string page;
    std::thread browser([&] {
      while (!go) std::this_thread::yield();
      page = browse(attempt.port, get(target));
    });
    go = true;
    const std::optional<std::string> pasted = paste("http://127.0.0.1:" + std::to_string(attempt.port) + target);
    browser.join();
    // A paste that wins closes the port with the attempt, a browser still
    // waiting for its page included.
    const bool paste_won = !pasted;
    // Whichever side wins, the browser gets either the page or, when the paste won, a closed or
    // refused connection.
    EXPECT_TRUE(page == kCallbackPage || (paste_won && (page.empty() || page == "refused")))
        << "round " << round << ": " << page;
    // If the callback won, the paste finds the state gone and gets the other-attempt answer.
    EXPECT_TRUE(paste_won || *pasted == kPasteOtherAttempt) << "round " << round << ": " << pasted.value_or("");
    ASSERT_TRUE(events_reach(1)) << "round " << round;
    std::this_thread::sleep_for(200ms);
    // Exactly one exchange and one completed event per round, whichever side won.
    EXPECT_EQ(exchanges().size(), exchanges_before + 1) << "round " << round;
    EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted}) << "round " << round;
  }
}

// ---- the device code ----

TEST(GoogleDevice, LimitsTable) {
  struct Row {
    std::string name;
    json answer;
    std::chrono::seconds expiry;
    std::chrono::seconds interval;
  };
  // The expiry is capped at 600 s (900 becomes 600) and kept when 0 or below the cap. The interval
  // is held between 2 s and 30 s (1 and 0 become 2, 120 becomes 30). A missing, non-integer or
  // negative value falls back to 600 s for the expiry and 5 s for the interval, as does an answer
  // that is not an object.
  const std::vector<Row> rows = {
      {"900 and 1", {{"expires_in", 900}, {"interval", 1}}, 600s, 2s},
      {"within the bounds", {{"expires_in", 300}, {"interval", 7}}, 300s, 7s},
      {"interval 120", {{"expires_in", 600}, {"interval", 120}}, 600s, 30s},
      {"interval 0", {{"interval", 0}}, 600s, 2s},
      {"interval missing", {{"expires_in", 60}}, 60s, 5s},
      {"interval as text", {{"interval", "3"}}, 600s, 5s},
      {"interval fractional", {{"interval", 3.5}}, 600s, 5s},
      {"interval negative", {{"interval", -3}}, 600s, 5s},
      {"expires_in negative", {{"expires_in", -1}}, 600s, 5s},
      {"expires_in fractional", {{"expires_in", 30.5}}, 600s, 5s},
      {"expires_in 0", {{"expires_in", 0}}, 0s, 5s},
      {"the largest integers", {{"expires_in", UINT64_MAX}, {"interval", UINT64_MAX}}, 600s, 30s},
      {"not an object", json::array({900, 1}), 600s, 5s},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(device_limits(row.answer), (DeviceLimits{row.expiry, row.interval})) << row.name;
  }
  // The expiry is written as whole seconds, after user_code and verification_uri.
  EXPECT_EQ(write_device_start({"AB-12", "", 0s}), R"({"user_code":"AB-12","verification_uri":"","expires_in":0})");
}

TEST_F(GoogleFlow, ADeviceSignInCompletesAgainstTheServersStateMachine) {
  const auto started = Clock::now();
  // An interval of 1 is raised to 2 s, and an expiry of 900 is capped to the 600 s in the answer.
  const Result<DeviceStart> answer = start_device({.expires_in = 900, .interval = 1, .pending_polls = 1});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), (DeviceStart{"WXYZ-1234", "https://accounts.example/device", 600s}));

  const auto starts = server_.requests_to("/v1/auth/device/start");
  ASSERT_EQ(starts.size(), 1u);
  const json& sent = starts[0].body;
  // The start body has exactly four keys: state, nonce, code_challenge and redirect_uri.
  EXPECT_EQ(sent.size(), 4u) << sent.dump();
  const std::string state = sent.value("state", "");
  EXPECT_TRUE(lower_hex(state, 48)) << sent.dump();
  EXPECT_TRUE(lower_hex(sent.value("nonce", ""), 32)) << sent.dump();
  EXPECT_EQ(sent.value("code_challenge", "").size(), 43u) << sent.dump();
  EXPECT_EQ(sent.value("redirect_uri", "").rfind("http://127.0.0.1:", 0), 0u) << sent.dump();
  EXPECT_TRUE(pending(state));

  ASSERT_TRUE(wait_for([&] { return !polls().empty(); }, 10s));
  // The first poll comes only after one interval, measured from before the start.
  EXPECT_GE(Clock::now() - started, 2s - 50ms) << "the first poll waits one interval of at least 2 s";
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(events(), std::vector<SentEvent>{kCompleted});
  // The first poll answers "not yet"; the second carries the address that leads to the exchange.
  EXPECT_EQ(polls().size(), 2u) << "one not yet, one address";
  EXPECT_EQ(polls()[0].raw_body, R"({"device_code":"device-code-1"})");
  ASSERT_EQ(exchanges().size(), 1u) << "the fake checked the verifier against the start's challenge";
  EXPECT_EQ(exchanges()[0].body.value("code", ""), "device-auth-code");
  // A device sign-in stores the same provider as the loopback flow.
  EXPECT_EQ(vault().at(app(kAuthProvider)), "google");
  EXPECT_FALSE(pending(state));
}

TEST_F(GoogleFlow, AFailedDeviceStartCancelsTheAttempt) {
  struct Row {
    std::string name;
    AccountAnswer answer;
    std::string wanted;
  };
  // Malformed answers, an HTTP error and a closed connection each make the start fail with their
  // own message.
  const std::vector<Row> rows = {
      {"an empty user code", AccountAnswer::json(200, {{"device_code", "d"}, {"user_code", ""}}),
       std::string(kAccountUnreadable)},
      {"no device code", AccountAnswer::json(200, {{"user_code", "U"}}), std::string(kAccountUnreadable)},
      {"a device code that is no text", AccountAnswer::json(200, {{"device_code", 5}, {"user_code", "U"}}),
       std::string(kAccountUnreadable)},
      {"status 503", AccountAnswer::json(503, {{"device_code", "d"}, {"user_code", "U"}}),
       "The account server returned HTTP 503."},
      {"no answer", AccountAnswer::close(), std::string(kAccountUnreachable)},
  };
  for (const Row& row : rows) {
    events_->clear();
    // Only device/start is scripted, so any later poll would reach server_'s default flow and be
    // counted.
    server_.script("/v1/auth/device/start", row.answer);
    const Result<DeviceStart> answer = test::on_shell(start_google_device_sign_in(scope(), kClientId, 60s));
    ASSERT_FALSE(answer.ok()) << row.name;
    EXPECT_EQ(answer.error(), row.wanted) << row.name;
    // Events are cleared each row, so each failed start must emit exactly one cancelled event.
    EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInCancelled)}) << row.name;
    EXPECT_FALSE(pending(device_state())) << row.name;
  }
  // 2.5 s exceeds the 2 s minimum interval, so a poll left running by any row would have been
  // counted.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(polls().size(), 0u) << "no poll started";
  EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInCancelled)});
}

TEST_F(GoogleFlow, PollOutcomes) {
  struct Row {
    std::string name;
    std::vector<AccountAnswer> polls;  // the fake's answers, the last repeated
    std::string detail;
  };
  // Each row ends the attempt with a failure. In the second row, the 428 answer lets the poll
  // continue to the address that follows.
  const std::vector<Row> rows = {
      {"404", {AccountAnswer::json(404, json::object())}, "Google sign-in didn't complete: the code expired. Start again."},
      {"an address of another attempt",
       {AccountAnswer::json(428, json::object()),
        AccountAnswer::json(200, {{"address", "http://127.0.0.1:1/callback?code=x&state=other"}})},
       "Google sign-in didn't complete: That address is from another sign-in attempt. Paste the one from this "
       "attempt."},
      {"an address that is no callback",
       {AccountAnswer::json(200, {{"address", "https://accounts.example/done"}})},
       "Google sign-in didn't complete: Paste the whole address the browser stopped on; it starts with "
       "http://127.0.0.1:"},
  };
  for (const Row& row : rows) {
    events_->clear();
    server_.script("/v1/auth/device/poll", row.polls);
    const std::size_t polls_before = polls().size();
    // A 2 s interval keeps the waits below short.
    const Result<DeviceStart> answer = start_device({.interval = 2});
    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();
    ASSERT_TRUE(events_reach(1)) << row.name;
    EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(row.detail)}) << row.name;
    const std::size_t polls_seen = polls().size() - polls_before;
    // The poll stops at the first final answer, so it sends exactly as many polls as there are
    // scripted answers.
    EXPECT_EQ(polls_seen, row.polls.size()) << row.name;
    // The poll stops: nothing more within more than one interval.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(polls().size() - polls_before, polls_seen) << row.name << ": the poll stopped";
    EXPECT_EQ(events().size(), 1u) << row.name;
    EXPECT_EQ(exchanges().size(), 0u) << row.name;
  }
}

TEST_F(GoogleFlow, ACancelWhilePollingEndsThePollSilently) {
  const Result<DeviceStart> answer = start_device({.interval = 2, .pending_polls = 1000});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The cancel comes after at least one poll, while the attempt is still polling.
  ASSERT_TRUE(wait_for([&] { return !polls().empty(); }, 10s));
  cancel();
  const std::size_t polls_at_cancel = polls().size();
  // 5 s spans at least two 2 s intervals.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(polls().size(), polls_at_cancel) << "the next poll finds nothing pending";
  // The poll ends without an event of its own; only the cancel's event is seen.
  EXPECT_EQ(events(), std::vector<SentEvent>{failed_event(kSignInCancelled)});
}

TEST_F(GoogleFlow, AnExpiryOfZeroEndsThePollAtOnce) {
  const Result<DeviceStart> answer = start_device({.expires_in = 0, .interval = 2});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // An expiry of 0 is passed through unchanged, not replaced by a default.
  EXPECT_EQ(answer.value().expires_in, 0s);
  // Within 3 s there is no poll and no event, yet the attempt stays registered.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(polls().size(), 0u);
  EXPECT_EQ(events(), std::vector<SentEvent>{});
  EXPECT_TRUE(pending(device_state())) << "the attempt lives on until its time-out";
}

// ---- the commands, in this build ----

using GoogleCommands = HostCommands;

TEST_F(GoogleCommands, StartPasteAndDeviceThroughTheDispatcher) {
  const tarn::testing::TempDir bin;
  const auto report = bin / "report";
  // The report file receives the address the command opens; putting bin first on PATH makes the
  // command's opener find this one first.
  fake_xdg_open(bin.path(), report);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  env_.set("APPIMAGE", std::nullopt);

  const json started = json::parse(call("oauth_google_start"));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const Attempt attempt = attempt_of(started["ok"].get<std::string>());
  // Through the dispatcher, the client id comes from the build's configuration instead of
  // kClientId.
  EXPECT_EQ(query_value(attempt.address, "client_id"), url::percent_encode(app::build_config::kGoogleClientId));
  // The report is written only once the opener has run, so the test waits up to 10 s for the file
  // to appear.
  ASSERT_TRUE(test::iterate_until([&] { return std::filesystem::exists(report); }, 10s));
  EXPECT_EQ(tarn::testing::read_text(report), attempt.address + "\n") << "opened in the browser";

  EXPECT_EQ(call("oauth_google_paste", {{"address", "http://localhost/callback?state=x"}}), err(kPasteWholeAddress));
  EXPECT_EQ(call("oauth_google_paste", {{"address", "http://127.0.0.1/callback?state=x"}}), err(kPasteOtherAttempt));
  // Leaving out the argument is rejected by the dispatcher with its own message.
  EXPECT_EQ(call("oauth_google_paste"),
            err("invalid args `address` for command `oauth_google_paste`: missing required argument"));
  // A matching paste completes the sign-in and answers ok with null.
  EXPECT_EQ(call("oauth_google_paste",
                 {{"address", "http://127.0.0.1:" + std::to_string(attempt.port) + "/callback?code=c&state=" +
                                  attempt.state}}),
            R"({"ok":null})");
  EXPECT_EQ(vault().at(app(kAuthProvider)), "google");

  // The dispatcher wraps the device start in ok, in write_device_start's field order and with the
  // expiry capped to 600.
  EXPECT_EQ(call("oauth_google_device_start"),
            R"({"ok":{"user_code":"WXYZ-1234","verification_uri":"https://accounts.example/device","expires_in":600}})");
  EXPECT_EQ(call("oauth_cancel"), R"({"ok":null})");
}

}  // namespace
}  // namespace tarn::auth
