// The broker browser login: the callback routes, the developer-app fields,
// the authorize addresses, and the listener on the fixed loopback ports
// played by a raw TCP client standing in for the browser.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/brokers.hpp"
#include "support/broker_api_fake.hpp"
#include "support/local_clients.hpp"
#include "support/run_task.hpp"

namespace tarn::auth {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A fixed state of 64 lower-case hex characters, the shape route states take, so authorize
// addresses and callback requests can be written as exact strings.
constexpr std::string_view kState = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Clears the fake API target, then builds the route for id; a refused id is reported as a test
// failure.
BrokerCallbackRoute route_of(std::string_view id) {
  test::forget_broker_api_target();
  auto route = broker_callback_route(id);
  EXPECT_TRUE(route.ok()) << id;
  return std::move(route).value();
}

// An empty text also answers true, so callers check the size separately.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One browser connection: sends `request` and answers all it got until the
// listener closed (an aborted connection reads as what arrived before).
std::string browse(std::uint16_t port, const std::string& request) {
  // Each visit runs synchronously on its own io_context, on the test thread.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  // A refused connection reads as "<connect failed>", which the cancel test expects once a wait
  // has closed its port.
  if (ec) return "<connect failed>";
  asio::write(socket, asio::buffer(request), ec);
  std::string received;
  // Reads until the listener closes; an end of file or a reset ends the read and leaves the bytes
  // received before it.
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return received;
}

// A wait on `route`'s real port that runs on the shell runtime; the port
// listens from construction on, and the wait owns it.
class Waiting {
 public:
  // Binding happens in the constructor, so the port already listens when the first browse() runs.
  Waiting(const BrokerCallbackRoute& route, BrokerCallbackWatch watch) : route_(route) {
    auto bound = bind_broker_callback(async::shell_runtime().executor(), route.port);
    EXPECT_TRUE(bound.ok()) << route.port;
    result_ = asio::co_spawn(async::shell_runtime().executor(),
                             test::as_optional(wait(std::move(bound).value(), std::move(watch))), asio::use_future);
  }
  // Blocks until the wait coroutine on the shell runtime finishes, then unwraps the optional that
  // test::as_optional added.
  Result<std::string> get() { return *result_.get(); }
  std::future_status wait_for(std::chrono::milliseconds limit) { return result_.wait_for(limit); }

 private:
  asio::awaitable<Result<std::string>> wait(asio::ip::tcp::acceptor listener, BrokerCallbackWatch watch) {
    // Uses the Waiting's own copy of the route.
    auto waiting = await_broker_callback(std::move(listener), route_, std::move(watch));
    co_return co_await std::move(waiting);
  }

  BrokerCallbackRoute route_;
  std::future<std::optional<Result<std::string>>> result_;
};

// A watch that nothing fires on its own: the flag is clear, both expected generations equal the
// current ones, and the wait is 30 s. It keeps a raw pointer to `account`, so the atomic must
// outlive the wait.
BrokerCallbackWatch quiet_watch(const std::atomic<std::uint64_t>& account) {
  BrokerCallbackWatch watch;
  watch.flag = std::make_shared<std::atomic<bool>>(false);
  watch.account_generation = &account;
  watch.expected_account_generation = account.load();
  watch.expected_cleanup_generation = zerodha_cleanup_generation();
  watch.wait = std::chrono::seconds(30);
  return watch;
}

TEST(BrokerRoutes, FixedPortsPathsAndFreshStates) {
  struct Row {
    std::string id;
    std::uint16_t port;
    std::string path;
    std::string redirect;
    std::string code_name;
  };
  const std::vector<Row> rows = {
      {"zerodha", 5310, "/kite", "http://127.0.0.1:5310/kite", "request_token"},
      {"upstox", 5311, "/broker/upstox", "http://127.0.0.1:5311/broker/upstox", "code"},
      {"fyers", 5312, "/broker/fyers", "http://127.0.0.1:5312/broker/fyers", "auth_code"},
  };
  for (const Row& row : rows) {
    const BrokerCallbackRoute first = route_of(row.id);
    // A second route for the same id must carry a different state.
    const BrokerCallbackRoute second = route_of(row.id);
    EXPECT_EQ(first.port, row.port) << row.id;
    EXPECT_EQ(first.path, row.path) << row.id;
    EXPECT_EQ(first.redirect_uri, row.redirect) << row.id;
    EXPECT_EQ(first.code_name, row.code_name) << row.id;
    EXPECT_EQ(first.state.size(), 64u) << row.id;
    EXPECT_TRUE(is_lower_hex(first.state)) << row.id << ": " << first.state;
    EXPECT_NE(first.state, second.state) << row.id;
  }
  // Ids are matched exactly, so a change of case, an empty id or a trailing space is refused with
  // kNoBrowserFlow.
  for (const std::string id : {"Fyers", "ZERODHA", "", "zerodha "}) {
    const auto route = broker_callback_route(id);
    ASSERT_FALSE(route.ok()) << "'" << id << "'";
    EXPECT_EQ(route.error(), kNoBrowserFlow) << "'" << id << "'";
  }
}

TEST(BrokerRoutes, CredentialTextTable) {
  // Exactly kCredentialTextMaxBytes long, which the row names take as 16384; one more byte is
  // refused.
  const std::string longest(kCredentialTextMaxBytes, 'k');
  struct Row {
    std::string name;
    json object;
    std::optional<std::string> kept;  // none: refused with `error`
    std::string_view error;
  };
  // A no-break space is kept while a tab or U+0085 is refused as an invalid field; a wrong type, a
  // missing key or a non-object answers kCredentialsIncomplete instead.
  const std::vector<Row> rows = {
      {"16384 bytes", {{"api_key", longest}}, longest, {}},
      {"no-break space", {{"api_key", "a\u00a0b"}}, "a\u00a0b", {}},
      {"16385 bytes", {{"api_key", longest + "k"}}, std::nullopt, kInvalidAppField},
      {"empty", {{"api_key", ""}}, std::nullopt, kInvalidAppField},
      {"tab", {{"api_key", "a\tb"}}, std::nullopt, kInvalidAppField},
      {"next line", {{"api_key", "a\u0085b"}}, std::nullopt, kInvalidAppField},
      {"number", {{"api_key", 12}}, std::nullopt, kCredentialsIncomplete},
      {"missing", {{"api_secret", "s"}}, std::nullopt, kCredentialsIncomplete},
      {"not an object", json::array({"api_key"}), std::nullopt, kCredentialsIncomplete},
  };
  for (const Row& row : rows) {
    const auto text = read_credential_text(row.object, "api_key");
    if (row.kept) {
      ASSERT_TRUE(text.ok()) << row.name << ": " << text.error();
      EXPECT_EQ(*text, *row.kept) << row.name;
      // A view into the object, not a copy.
      EXPECT_EQ(text->data(), row.object.at("api_key").get_ref<const std::string&>().data()) << row.name;
    } else {
      ASSERT_FALSE(text.ok()) << row.name;
      EXPECT_EQ(text.error(), row.error) << row.name;
    }
  }
}

TEST(BrokerRoutes, AuthorizeAddressesAsExactStrings) {
  struct Row {
    std::string id;
    std::string key;
    std::string expected;  // before the state
  };
  // All three expected addresses start from this base.
  const std::string base = "https://127.0.0.1:1";
  // The worked encodings: the space in "kite key" becomes '+', while '*' and '-' stay as they are;
  // the redirect is percent-encoded, ':' to %3A and '/' to %2F; zerodha carries the state inside
  // redirect_params as state%3D.
  const std::vector<Row> rows = {
      {"zerodha", "kite key", base + "/connect/login?v=3&api_key=kite+key&redirect_params=state%3D"},
      {"upstox", "up*key",
       base + "/v2/login/authorization/dialog?client_id=up*key&response_type=code&redirect_uri=" +
           "http%3A%2F%2F127.0.0.1%3A5311%2Fbroker%2Fupstox&state="},
      {"fyers", "APP-100",
       base + "/api/v3/generate-authcode?client_id=APP-100&response_type=code&redirect_uri=" +
           "http%3A%2F%2F127.0.0.1%3A5312%2Fbroker%2Ffyers&state="},
  };
  for (const Row& row : rows) {
    BrokerCallbackRoute route = route_of(row.id);
    route.state = kState;
    // The state is appended unencoded after each expected prefix.
    EXPECT_EQ(broker_authorize_url(route, row.key), row.expected + std::string(kState)) << row.id;
  }
}

TEST(BrokerRoutes, AccountIdOfTokenAnswers) {
  struct Row {
    std::string name;
    std::string id;
    json answer;
    std::optional<std::string> account;
  };
  // zerodha reads only a string data.user_id, and upstox only the top-level user_id; fyers answers
  // none even when a user_id is present.
  const std::vector<Row> rows = {
      {"kite data", "zerodha", {{"data", {{"user_id", "AB1234"}}}, {"user_id", "XX"}}, "AB1234"},
      {"kite top level only", "zerodha", {{"user_id", "AB1234"}}, std::nullopt},
      {"kite number", "zerodha", {{"data", {{"user_id", 5}}}}, std::nullopt},
      {"upstox top level", "upstox", {{"user_id", "UP1"}, {"data", {{"user_id", "XX"}}}}, "UP1"},
      {"upstox array", "upstox", json::array(), std::nullopt},
      {"fyers", "fyers", {{"user_id", "FY1"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(broker_account_id(row.id, row.answer), row.account) << row.name;
  }
}

// A good zerodha callback: status=success, the given token and kState, plus a Host header.
std::string kite_good(std::string_view token) {
  return "GET /kite?action=login&status=success&request_token=" + std::string(token) + "&state=" +
         std::string(kState) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Every bad request is closed without a byte written and does not end the
// wait; the good one after it gets the page and ends it with its code.
TEST(BrokerCallback, BadRequestsAreClosedUnansweredOnTheRealPorts) {
  const std::string s(kState);
  struct Row {
    std::string name;
    std::string id;
    std::string bad;
    std::string good;
    std::string code;
  };
  const std::string upstox_good = "GET /broker/upstox?code=up-code&state=" + s + " HTTP/1.1\r\n\r\n";
  // Each bad request breaks one rule the good request after it keeps, from the method and the
  // target's shape to the state, the code and the line length.
  const std::vector<Row> rows = {
      {"HEAD", "zerodha", "HEAD /kite?request_token=t&state=" + s + " HTTP/1.1\r\n\r\n", kite_good("tok-1"), "tok-1"},
      {"target starting //", "zerodha", "GET //kite?request_token=t&state=" + s + " HTTP/1.1\r\n\r\n",
       kite_good("tok-2"), "tok-2"},
      {"%2F in the path", "upstox", "GET /broker%2Fupstox?code=c&state=" + s + " HTTP/1.1\r\n\r\n", upstox_good,
       "up-code"},
      {"fragment", "zerodha", "GET /kite?request_token=t&state=" + s + "#f HTTP/1.1\r\n\r\n", kite_good("tok-3"),
       "tok-3"},
      {"state twice", "zerodha", "GET /kite?request_token=t&state=" + s + "&state=" + s + " HTTP/1.1\r\n\r\n",
       kite_good("tok-4"), "tok-4"},
      {"error pair", "zerodha", "GET /kite?request_token=t&error=denied&state=" + s + " HTTP/1.1\r\n\r\n",
       kite_good("tok-5"), "tok-5"},
      {"upper-case state", "zerodha",
       "GET /kite?request_token=t&state=0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef HTTP/1.1\r\n\r\n",
       kite_good("tok-6"), "tok-6"},
      {"empty request_token", "zerodha", "GET /kite?request_token=&state=" + s + " HTTP/1.1\r\n\r\n",
       kite_good("tok-7"), "tok-7"},
      {"trailing slash", "upstox", "GET /broker/upstox/?code=c&state=" + s + " HTTP/1.1\r\n\r\n", upstox_good,
       "up-code"},
      {"code holding %0A", "upstox", "GET /broker/upstox?code=a%0Ab&state=" + s + " HTTP/1.1\r\n\r\n", upstox_good,
       "up-code"},
      {"two spaces", "zerodha", "GET  /kite?request_token=t&state=" + s + " HTTP/1.1\r\n\r\n", kite_good("tok-8"),
       "tok-8"},
      {"line of 8193 bytes", "zerodha",
       [&s] {
         // The padding makes the whole line exactly 8193 bytes: 2 for the CRLF, 9 for " HTTP/1.1"
         // and the prefix, so line.size() plus the pad plus 11 comes to 8193.
         std::string line = "GET /kite?request_token=t&state=" + s + "&pad=";
         line += std::string(8193 - 2 - line.size() - 9, 'p') + " HTTP/1.1\r\n";
         EXPECT_EQ(line.size(), 8193u);
         return line;
       }(),
       kite_good("tok-9"), "tok-9"},
  };
  // The account generation stays 7 throughout, so no watch fires.
  std::atomic<std::uint64_t> account{7};
  for (const Row& row : rows) {
    BrokerCallbackRoute route = route_of(row.id);
    route.state = kState;
    // A new wait for each row rebinds the broker's port, so the finished wait of the row before
    // must have let it go.
    Waiting waiting(route, quiet_watch(account));
    EXPECT_EQ(browse(route.port, row.bad), "") << row.name;
    // A zero-length wait only checks that the bad request did not end the wait.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << row.name;
    const std::string page = browse(route.port, row.good);
    EXPECT_EQ(page, kBrokerCallbackPage) << row.name;
    const auto code = waiting.get();
    ASSERT_TRUE(code.ok()) << row.name << ": " << code.error();
    EXPECT_EQ(*code, row.code) << row.name;
  }
  // The page that every good callback receives is expected to be exactly 107 bytes long.
  EXPECT_EQ(kBrokerCallbackPage.size(), 107u);
}

TEST(BrokerCallback, WaitEndsSoonAfterCancelOrGenerationChange) {
  struct Row {
    std::string name;
    std::function<void(BrokerCallbackWatch&, std::atomic<std::uint64_t>&)> fire;
  };
  const std::vector<Row> rows = {
      {"cancel", [](BrokerCallbackWatch& watch, std::atomic<std::uint64_t>&) { watch.flag->store(true); }},
      {"account generation", [](BrokerCallbackWatch&, std::atomic<std::uint64_t>& account) { account += 1; }},
      {"cleanup generation", [](BrokerCallbackWatch&, std::atomic<std::uint64_t>&) {
         (void)advance_zerodha_cleanup_generation();
       }},
  };
  for (const Row& row : rows) {
    std::atomic<std::uint64_t> account{3};
    BrokerCallbackWatch watch = quiet_watch(account);
    // The copy shares the flag's shared_ptr and the pointer to `account`, so firing through it
    // reaches the running wait.
    BrokerCallbackWatch fired_copy = watch;
    const BrokerCallbackRoute route = route_of("fyers");
    Waiting waiting(route, std::move(watch));
    // Lets the wait settle into listening before the event fires.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << row.name;
    const Clock::time_point fired = Clock::now();
    row.fire(fired_copy, account);
    const auto result = waiting.get();
    const auto took = Clock::now() - fired;
    ASSERT_FALSE(result.ok()) << row.name;
    // All three reasons end the wait with the same kBrokerAccountChanged error, a cancel included,
    // within 300 ms of firing.
    EXPECT_EQ(result.error(), kBrokerAccountChanged) << row.name;
    EXPECT_LT(took, std::chrono::milliseconds(300)) << row.name;
    // Once the wait ends its port is closed, so the connect fails.
    EXPECT_EQ(browse(route.port, "GET / HTTP/1.1\r\n\r\n"), "<connect failed>") << row.name << ": the port is closed";
  }
}

TEST(BrokerCallback, ScaledDeadlineTimesOutEvenWithStrayConnections) {
  std::atomic<std::uint64_t> account{1};
  BrokerCallbackWatch watch = quiet_watch(account);
  // Scaled down from the 30 s of quiet_watch so the timeout can be observed.
  watch.wait = std::chrono::milliseconds(900);
  const BrokerCallbackRoute route = route_of("upstox");
  const Clock::time_point start = Clock::now();
  Waiting waiting(route, std::move(watch));
  // A request for another path is closed unanswered and does not end the wait, which then runs out
  // as kBrokerLoginTimedOut after at least 900 ms.
  EXPECT_EQ(browse(route.port, "GET /elsewhere HTTP/1.1\r\n\r\n"), "");
  const auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kBrokerLoginTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(BrokerCallbackSecurity, IdleConnectionsQueuedBeforeTheCallbackDoNotStopIt) {
  std::atomic<std::uint64_t> account{1};
  BrokerCallbackWatch watch = quiet_watch(account);
  watch.wait = std::chrono::seconds(60);
  BrokerCallbackRoute route = route_of("upstox");
  route.state = kState;
  Waiting waiting(route, std::move(watch));
  // As many as would outlast the wait if each held the port for its whole
  // request-line limit in turn.
  const test::IdleConnections idle(route.port, 40);
  // All 40 idle connections are open and queued before the real callback arrives.
  ASSERT_EQ(idle.count(), 40u);
  EXPECT_EQ(browse(route.port, "GET /broker/upstox?code=after-idle&state=" + std::string(kState) + " HTTP/1.1\r\n\r\n"),
            kBrokerCallbackPage);
  const auto code = waiting.get();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, "after-idle");
}

TEST(BrokerCallbackSecurity, ACallbackFromAnotherUserIsClosedUnreadAndOursIsTaken) {
  // The test is skipped where another user cannot be played.
  if (!test::can_run_as_other_user()) GTEST_SKIP() << "needs root, setpriv and python3 to play another user";
  std::atomic<std::uint64_t> account{1};
  BrokerCallbackRoute route = route_of("zerodha");
  route.state = kState;
  Waiting waiting(route, quiet_watch(account));
  // The other user's request carries the right state and a valid token, yet it is closed without a
  // byte, and the wait goes on to take ours.
  const test::OtherUserVisit theirs = test::visit_as_other_user(route.port, kite_good("their-token"));
  ASSERT_EQ(theirs.trouble, "");
  EXPECT_TRUE(theirs.connected);
  EXPECT_EQ(theirs.received, "") << "closed without an answer";
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the wait goes on";
  EXPECT_EQ(browse(route.port, kite_good("our-token")), kBrokerCallbackPage);
  const auto code = waiting.get();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, "our-token");
}

TEST(BrokerCallback, SecondListenerOnTheSamePortIsRefused) {
  // The first listener is still held while the second bind on 5312 is tried, so the second is
  // refused with kCallbackPortInUse.
  const auto first = bind_broker_callback(async::shell_runtime().executor(), 5312);
  ASSERT_TRUE(first.ok());
  const auto second = bind_broker_callback(async::shell_runtime().executor(), 5312);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kCallbackPortInUse);
}

}  // namespace
}  // namespace tarn::auth
