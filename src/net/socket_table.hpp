// What the kernel's socket table says of one IPv4 TCP socket of this network
// namespace, found by its two addresses: its state, its owner's user id and
// its inode. The core link proves its listener with it (the core's end of
// our connection is held by the core's process), and the loopback callback
// listeners learn whose program connected to them (the peer's end belongs to
// the peer's user).
//
// Everything here is a small blocking system call or file read, made
// directly by the caller; the kernel is asked over one netlink socket that
// the process's questions take turns on. A lookup that fails never
// answers a record: callers treat "unknown" as "not proved".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::net {

// An IPv4 address and port, both in host order (127.0.0.1 is 0x7F000001).
struct TcpAddress {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
};

inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001;

// The kernel's TCP states that matter here (include/net/tcp_states.h).
inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpTimeWait = 6;
inline constexpr std::uint8_t kTcpListen = 10;

struct TcpSocketRecord {
  std::uint8_t state = 0;
  std::uint32_t uid = 0;    // of the user whose program made the socket
  std::uint64_t inode = 0;  // 0 for a socket no file holds any more
  bool operator==(const TcpSocketRecord&) const = default;
};

// Asks the kernel over socket diagnostics (one hash probe, not a walk of the
// whole table) for the socket whose own end is `local` and whose peer is
// `remote`. None when no socket has exactly this pair; a failure when the
// kernel cannot be asked this way, so that the caller reads the table.
Result<std::optional<TcpSocketRecord>> ask_tcp_socket(TcpAddress local, TcpAddress remote);

// The inodes of the sockets among the open files of process `pid` (the
// "socket:[N]" link targets of /proc/<pid>/fd), in the folder's order. None
// when the folder cannot be listed; entries that cannot be read (closed
// since the listing) are skipped.
std::optional<std::vector<std::uint64_t>> process_socket_inodes(std::uint32_t pid);

// The open files of a process as its /proc/<pid>/fd folder lists them, their
// link targets not read yet, so that a caller looking for one socket reads
// only as many as it takes: a core with many connections open holds many
// sockets, and reading all of their targets for each request made the
// proof's cost grow with the requests in flight.
class ProcessFiles {
 public:
  // None when the folder cannot be listed.
  static std::optional<ProcessFiles> list(std::uint32_t pid);

  // Whether one of the listed files is the socket `inode` ("socket:[N]"):
  // targets are read in the folder's order until it is found. Entries closed
  // since the listing are skipped.
  bool holds_socket(std::uint64_t inode) const;
  // The inodes of all the listed sockets, in the folder's order.
  std::vector<std::uint64_t> socket_inodes() const;

 private:
  std::optional<std::uint64_t> socket_inode(const std::string& name) const;

  UniqueFd dir_;
  std::vector<std::string> names_;
};

// The records of `table` (the text of a /proc/<pid>/net/tcp) whose local
// address is `local` and remote address `remote`, in the table's order.
// Lines cut short or with fields that do not read as numbers are skipped.
std::vector<TcpSocketRecord> tcp_table_records(std::string_view table, TcpAddress local, TcpAddress remote);

// The record of that socket: asked of the kernel, or, when it cannot be
// asked, the first record of this namespace's table with that pair. None when
// neither knows it.
std::optional<TcpSocketRecord> find_tcp_socket(TcpAddress local, TcpAddress remote);

// The user id of the program at the other end of this process's loopback
// connection from `ours` to `peer`: the owner of the peer's socket, while
// that socket is still a live end of the connection (not a listener, not in
// TIME_WAIT, where the kernel keeps no owner). None when it cannot be told.
std::optional<std::uint32_t> peer_socket_uid(TcpAddress ours, TcpAddress peer);

}  // namespace tarn::net
