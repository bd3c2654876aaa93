// The one accept loop of the loopback callback ports against real loopback
// connections: how the loop is stopped, its cap, its first-byte limit, and a
// connection of another user.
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
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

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

TEST(CallbackListener, AnIdleConnectionIsClosedUnansweredAfterTheFirstByteLimit) {
  asio::ip::tcp::acceptor listener = loopback_listener();
  const std::uint16_t port = listener.local_endpoint().port();
  CallbackWait wait;
  wait.first_byte_limit = 200ms;
  wait.stop = CallbackStop::make();
  auto served = spawn_wait(serve_callbacks(std::move(listener), done_judge(), wait));
  Client idle(port);
  ASSERT_TRUE(idle.connected());
  EXPECT_EQ(idle.read_all(), "") << "closed without a byte, well within the client's 30 s";
  // The wait goes on for the others.
  Client browser(port);
  browser.send("GET /done HTTP/1.1\r\n\r\n");
  EXPECT_EQ(browser.read_all(), "seen GET /done HTTP/1.1");
  EXPECT_EQ(served.get()->end, CallbackWaitEnd::answered);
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
