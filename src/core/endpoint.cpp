/*
 * Builds the endpoint that the supervisor publishes from a finished handshake and the launched
 * process's identity, and mints the random launch ids that tag each launch.
 */
#include "core/endpoint.hpp"

#include "paths/run_profile.hpp"
#include "util/encoding.hpp"

namespace tarn::core {

CoreEndpoint make_core_endpoint(CoreHandshake handshake, std::string launch_id, ProcessIdentity identity) {
  CoreEndpoint endpoint;
  endpoint.token = std::move(handshake.token);
  endpoint.launch_id = std::move(launch_id);
  endpoint.socket_path = std::move(handshake.socket_path);
  endpoint.start_time = identity.start_time;
  endpoint.pid = identity.pid;
  endpoint.port = handshake.port.value_or(0);
  return endpoint;
}

std::string new_launch_id() {
  std::string bytes = random_bytes(16);
  // Forces the high nibble of byte 6 to 4, the version, and the top two bits of byte 8 to binary
  // 10, the variant; for example 0xd7 becomes 0x47 and 0xff becomes 0xbf.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  const std::string hex = hex_encode(bytes);
  // The 32 hex digits are split 8-4-4-4-12, with hyphens, into the usual UUID text form.
  const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20, 12);
  return paths::scoped_name(paths::run_profile(), uuid);
}

}  // namespace tarn::core
