#include "net/socket_table.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace tarn::net {

namespace {

constexpr std::string_view kNoDiagnostics = "The kernel's socket diagnostics cannot be asked.";

}  // namespace

// ---- the kernel's answer ----

namespace {

// One netlink socket for every question of the process: opening one per
// question cost more than the question. Questions take turns (the kernel
// answers each within its sendto, so a turn is a few microseconds), and
// every answer must carry its question's sequence number, so an answer left
// behind by a failed turn is never taken for the next one's.
class DiagSocket {
 public:
  Result<std::optional<TcpSocketRecord>> ask(TcpAddress local, TcpAddress remote) {
    std::lock_guard lock(mutex_);
    auto answered = ask_locked(local, remote);
    // A socket that failed once is not trusted again: the next turn opens a
    // fresh one and asks again.
    if (!answered) {
      fd_.reset();
      answered = ask_locked(local, remote);
      if (!answered) fd_.reset();
    }
    return answered;
  }

 private:
  Result<std::optional<TcpSocketRecord>> ask_locked(TcpAddress local, TcpAddress remote) {
    if (!fd_) fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_) return fail(std::string(kNoDiagnostics));
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    const std::uint32_t sequence = ++sequence_;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    message.request.id.idiag_src[0] = htonl(local.address);
    message.request.id.idiag_dst[0] = htonl(remote.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      return fail(std::string(kNoDiagnostics));
    }
    // The kernel has queued its answer before sendto returned; an empty
    // queue now means no answer is coming, and nothing may wait for one.
    const ssize_t length = ::recv(fd_.get(), answer_.data(), answer_.size(), MSG_DONTWAIT);
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr))) return fail(std::string(kNoDiagnostics));
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer_.data());
    if (!NLMSG_OK(header, static_cast<unsigned>(length)) || header->nlmsg_seq != sequence) {
      return fail(std::string(kNoDiagnostics));
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail(std::string(kNoDiagnostics));
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == -ENOENT) return std::optional<TcpSocketRecord>();
      return fail(std::string(kNoDiagnostics));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return fail(std::string(kNoDiagnostics));
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    const TcpAddress found_local{ntohl(found->id.idiag_src[0]), ntohs(found->id.idiag_sport)};
    const TcpAddress found_remote{ntohl(found->id.idiag_dst[0]), ntohs(found->id.idiag_dport)};
    if (found_local != local || found_remote != remote) return std::optional<TcpSocketRecord>();
    return std::optional<TcpSocketRecord>(TcpSocketRecord{found->idiag_state, found->idiag_uid, found->idiag_inode});
  }

  std::mutex mutex_;
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  alignas(nlmsghdr) std::array<char, 4096> answer_{};
};

DiagSocket& diag_socket() {
  static auto* const socket = new DiagSocket;  // never destroyed: asked until the last thread ends
  return *socket;
}

}  // namespace

// One lookup by the address pair (NLM_F_REQUEST without NLM_F_DUMP): the
// kernel probes its established hash, and falls back to a listener on the
// local address when no connection has the pair, which is why the answer's
// own addresses are compared with the question's.
Result<std::optional<TcpSocketRecord>> ask_tcp_socket(TcpAddress local, TcpAddress remote) {
  return diag_socket().ask(local, remote);
}

// ---- a process's sockets ----

std::optional<ProcessFiles> ProcessFiles::list(std::uint32_t pid) {
  char folder[32];
  std::snprintf(folder, sizeof folder, "/proc/%u/fd", pid);
  ProcessFiles files;
  files.dir_ = UniqueFd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!files.dir_) return std::nullopt;
  alignas(8) std::array<char, 8192> entries;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, files.dir_.get(), entries.data(), entries.size());
    if (got < 0) return std::nullopt;
    if (got == 0) return files;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short record = 0;
      std::memcpy(&record, entries.data() + at + 16, sizeof record);
      if (record == 0) return std::nullopt;
      const char* name = entries.data() + at + 19;
      at += record;
      if (name[0] != '.') files.names_.emplace_back(name);
    }
  }
}

std::optional<std::uint64_t> ProcessFiles::socket_inode(const std::string& name) const {
  constexpr std::string_view kPrefix = "socket:[";
  char target[64];
  const ssize_t length = ::readlinkat(dir_.get(), name.c_str(), target, sizeof target);
  // An entry closed since the listing, or a target of another kind.
  if (length <= static_cast<ssize_t>(kPrefix.size()) + 1 || length == static_cast<ssize_t>(sizeof target)) {
    return std::nullopt;
  }
  const std::string_view text(target, static_cast<std::size_t>(length));
  if (!text.starts_with(kPrefix) || !text.ends_with(']')) return std::nullopt;
  const std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

bool ProcessFiles::holds_socket(std::uint64_t inode) const {
  for (const std::string& name : names_) {
    if (socket_inode(name) == inode) return true;
  }
  return false;
}

std::vector<std::uint64_t> ProcessFiles::socket_inodes() const {
  std::vector<std::uint64_t> inodes;
  for (const std::string& name : names_) {
    if (const auto inode = socket_inode(name)) inodes.push_back(*inode);
  }
  return inodes;
}

std::optional<std::vector<std::uint64_t>> process_socket_inodes(std::uint32_t pid) {
  const auto files = ProcessFiles::list(pid);
  if (!files) return std::nullopt;
  return files->socket_inodes();
}

namespace {

// ---- the table ----

// The address as the table writes it: the 32 bits as they lie in memory
// (network order) printed as one number, then the port, in capital hex.
std::string table_key(TcpAddress at) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::uint32_t raw = htonl(at.address);
  std::string key(13, ':');
  for (int i = 7; i >= 0; --i) key[static_cast<std::size_t>(i)] = kDigits[(raw >> (4 * (7 - i))) & 0xF];
  for (int i = 3; i >= 0; --i) key[static_cast<std::size_t>(9 + i)] = kDigits[(at.port >> (4 * (3 - i))) & 0xF];
  return key;
}

template <class T>
bool read_number(std::string_view text, int base, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<TcpSocketRecord> tcp_table_records(std::string_view table, TcpAddress local, TcpAddress remote) {
  const std::string local_key = table_key(local);
  const std::string remote_key = table_key(remote);
  // The table lists every socket of the namespace (thousands in TIME_WAIT
  // after many short requests): find the address pair as the kernel writes
  // it, one space apart, and read only the lines that hold it.
  const std::string pair = local_key + " " + remote_key;
  std::vector<TcpSocketRecord> records;
  for (std::size_t at = table.find(pair); at != std::string_view::npos; at = table.find(pair, at + pair.size())) {
    const std::size_t line_start = at == 0 ? 0 : table.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    const std::size_t line_end = std::min(table.find('\n', at), table.size());
    const auto fields = split_ascii_words(table.substr(line_start, line_end - line_start));
    // sl, local address, remote address, state, queues, timer, retransmits,
    // uid, time-out, inode and the rest.
    if (fields.size() < 10 || fields[1] != local_key || fields[2] != remote_key) continue;
    TcpSocketRecord record;
    if (fields[3].size() != 2 || !read_number(fields[3], 16, record.state)) continue;
    if (!read_number(fields[7], 10, record.uid) || !read_number(fields[9], 10, record.inode)) continue;
    records.push_back(record);
  }
  return records;
}

std::optional<TcpSocketRecord> find_tcp_socket(TcpAddress local, TcpAddress remote) {
  auto asked = ask_tcp_socket(local, remote);
  if (asked) return *asked;
  const auto table = read_file("/proc/self/net/tcp");
  if (!table) return std::nullopt;
  const auto records = tcp_table_records(*table, local, remote);
  if (records.empty()) return std::nullopt;
  return records.front();
}

std::optional<std::uint32_t> peer_socket_uid(TcpAddress ours, TcpAddress peer) {
  const auto record = find_tcp_socket(peer, ours);
  if (!record) return std::nullopt;
  // A listener (the kernel's fallback) is not the peer's end; a socket in
  // TIME_WAIT keeps no owner and reads as uid 0.
  if (record->state == kTcpListen || record->state == kTcpTimeWait) return std::nullopt;
  return record->uid;
}

}  // namespace tarn::net
