// The loopback request reader against real connections from a plain client
// socket: what it answers for each way a client may send (or not send) its
// first line, how long it waits, and the deadline race it is built on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "net/local_request.hpp"
#include "support/local_clients.hpp"
#include "support/run_task.hpp"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Client = test::LoopbackClient;

// A listener on 127.0.0.1 that reads the request line of one connection.
class Listener {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which port() reads back, so each
  // Listener has its own port and the rows of a table never share one.
  Listener() : acceptor_(async::shell_runtime().executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // test::on_shell runs the coroutine on the shell runtime and returns its result, so the calling
  // thread has the answer when this returns; a client must therefore connect from another thread
  // or before the call.
  std::optional<std::string> read_one(Clock::duration limit) {
    return test::on_shell(accept_and_read(acceptor_, limit));
  }

 private:
  // Only one connection is accepted, and the limit is handed unchanged to read_local_http_request.
  static asio::awaitable<std::optional<std::string>> accept_and_read(asio::ip::tcp::acceptor& acceptor,
                                                                     Clock::duration limit) {
    auto conn = co_await acceptor.async_accept(asio::use_awaitable);
    // `conn` is a local of this coroutine, so the socket stays alive while `reading` is awaited on
    // the next line.
    auto reading = read_local_http_request(conn, limit);
    co_return co_await std::move(reading);
  }

  asio::ip::tcp::acceptor acceptor_;
};

// What a client does after its last piece: `close` leaves the client thread so the client goes out
// of scope, and `hold` keeps the connection open for 6 s.
enum class Then { close, hold };

struct Row {
  std::string name;
  std::vector<std::string> pieces;  // sent one after another, 50 ms apart
  Then then;
  // The line the reader must return, including its CR and LF, or nullopt where the reader must
  // refuse.
  std::optional<std::string> wanted;
};

TEST(LocalRequest, RequestLineTable) {
  const std::string crlf_line = "GET /callback?code=c&state=s HTTP/1.1\r\n";
  // kLocalRequestLineBytes - 1 letters plus the LF make a line of exactly kLocalRequestLineBytes
  // bytes, so the limit counts the LF; `one_more` is one byte over it and must be refused.
  const std::string longest = std::string(kLocalRequestLineBytes - 1, 'a') + "\n";
  const std::string one_more = std::string(kLocalRequestLineBytes, 'a') + "\n";
  const std::vector<Row> rows = {
      {"a CRLF request line, headers after", {crlf_line + "Host: 127.0.0.1\r\n\r\n"}, Then::close, crlf_line},
      {"a bare LF line", {"GET /x HTTP/1.1\nHost: y\n\n"}, Then::close, "GET /x HTTP/1.1\n"},
      {"the line in pieces", {"GET /call", "back?a=1 HTTP/1.1", "\r\n"}, Then::close, "GET /callback?a=1 HTTP/1.1\r\n"},
      {"bytes after the LF in a later write", {"GET / HTTP/1.1\r\n", "Host: z\r\n"}, Then::close, "GET / HTTP/1.1\r\n"},
      {"invalid UTF-8 only after the LF", {"GET / HTTP/1.1\n\xff\xfe"}, Then::close, "GET / HTTP/1.1\n"},
      {"the client keeps the connection open", {crlf_line}, Then::hold, crlf_line},
      {"a line of exactly 8192 bytes", {longest}, Then::close, longest},
      {"a line of 8193 bytes", {one_more}, Then::close, std::nullopt},
      {"8193 bytes and more, no LF", {std::string(20000, 'b')}, Then::hold, std::nullopt},
      {"invalid UTF-8 in the line", {"GET /\xff HTTP/1.1\r\n"}, Then::close, std::nullopt},
      {"a truncated UTF-8 sequence in the line", {"GET /\xc3\n"}, Then::close, std::nullopt},
      {"no LF before the close", {"GET / HTTP/1.1"}, Then::close, std::nullopt},
      {"a close without a byte", {}, Then::close, std::nullopt},
      {"a lone LF", {"\n"}, Then::close, "\n"},
  };
  // Each row gets a fresh listener and client, so one row's leftovers cannot reach the next.
  for (const Row& row : rows) {
    Listener listener;
    // The client runs on its own thread because read_one does not return until the read has ended;
    // capturing by reference holds because the thread is joined before the row's locals go away.
    std::thread client_thread([&] {
      Client client(listener.port());
      // If the connection fails, the thread ends without sending anything.
      if (!client.connected()) return;
      for (const std::string& piece : row.pieces) {
        client.send(piece);
        // The 50 ms pauses make it likely that each piece arrives in a read of its own, which the
        // row that sends the line in pieces depends on.
        std::this_thread::sleep_for(50ms);
      }
      // 6 s is longer than the 5 s bound checked below, so a reader that waited for the client to
      // close instead of stopping at the LF or the byte limit would fail that check on the `hold`
      // rows.
      if (row.then == Then::hold) std::this_thread::sleep_for(6s);
    });
    const auto started = Clock::now();
    // 20 s is far above the 5 s bound, so a row that passes has ended on its own and not at the
    // deadline.
    const std::optional<std::string> line = listener.read_one(20s);
    const auto took = Clock::now() - started;
    // For `hold` rows the join waits out the client's 6 s, but `took` was measured before it.
    client_thread.join();
    EXPECT_EQ(line, row.wanted) << row.name;
    // Every row ends on its own, well before the limit, and none waits for
    // a client that holds its connection open.
    EXPECT_LT(took, 5s) << row.name;
  }
}

TEST(LocalRequest, AClientThatStopsSendingIsDroppedAtTheLimit) {
  struct Silent {
    std::string name;
    std::string sent;
    Clock::duration limit;
  };
  const std::vector<Silent> rows = {
      {"a silent client, the product's limit", "", kLocalRequestReadLimit},
      {"half a line, then silence", "GET /callback?state=", 700ms},
  };
  for (const Silent& row : rows) {
    Listener listener;
    // The client connects on the test thread and stays in scope through read_one, so the
    // connection stays open and only the limit can end the read.
    Client client(listener.port());
    ASSERT_TRUE(client.connected()) << row.name;
    client.send(row.sent);
    const auto started = Clock::now();
    EXPECT_EQ(listener.read_one(row.limit), std::nullopt) << row.name;
    const auto took = Clock::now() - started;
    // The read must last about the whole limit: at least the limit less 50 ms of timer slack, and
    // under the limit plus 4 s. For the 700 ms row that is between 650 ms and 4.7 s.
    EXPECT_GE(took, row.limit - 50ms) << row.name;
    EXPECT_LT(took, row.limit + 4s) << row.name;
  }
}

// ---- the deadline ----

asio::awaitable<int> answer_after(Clock::duration delay, int value) {
  // The timer runs on the executor of the coroutine that awaits this, so the value comes back
  // after `delay` on that same runtime.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(SleepUntilDeadline, TheFirstToFinishDecides) {
  struct Race {
    std::string name;
    Clock::duration duration;
    Clock::duration op_takes;
    std::optional<int> wanted;
    Clock::duration at_most;  // the slower side is not waited for
  };
  // at_most is 5 s while the losing operation takes 60 s, so a race that waited for the loser
  // would fail the time check. With -1 s the deadline has already passed, and with the largest
  // duration the deadline saturates (see the next test), so the 300 ms operation wins.
  const std::vector<Race> rows = {
      {"the operation first", 10s, 100ms, 7, 5s},
      {"the deadline first: the operation is dropped", 200ms, 60s, std::nullopt, 5s},
      {"an elapsed deadline", -1s, 60s, std::nullopt, 5s},
      {"a duration the clock cannot hold never elapses", Clock::duration::max(), 300ms, 7, 5s},
  };
  for (const Race& row : rows) {
    const auto started = Clock::now();
    // 7 is returned only when the operation finishes first; nullopt means the deadline won.
    const std::optional<int> got = test::on_shell(sleep_until_deadline(row.duration, answer_after(row.op_takes, 7)));
    EXPECT_EQ(got, row.wanted) << row.name;
    EXPECT_LT(Clock::now() - started, row.at_most) << row.name;
  }
}

TEST(SleepUntilDeadline, TheDeadlineSaturatesInsteadOfWrapping) {
  // The largest duration must give the largest time point instead of overflowing past it.
  EXPECT_EQ(deadline_after(Clock::duration::max()), Clock::time_point::max());
  const auto before = Clock::now();
  // For 24 h the deadline must lie between 24 h after a clock reading taken before the call and 24
  // h after one taken after it.
  const auto day = deadline_after(24h);
  EXPECT_GE(day, before + 24h);
  EXPECT_LE(day, Clock::now() + 24h);
}

}  // namespace
}  // namespace tarn::net
