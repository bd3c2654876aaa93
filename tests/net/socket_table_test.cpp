// The kernel's socket table read by a connection's addresses: what the
// kernel and the table text say of both ends of a real loopback connection
// of this process, and how table lines are read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "net/socket_table.hpp"
#include "util/file.hpp"

namespace tarn::net {
namespace {

// The address is read as IPv4 through to_uint, so it is a host-order 32-bit number, with the port
// beside it; every endpoint in these tests is bound to 127.0.0.1.
TcpAddress address_of(const asio::ip::tcp::endpoint& endpoint) {
  return {endpoint.address().to_v4().to_uint(), endpoint.port()};
}

// Returns 0 when fstat fails, and the inode table test asserts against 0 so that a failed lookup
// cannot pass as a match.
std::uint64_t inode_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST(SocketTable, TheKernelAndTheTableTellBothEndsOfARealConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // A blocking connect and accept leave both ends established on loopback, each on its own port.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  const TcpAddress client_end = address_of(client.local_endpoint());
  const TcpAddress server_end = address_of(server.local_endpoint());
  // Both ends have to differ, or the rows that tell the client's end from the server's would prove
  // nothing.
  ASSERT_NE(client_end, server_end);
  // The table is read once, after the connection is established, so the snapshot lists both ends.
  const auto table = read_file("/proc/self/net/tcp");
  ASSERT_TRUE(table.ok()) << table.error();

  struct Row {
    std::string name;
    TcpAddress local;
    TcpAddress remote;
    std::optional<TcpSocketRecord> record;
  };
  // Records hold state, uid and inode. Both ends belong to this process, so each has the effective
  // uid and the inode fstat gives for its descriptor. The server port + 1 names a peer that has no
  // connection with the client's end.
  const std::vector<Row> rows = {
      {"the client's end", client_end, server_end,
       TcpSocketRecord{kTcpEstablished, ::geteuid(), inode_of(client.native_handle())}},
      {"the server's end", server_end, client_end,
       TcpSocketRecord{kTcpEstablished, ::geteuid(), inode_of(server.native_handle())}},
      {"the client's port with another peer port", client_end,
       {server_end.address, static_cast<std::uint16_t>(server_end.port + 1)}, std::nullopt},
      // The kernel falls back to the listener for an unknown peer; that is no
      // connection of this pair.
      {"the listener's port with an unknown peer", server_end, {kLoopbackAddress, 1}, std::nullopt},
  };
  for (const Row& row : rows) {
    // Each row is answered three ways, all of which must agree: by asking the kernel, by reading
    // the table text taken above, and by find_tcp_socket.
    const auto asked = ask_tcp_socket(row.local, row.remote);
    ASSERT_TRUE(asked.ok()) << row.name << ": " << asked.error();
    EXPECT_EQ(*asked, row.record) << row.name << ": the kernel";
    const auto listed = tcp_table_records(*table, row.local, row.remote);
    // Only the first record the table gives for the pair is compared.
    EXPECT_EQ(listed.empty() ? std::nullopt : std::optional<TcpSocketRecord>(listed.front()), row.record)
        << row.name << ": the table";
    EXPECT_EQ(find_tcp_socket(row.local, row.remote), row.record) << row.name;
  }
  // Both ends belong to this process, so the peer of the server's end has this process's effective
  // uid; a peer with no connection gives nullopt.
  EXPECT_EQ(peer_socket_uid(server_end, client_end), std::optional<std::uint32_t>(::geteuid()));
  EXPECT_EQ(peer_socket_uid(server_end, {kLoopbackAddress, 1}), std::nullopt) << "no such peer";
}

bool holds(const std::vector<std::uint64_t>& inodes, std::uint64_t inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

TEST(SocketTable, ProcessSocketInodesTable) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  // The inode is taken while the socket is open; after the close it must not appear in either
  // listing.
  asio::ip::tcp::socket closed(io);
  closed.connect(acceptor.local_endpoint());
  const std::uint64_t closed_inode = inode_of(closed.native_handle());
  closed.close();
  int pipe_ends[2];
  // A pipe has an inode but is no socket, so the listings must leave it out.
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::uint64_t pipe_inode = inode_of(pipe_ends[0]);

  // Two listings of this process's descriptors, both taken before `later` exists: the plain inode
  // list and the ProcessFiles object.
  const auto inodes = process_socket_inodes(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(inodes.has_value()) << "this process's folder lists";
  const auto files = ProcessFiles::list(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(files.has_value()) << "this process's folder lists";
  // Opened after the listing: the listing holds only what was open then.
  asio::ip::tcp::socket later(io);
  // This socket is opened after both listings, so neither of them may hold it.
  later.connect(acceptor.local_endpoint());
  struct Row {
    std::string name;
    std::uint64_t inode;
    bool held;             // by process_socket_inodes, listed before `later`
    bool held_by_listing;  // by the listing's holds_socket
  };
  const std::vector<Row> rows = {
      {"the listener", inode_of(acceptor.native_handle()), true, true},
      {"the client's end", inode_of(client.native_handle()), true, true},
      {"the server's end", inode_of(server.native_handle()), true, true},
      {"a socket closed before the listing", closed_inode, false, false},
      {"a pipe, which is no socket", pipe_inode, false, false},
      {"a socket opened after the listing", inode_of(later.native_handle()), false, false},
  };
  for (const Row& row : rows) {
    // An inode of 0 means fstat failed, and the row would then check nothing.
    ASSERT_NE(row.inode, 0u) << row.name;
    EXPECT_EQ(holds(*inodes, row.inode), row.held) << row.name;
    EXPECT_EQ(files->holds_socket(row.inode), row.held_by_listing) << row.name << ": holds_socket";
    EXPECT_EQ(holds(files->socket_inodes(), row.inode), row.held_by_listing) << row.name << ": socket_inodes";
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(SocketTable, ProcessSocketInodesOfAProcessThatIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips atexit handlers and stdio flushing, so the test
  // framework's teardown does not run in the child.
  if (child == 0) ::_exit(0);
  // Once the child is reaped its pid no longer names a live process, so listing it must give
  // nullopt.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(process_socket_inodes(static_cast<std::uint32_t>(child)), std::nullopt) << "a reaped child";
  EXPECT_EQ(process_socket_inodes(0), std::nullopt) << "pid 0";
}

// Questions from many threads at once take turns on the process's one
// netlink socket; each must get the answer to its own question.
TEST(SocketTable, ConcurrentQuestionsGetTheirOwnAnswers) {
  // 6 threads ask 300 times each, and each time ask both directions, which makes 3600 questions
  // competing for the one socket.
  constexpr int kThreads = 6;
  constexpr int kQuestions = 300;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> clients;
  std::vector<asio::ip::tcp::socket> servers;
  for (int i = 0; i < kThreads; ++i) {
    // Every client is accepted right after it connects, but each thread reads the addresses from
    // its own server socket, so the pairing of clients and servers does not matter.
    clients.emplace_back(io).connect(acceptor.local_endpoint());
    servers.push_back(acceptor.accept());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const TcpAddress local = address_of(servers[t].local_endpoint());
      const TcpAddress remote = address_of(servers[t].remote_endpoint());
      const std::uint64_t inode = inode_of(servers[t].native_handle());
      for (int q = 0; q < kQuestions; ++q) {
        const auto asked = ask_tcp_socket(local, remote);
        // Counts an error, a missing record, or a record with another socket's inode.
        if (!asked.ok() || !*asked || (*asked)->inode != inode) ++wrong;
        // The pair the other way round is the client's end, never the server's.
        const auto reverse = ask_tcp_socket(remote, local);
        // The reversed pair must exist, since it is the client's end, and must not carry the
        // server's inode.
        if (!reverse.ok() || !*reverse || (*reverse)->inode == inode) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "answers that were not the question's own";
}

// A line of /proc/net/tcp: slot, addresses, state, queues, timer,
// retransmits, uid, time-out, inode and the rest.
std::string tcp_line(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& uid, const std::string& inode) {
  // Fills the fields between state and uid with fixed zeros and puts a zero time-out between uid
  // and inode, so the tests only vary the addresses, state, uid and inode.
  return "  12: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(SocketTable, TableLinesTable) {
  // The addresses the table is searched for; `a` and `b` below spell them the way the table writes
  // them, the address word in hex as the kernel stores it and the port in plain hex (0x14BE =
  // 5310, 0xC350 = 50000).
  const TcpAddress ours{kLoopbackAddress, 5310};
  const TcpAddress peer{kLoopbackAddress, 50000};
  const std::string a = "0100007F:14BE";  // 127.0.0.1:5310
  const std::string b = "0100007F:C350";  // 127.0.0.1:50000
  struct Row {
    std::string name;
    std::string table;
    std::vector<TcpSocketRecord> records;
  };
  // State, uid and inode are read from the text (state "01" gives 1, uid "1000" gives 1000), and
  // every matching line counts whatever its state, in table order, as the time-wait row shows.
  // Reversed addresses, another address, a uid that is not a number, a one-digit state and a line
  // cut before the inode all give no record.
  const std::vector<Row> rows = {
      {"an established line", tcp_line(a, b, "01", "1000", "4242"), {{1, 1000, 4242}}},
      {"the uid of another user", tcp_line(a, b, "01", "65534", "77"), {{1, 65534, 77}}},
      {"a time-wait line before it", tcp_line(a, b, "06", "0", "0") + tcp_line(a, b, "01", "7", "9"),
       {{6, 0, 0}, {1, 7, 9}}},
      {"the pair the other way round", tcp_line(b, a, "01", "1000", "4242"), {}},
      {"another loopback address", tcp_line("0200007F:14BE", b, "01", "1000", "4242"), {}},
      {"a uid that is no number", tcp_line(a, b, "01", "x1000", "4242"), {}},
      {"a state of one digit", tcp_line(a, b, "1", "1000", "4242"), {}},
      {"a line cut before the inode", "  12: " + a + " " + b + " 01 00000000:00000000 00:00000000 00000000 1000\n",
       {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tcp_table_records(row.table, ours, peer), row.records) << row.name;
  }
}

}  // namespace
}  // namespace tarn::net
