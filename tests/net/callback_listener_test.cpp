// The one accept loop of the loopback callback ports against real loopback
// connections: how the loop is stopped, its cap, its read limits, and a
// connection whose owner is not proved to be ours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "net/callback_listener.hpp"
#include "support/local_clients.hpp"
#include "support/run_task.hpp"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;

using Client = test::LoopbackClient;

bool refused(std::uint16_t port) { return !Client(port).connected(); }

asio::ip::tcp::acceptor loopback_listener() {
  return asio::ip::tcp::acceptor(async::shell_runtime().executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
}

// ---- the accept loop ----

// A judge that ends the wait on "GET /done" and answers everything it reads.
CallbackJudge done_judge() {
  return [](std::string_view line) {
    return CallbackVerdict{"seen " + std::string(line.substr(0, line.find('\r'))), line.starts_with("GET /done ")};
  };
}

std::future<std::optional<CallbackWaitResult>> spawn_wait(asio::awaitable<CallbackWaitResult> serving) {
  return asio::co_spawn(async::shell_runtime().executor(), test::as_optional(std::move(serving)), asio::use_future);
}

TEST(CallbackListener, StopTable) {
  struct Row {
    std::string name;
    // Stops the wait the row set up on `port`; answers what the wait ended as
    // (none when it never ran).
    std::function<std::optional<CallbackWaitEnd>(asio::ip::tcp::acceptor, std::uint16_t)> run;
    std::optional<CallbackWaitEnd> ended;
  };
  const std::vector<Row> rows = {
      {"a wait dropped before it ran",
       [](asio::ip::tcp::acceptor listener, std::uint16_t) -> std::optional<CallbackWaitEnd> {
         CallbackWait wait;
         wait.stop = CallbackStop::make();
         { auto dropped = serve_callbacks(std::move(listener), done_judge(), wait); }
         test::on_shell(wait.stop.stop());
         return std::nullopt;
       },
       std::nullopt},
      {"a stop asked before the wait ran",
       [](asio::ip::tcp::acceptor listener, std::uint16_t) -> std::optional<CallbackWaitEnd> {
         CallbackWait wait;
         wait.stop = CallbackStop::make();
         auto serving = serve_callbacks(std::move(listener), done_judge(), wait);
         auto stopping = asio::co_spawn(async::shell_runtime().executor(), wait.stop.stop(), asio::use_future);
         EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "it waits for the port to close";
         auto served = spawn_wait(std::move(serving));
         EXPECT_EQ(stopping.wait_for(30s), std::future_status::ready);
         return served.get()->end;
       },
       CallbackWaitEnd::stopped},
      {"a running wait",
       [](asio::ip::tcp::acceptor listener, std::uint16_t port) -> std::optional<CallbackWaitEnd> {
         CallbackWait wait;
         wait.stop = CallbackStop::make();
         auto served = spawn_wait(serve_callbacks(std::move(listener), done_judge(), wait));
         Client reading(port);  // a connection being read is closed too
         EXPECT_TRUE(reading.connected());
         test::on_shell(wait.stop.stop());
         EXPECT_EQ(reading.read_all(), "") << "closed unanswered";
         return served.get()->end;
       },
       CallbackWaitEnd::stopped},
      {"a wait that met its callback",
       [](asio::ip::tcp::acceptor listener, std::uint16_t port) -> std::optional<CallbackWaitEnd> {
         CallbackWait wait;
         wait.stop = CallbackStop::make();
         auto served = spawn_wait(serve_callbacks(std::move(listener), done_judge(), wait));
         Client browser(port);
         browser.send("GET /done HTTP/1.1\r\n\r\n");
         EXPECT_EQ(browser.read_all(), "seen GET /done HTTP/1.1");
         const CallbackWaitEnd end = served.get()->end;
         test::on_shell(wait.stop.stop());
         return end;
       },
       CallbackWaitEnd::answered},
  };
  for (const Row& row : rows) {
    asio::ip::tcp::acceptor listener = loopback_listener();
    const std::uint16_t port = listener.local_endpoint().port();
    const std::optional<CallbackWaitEnd> end = row.run(std::move(listener), port);
    // No wait: the port is closed by the time stop() answered.
    EXPECT_TRUE(refused(port)) << row.name;
    EXPECT_EQ(end, row.ended) << row.name;
  }
  // One that no wait was given: nothing to wait for.
  test::on_shell(CallbackStop().stop());
  test::on_shell(CallbackStop::make().stop());
}

// Each limit is set far from the other, so which one closed the connection
// shows: the client waits 30 s for the end, well within the ten minutes of
// the other limit, and reads "<no end>" when it did not come.
TEST(CallbackListener, EachReadLimitClosesUnansweredTheConnectionItBounds) {
  struct Row {
    std::string name;
    std::chrono::milliseconds first_byte_limit;
    std::chrono::milliseconds line_limit;
    std::string sent;
  };
  const std::vector<Row> rows = {
      {"idle: the first-byte limit, not the line limit", 200ms, 10min, ""},
      {"half a line: the line limit, not the first-byte limit", 10min, 200ms, "GET /do"},
  };
  for (const Row& row : rows) {
    asio::ip::tcp::acceptor listener = loopback_listener();
    const std::uint16_t port = listener.local_endpoint().port();
    CallbackWait wait;
    wait.first_byte_limit = row.first_byte_limit;
    wait.line_limit = row.line_limit;
    wait.stop = CallbackStop::make();
    auto served = spawn_wait(serve_callbacks(std::move(listener), done_judge(), wait));
    Client slow(port);
    ASSERT_TRUE(slow.connected()) << row.name;
    slow.send(row.sent);
    EXPECT_EQ(slow.read_all(), "") << row.name;
    // The wait goes on for the others.
    Client browser(port);
    browser.send("GET /done HTTP/1.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), "seen GET /done HTTP/1.1") << row.name;
    EXPECT_EQ(served.get()->end, CallbackWaitEnd::answered) << row.name;
  }
}

// Ends the wait by cancelling the task that awaits it once `cancel` is set;
// none then, as the wait never answered.
asio::awaitable<std::optional<CallbackWaitResult>> until_cancelled(asio::awaitable<CallbackWaitResult> serving,
                                                                   async::OneShot<> cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(serving) || cancel.wait());
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

// Every limit is ten minutes away: a connection still being read when the
// wait ends is closed with it, not at its own limit.
TEST(CallbackListener, WhenTheWaitEndsEveryConnectionStillBeingReadIsClosedAtOnce) {
  struct Row {
    std::string name;
    std::function<void(std::uint16_t port, CallbackWait& wait, async::OneShot<>& cancel)> end;
    std::optional<CallbackWaitEnd> ended;
  };
  const std::vector<Row> rows = {
      {"answered",
       [](std::uint16_t port, CallbackWait&, async::OneShot<>&) {
         Client browser(port);
         browser.send("GET /done HTTP/1.1\r\n\r\n");
         EXPECT_EQ(browser.read_all(), "seen GET /done HTTP/1.1");
       },
       CallbackWaitEnd::answered},
      {"stopped", [](std::uint16_t, CallbackWait& wait, async::OneShot<>&) { test::on_shell(wait.stop.stop()); },
       CallbackWaitEnd::stopped},
      {"its task cancelled", [](std::uint16_t, CallbackWait&, async::OneShot<>& cancel) { cancel.set(); },
       std::nullopt},
  };
  for (const Row& row : rows) {
    asio::ip::tcp::acceptor listener = loopback_listener();
    const std::uint16_t port = listener.local_endpoint().port();
    CallbackWait wait;
    wait.first_byte_limit = 10min;
    wait.line_limit = 10min;
    wait.stop = CallbackStop::make();
    async::OneShot<> cancel;
    auto served = asio::co_spawn(asio::make_strand(async::shell_runtime().executor()),
                                 until_cancelled(serve_callbacks(std::move(listener), done_judge(), wait), cancel),
                                 asio::use_future);
    Client idle(port);
    Client half(port);
    ASSERT_TRUE(idle.connected() && half.connected()) << row.name;
    half.send("GET /do");
    // Connections are taken in turn: once a later one is answered, both
    // before it are being read.
    Client ping(port);
    ping.send("GET /ping HTTP/1.1\r\n\r\n");
    ASSERT_EQ(ping.read_all(), "seen GET /ping HTTP/1.1") << row.name;
    row.end(port, wait, cancel);
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready) << row.name;
    EXPECT_EQ(idle.read_all(), "") << row.name << ": an idle connection";
    EXPECT_EQ(half.read_all(), "") << row.name << ": a connection half through its line";
    const std::optional<CallbackWaitResult> result = served.get();
    EXPECT_EQ(result ? std::optional(result->end) : std::nullopt, row.ended) << row.name;
    EXPECT_TRUE(refused(port)) << row.name;
  }
}

TEST(CallbackListener, BeyondTheCapConnectionsWaitInTheBacklogUntilOneEnds) {
  asio::ip::tcp::acceptor listener = loopback_listener();
  const std::uint16_t port = listener.local_endpoint().port();
  CallbackWait wait;
  wait.max_open = 2;
  wait.first_byte_limit = 10min;
  wait.line_limit = 10min;
  wait.stop = CallbackStop::make();
  auto served = spawn_wait(serve_callbacks(std::move(listener), done_judge(), wait));
  auto first = std::make_unique<Client>(port);
  Client second(port);
  Client third(port);
  third.send("GET /done HTTP/1.1\r\n\r\n");
  EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout) << "the third is not read while two are open";
  first.reset();  // its reader sees the end and frees the slot
  EXPECT_EQ(third.read_all(), "seen GET /done HTTP/1.1");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get()->end, CallbackWaitEnd::answered);
}

// Answers `first` for the first connection looked up and the kernel's table
// for every later one, until the test ends.
class FirstPeerLookup {
 public:
  explicit FirstPeerLookup(std::optional<std::uint32_t> first) {
    testing::set_peer_uid_lookup([first, asked = std::make_shared<bool>(false)](TcpAddress ours, TcpAddress peer) {
      if (std::exchange(*asked, true)) return peer_socket_uid(ours, peer);
      return first;
    });
  }
  ~FirstPeerLookup() { testing::set_peer_uid_lookup({}); }
  FirstPeerLookup(const FirstPeerLookup&) = delete;
  FirstPeerLookup& operator=(const FirstPeerLookup&) = delete;
};

TEST(CallbackListenerSecurity, AConnectionNotProvedOursIsClosedUnreadAndTheWaitGoesOn) {
  struct Row {
    std::string name;
    std::optional<std::uint32_t> owner;  // what the socket table answers for the first connection
  };
  const std::vector<Row> rows = {
      {"the owner cannot be told", std::nullopt},
      {"another user's", ::geteuid() + 1},
  };
  for (const Row& row : rows) {
    const FirstPeerLookup lookup(row.owner);
    asio::ip::tcp::acceptor listener = loopback_listener();
    const std::uint16_t port = listener.local_endpoint().port();
    auto judged = std::make_shared<std::vector<std::string>>();
    CallbackWait wait;
    auto served = spawn_wait(serve_callbacks(
        std::move(listener),
        [judged](std::string_view line) {
          judged->emplace_back(line);
          return CallbackVerdict{"page", true};
        },
        wait));
    Client theirs(port);
    ASSERT_TRUE(theirs.connected()) << row.name;
    theirs.send("GET /done HTTP/1.1\r\n\r\n");
    EXPECT_EQ(theirs.read_all(), "") << row.name;
    EXPECT_EQ(served.wait_for(0s), std::future_status::timeout) << row.name;
    Client ours(port);
    ours.send("GET /ours HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ours.read_all(), "page") << row.name;
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready) << row.name;
    EXPECT_EQ(served.get()->end, CallbackWaitEnd::answered) << row.name;
    EXPECT_EQ(*judged, std::vector<std::string>{"GET /ours HTTP/1.1\r\n"}) << row.name << ": their line was never read";
  }
}

TEST(CallbackListenerSecurity, AnotherUsersConnectionIsClosedUnreadAndTheWaitGoesOn) {
  if (!test::can_run_as_other_user()) GTEST_SKIP() << "needs root, setpriv and python3 to play another user";
  asio::ip::tcp::acceptor listener = loopback_listener();
  const std::uint16_t port = listener.local_endpoint().port();
  std::vector<std::string> judged;
  CallbackWait wait;
  auto served = spawn_wait(serve_callbacks(
      std::move(listener),
      [&judged](std::string_view line) {
        judged.emplace_back(line);
        return CallbackVerdict{"page", true};
      },
      wait));
  const test::OtherUserVisit theirs = test::visit_as_other_user(port, "GET /done HTTP/1.1\r\n\r\n");
  ASSERT_EQ(theirs.trouble, "");
  EXPECT_TRUE(theirs.connected);
  EXPECT_EQ(theirs.received, "");
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);
  Client ours(port);
  ours.send("GET /ours HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ours.read_all(), "page");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get()->end, CallbackWaitEnd::answered);
  EXPECT_EQ(judged, std::vector<std::string>{"GET /ours HTTP/1.1\r\n"}) << "their line was never read";
}

}  // namespace
}  // namespace tarn::net
