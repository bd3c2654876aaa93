// What the host learns about a running research core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::core {

// A process and the kernel's start time of it (field 22 of /proc/<pid>/stat,
// clock ticks since boot). Equal only when both numbers are: a reused pid
// has another start time.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// A completed handshake: the control token and exactly one of port and
// socket path. The token is a secret: never log or show it.
struct CoreHandshake {
  std::string token;
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> socket_path;
};

// The live core as the supervisor publishes it. `port` is 0 when the core
// announced a socket. Holds the control token: never log or show it.
struct CoreEndpoint {
  std::string token;
  std::string launch_id;
  std::optional<std::filesystem::path> socket_path;
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;

  ProcessIdentity identity() const { return ProcessIdentity{pid, start_time}; }
};

CoreEndpoint make_core_endpoint(CoreHandshake handshake, std::string launch_id, ProcessIdentity identity);

// A fresh launch id: a random version 4 UUID in lower case, scoped to this
// process's run profile (paths::scoped_name).
std::string new_launch_id();

}  // namespace tarn::core
