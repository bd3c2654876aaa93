// The handshake reader over a real pipe: each row's bytes are written and
// the write end closed (unless the row keeps it open), then the reader runs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "core/handshake.hpp"
#include "core/test_async.hpp"

namespace tarn::core {
namespace {

using namespace std::chrono_literals;
using F = HandshakeFailure;

// At 32 characters this token sits on the lower length limit: Token31 just below it fails with
// bad_token, while Token32 is accepted.
const std::string kToken32(32, 'a');
const std::string kToken = "Ab0_-" + std::string(38, 'z');  // 43, like a urlsafe 32-byte token

// Each helper builds one whole handshake line with its newline and passes its argument through
// unchecked, so rows can feed values such as "+", a relative path or an oversized token.
std::string token_line(std::string_view token) { return "TARNAGENT_CONTROL_TOKEN=" + std::string(token) + "\n"; }
std::string port_line(std::string_view port) { return "TARNAGENT_PORT=" + std::string(port) + "\n"; }
std::string socket_line(std::string_view path) { return "TARNAGENT_SOCKET=" + std::string(path) + "\n"; }
// The bare ready line is 16 bytes with its newline, a size the two budget rows below are computed
// from.
const std::string kReady = "TARNAGENT_READY\n";

// What a passing row must produce; port and socket stay empty when the handshake did not carry
// them, and the test checks presence as well as value.
struct Expected {
  std::string token;
  std::optional<std::uint16_t> port;
  std::optional<std::string> socket;
};

// One table row: name becomes the test's name, and outcome holds either the handshake the reader
// must return or the single failure code it must give.
struct Row {
  const char* name;
  std::string input;
  std::variant<Expected, F> outcome;
};

// Chatter lines that fill exactly `bytes` bytes (each line ends in "\n").
std::string chatter(std::size_t bytes) {
  std::string out;
  while (bytes > 0) {
    // Lines are cut at 100 bytes, the last one shorter, so the count is exact: chatter(250) gives
    // two lines of 99 'c's plus newline and one of 49 'c's plus newline.
    const std::size_t line = std::min<std::size_t>(bytes, 100);
    out += std::string(line - 1, 'c') + "\n";
    bytes -= line;
  }
  return out;
}

// Built once on the first call, so the test bodies and the name generator index the same rows in
// the same order.
const std::vector<Row>& rows() {
  // The head is 88 bytes: 24 for the token key, 43 for the token and a newline, then 15 for the
  // port key, 4 digits and a newline.
  const std::string head = token_line(kToken) + port_line("8080");
  // Order matters here: a socket line after a port line fails at once with bad_socket, while a
  // port line after a socket line is only judged at the ready line, as early_ready. The budget
  // rows place the ready line's newline exactly on byte 8193 or start the ready line just past it;
  // with the 88-byte head and the 16-byte ready line the first needs 8089 chatter bytes.
  static const std::vector<Row> table = {
      {"TokenThenPort", head + kReady, Expected{kToken, 8080, {}}},
      {"PortThenToken", port_line("8080") + token_line(kToken) + kReady, Expected{kToken, 8080, {}}},
      {"Token32", token_line(kToken32) + port_line("1") + kReady, Expected{kToken32, 1, {}}},
      {"Token256", token_line(std::string(256, 'Z')) + port_line("65535") + kReady,
       Expected{std::string(256, 'Z'), 65535, {}}},
      {"Token31", token_line(std::string(31, 'a')), F::bad_token},
      {"Token257", token_line(std::string(257, 'a')), F::bad_token},
      {"TokenWithDot", token_line(kToken32 + ".x"), F::bad_token},
      {"TokenWithSpace", token_line(kToken32 + " x"), F::bad_token},
      {"SecondToken", token_line(kToken) + token_line(kToken), F::bad_token},
      {"PortWithPlus", token_line(kToken) + port_line("+8080") + kReady, Expected{kToken, 8080, {}}},
      {"PortWithZeros", token_line(kToken) + port_line("00080") + kReady, Expected{kToken, 80, {}}},
      {"PortEmpty", port_line(""), F::bad_port},
      {"PortPlusAlone", port_line("+"), F::bad_port},
      {"PortZero", port_line("0"), F::bad_port},
      {"Port65536", port_line("65536"), F::bad_port},
      {"PortNegative", port_line("-1"), F::bad_port},
      {"PortHuge", port_line("99999999999999999999999"), F::bad_port},
      {"SecondPort", port_line("80") + port_line("80"), F::bad_port},
      {"Socket", socket_line("/data/run/core.sock") + token_line(kToken) + kReady,
       Expected{kToken, {}, "/data/run/core.sock"}},
      {"SocketRelative", socket_line("run/core.sock"), F::bad_socket},
      {"SocketOtherName", socket_line("/data/run/core.socket"), F::bad_socket},
      {"SocketFolderNamedLikeIt", socket_line("/data/core.sock/x"), F::bad_socket},
      {"SocketAfterPort", head + socket_line("/data/run/core.sock") + kReady, F::bad_socket},
      {"PortAfterSocketFailsAtReady", token_line(kToken) + socket_line("/r/core.sock") + port_line("80") + kReady,
       F::early_ready},
      {"ReadyPaddedWithCrLf", head + "  TARNAGENT_READY \t\r\n", Expected{kToken, 8080, {}}},
      {"ReadyWithWordsIsChatter", head + "TARNAGENT_READY now\n", F::end_of_input},
      {"ReadyBeforeToken", port_line("8080") + kReady, F::early_ready},
      {"ReadyWithoutAddress", token_line(kToken) + kReady, F::early_ready},
      {"ChatterAndBlanksIgnored", "starting up\n\n   \r\nhi\nTARNAGENT_VERSION=2\n" + head + "\r\nlistening\n" + kReady,
       Expected{kToken, 8080, {}}},
      {"IndentedLinesTrimmed", "  TARNAGENT_CONTROL_TOKEN=" + kToken + " \t\r\n" + port_line("81") + kReady,
       Expected{kToken, 81, {}}},
      {"LineOf4096", head + std::string(4096, 'x') + "\n" + kReady, Expected{kToken, 8080, {}}},
      {"LineOf4097", head + std::string(4097, 'x') + "\n" + kReady, F::line_too_long},
      {"LongLineTrimmedTo4096", head + "   " + std::string(4096, 'x') + "   \n" + kReady, Expected{kToken, 8080, {}}},
      {"InvalidUtf8", head + "caf\xC3(\n" + kReady, F::invalid_utf8},
      {"ReadyEndsAtTheBudget", head + chatter(8193 - head.size() - kReady.size()) + kReady, Expected{kToken, 8080, {}}},
      {"ReadyPastTheBudget", head + chatter(8193 - head.size()) + kReady, F::end_of_input},
      {"EndOfInput", head, F::end_of_input},
      {"Nothing", "", F::end_of_input},
  };
  return table;
}

// Owns both ends of a close-on-exec pipe; the test writes through write, hands read to the reader,
// and signals end of input by resetting write.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  void put(std::string_view bytes) {
    // write may take only part of the bytes, so the rest is resent until none remain; a zero or
    // negative count throws instead of looping forever.
    while (!bytes.empty()) {
      const ssize_t n = ::write(write.get(), bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

// Takes the descriptor by reference, so the reader works on the test's own UniqueFd and the test
// can check afterwards that the stream came back still open.
asio::awaitable<Result<CoreHandshake, HandshakeFailure>> read_from(UniqueFd& fd, std::chrono::milliseconds timeout) {
  co_return co_await read_core_handshake(fd, timeout);
}

class HandshakeTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HandshakeTable, Judges) {
  const Row& row = rows()[GetParam()];
  Pipe pipe;
  pipe.put(row.input);  // at most ~9 KiB: fits in the pipe
  // Closing the write end lets the reader see end of input; without it the end_of_input rows would
  // run until the 5 s deadline instead.
  pipe.write.reset();
  const auto answer = test::on_host(read_from(pipe.read, 5s));
  EXPECT_TRUE(pipe.read.valid()) << "the stream is given back for the drain";
  if (const auto* expected = std::get_if<Expected>(&row.outcome)) {
    // On a wrong failure the message names the code the reader gave.
    ASSERT_TRUE(answer.ok()) << handshake_failure_name(answer.error());
    EXPECT_EQ(answer->token, expected->token);
    EXPECT_EQ(answer->port, expected->port);
    if (expected->socket) {
      ASSERT_TRUE(answer->socket_path.has_value());
      EXPECT_EQ(answer->socket_path->string(), *expected->socket);
    } else {
      EXPECT_FALSE(answer->socket_path.has_value());
    }
  } else {
    ASSERT_FALSE(answer.ok());
    // Failures are compared by name, so a mismatch prints readable codes rather than numbers.
    EXPECT_EQ(handshake_failure_name(answer.error()), handshake_failure_name(std::get<F>(row.outcome)));
  }
}

// One instance per row index, each named after its row; calling rows() here builds the table
// before any test runs.
INSTANTIATE_TEST_SUITE_P(Lines, HandshakeTable, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const auto& info) { return std::string(rows()[info.param].name); });

TEST(Handshake, FailsAtOnceWithoutWaitingForMoreInput) {
  // A socket line after a port line fails while the pipe is still open.
  Pipe pipe;
  pipe.put(token_line(kToken) + port_line("80") + socket_line("/r/core.sock"));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = test::on_host(read_from(pipe.read, 5s));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), F::bad_socket);
  // Well under the 5 s deadline, which shows the reader judged the socket line without waiting for
  // more bytes or for end of input.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Handshake, DeadlinePassesWhileTheCoreStaysSilent) {
  Pipe pipe;
  // The write end stays open and no ready line follows, so only the deadline can end the read.
  pipe.put(token_line(kToken) + port_line("80"));
  const auto started = std::chrono::steady_clock::now();
  // on_host_within gives no value if the reader is still running after 10 s, turning a hang into a
  // failed assertion instead of a stuck test.
  const auto answer = test::on_host_within(read_from(pipe.read, 300ms), 10s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.has_value()) << "the reader was still waiting 10 s into a 300 ms deadline";
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), F::deadline);
  // The lower bound shows the deadline was not cut short; the upper bound leaves room for a slow
  // machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(pipe.read.valid());
}

TEST(Handshake, ReadyArrivingInPiecesCompletes) {
  Pipe pipe;
  const std::string all = token_line(kToken) + port_line("4242") + kReady;
  // Bytes go in one at a time with a 20 ms pause after each newline, so the reader must assemble
  // lines from many short reads while the pipe stays open.
  std::thread writer([&] {
    for (const char c : all) {
      pipe.put(std::string_view(&c, 1));
      if (c == '\n') std::this_thread::sleep_for(20ms);
    }
  });
  const auto answer = test::on_host(read_from(pipe.read, 5s));
  // Joined only after the reader returns; the writer finishes on its own, since every byte fits in
  // the pipe.
  writer.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->port, 4242);
}

}  // namespace
}  // namespace tarn::core
