/*
 * Builds sealed runtime folders for the core launch tests, reads and writes the files the launched
 * program shares with them, and talks to it over HTTP. make_runtime writes a fixed layout and then
 * calls seal_runtime, which runs the fixture generator through a shell (run_capture, with every
 * path passed through quoted) and answers its printed digest. sha256_hex hashes seal bytes with
 * OpenSSL. read_events parses the JSON-lines log, and wait_for_event repeats it through eventually
 * until an event of the wanted kind appears.
 */
#include "core/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/encoding.hpp"
#include "util/numbers.hpp"

namespace tarn::core::test {

namespace {

// Fixture files are found under the directory that the TARN_CORE_FIXTURES macro names.
fs::path fixture(std::string_view name) { return fs::path(TARN_CORE_FIXTURES) / name; }

// Runs a command and answers its standard output; throws when it fails.
std::string run_capture(const std::string& command) {
  // popen hands the command to the shell, so each argument built into it must come from quoted().
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // A non-zero pclose status, whether from a failing exit or a signal, throws, and any output
  // already read is dropped.
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// Wraps the path in single quotes and writes each embedded quote as '\'' (close, escaped quote,
// reopen), so a'b becomes 'a'\''b'.
std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.native()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tarn-core-XXXXXX").native();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable string
  // copied back into path_.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool running_as_root() { return ::geteuid() == 0; }

void write_text(const fs::path& path, std::string_view text, unsigned mode) {
  {
    // The inner scope flushes and closes the stream before the mode is changed; the state check
    // after write also catches a file that never opened.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // Sets the permission bits to exactly `mode`, whatever the umask gave at creation.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, so the hex text is 64 characters.
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string seal_runtime(const fs::path& root, std::optional<std::size_t> pad_to) {
  std::string command = "/usr/bin/python3 " + quoted(fixture("seal_runtime.py")) + " " + quoted(root);
  if (pad_to) command += " --pad-to " + format_int(*pad_to);
  std::string digest = run_capture(command);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

std::string make_runtime(const fs::path& root, bool site_packages) {
  const fs::path program_dir = root / "tarnagentd";
  const fs::path payload = program_dir / "payload";
  fs::create_directories(payload);
  // Modes are set explicitly so the layout does not depend on the test process's umask.
  for (const fs::path& dir : {root, program_dir, payload}) fs::permissions(dir, static_cast<fs::perms>(0755));
  write_text(program_dir / "tarnagentd", read_text(fixture("tarnagentd.py")), 0755);
  write_text(payload / "data.txt", "sealed payload\n");
  // The link target is relative, so it resolves inside payload even if the root moves.
  fs::create_symlink("data.txt", payload / "alias");
  if (site_packages) {
    fs::create_directory(root / "site-packages");
    fs::permissions(root / "site-packages", static_cast<fs::perms>(0755));
  }
  return seal_runtime(root);
}

std::string write_seal(const fs::path& root, std::string_view bytes) {
  write_text(root / "runtime-seal.json", bytes);
  return sha256_hex(bytes);
}

nlohmann::json read_seal(const fs::path& root) { return nlohmann::json::parse(read_text(root / "runtime-seal.json")); }

RuntimeTrust trust_in(std::string digest) {
  return RuntimeTrust{std::move(digest), ::geteuid(), "help.tarnagent.test"};
}

void write_scenario(const fs::path& data_dir, const nlohmann::json& scenario) {
  write_text(data_dir / "standin-scenario.json", scenario.dump(), 0600);
}

std::vector<nlohmann::json> read_events(const fs::path& data_dir) {
  std::vector<nlohmann::json> events;
  std::ifstream in(data_dir / "standin-log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions lets a malformed line, such as one still being written, be
    // skipped rather than abort the read.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

std::optional<nlohmann::json> wait_for_event(const fs::path& data_dir, std::string_view kind,
                                             std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        // Takes the first matching event in file order; on timeout `found` stays empty.
        for (auto& event : read_events(data_dir)) {
          if (event.value("event", "") == kind) {
            found = std::move(event);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<HttpAnswer> http_request(std::uint16_t port, const std::optional<fs::path>& socket_path,
                                       std::string_view method, std::string_view path,
                                       std::optional<std::string_view> token, std::string_view body) {
  const int fd = ::socket(socket_path ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A 10-second receive limit turns a server that never closes the connection into nullopt instead
  // of a hung test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int rc = -1;
  if (socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size-1 bytes keeps the zero terminator from the zeroed struct; a longer path
    // is cut short.
    std::strncpy(addr.sun_path, socket_path->c_str(), sizeof addr.sun_path - 1);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return std::nullopt;

  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + format_int(port) + "\r\nConnection: close\r\n";
  if (token) request += "Authorization: Bearer " + std::string(*token) + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + format_int(body.size()) + "\r\n\r\n";
  request += body;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send counts as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    answer.append(buf.data(), static_cast<std::size_t>(n));
  }
  const auto head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || head_end == std::string::npos || answer.size() < 12) return std::nullopt;
  // The status code sits at bytes 9 to 11, e.g. "HTTP/1.1 200 OK" gives 200; the body is
  // everything after the blank line, with no chunked decoding.
  const auto status = parse_int<int>(std::string_view(answer).substr(9, 3));
  if (!status) return std::nullopt;
  return HttpAnswer{*status, answer.substr(head_end + 4)};
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline means `cond` runs at least once, even with a zero timeout.
  return cond();
}

}  // namespace tarn::core::test
