/*
 * Holds the port and CA file that the test build's broker_api() reads, behind one mutex, so a fake
 * named by point_broker_api_at on one thread is seen by calls from another;
 * forget_broker_api_target puts back port 1 and no CA file, the values the slot starts with.
 */
#include "support/broker_api_fake.hpp"

#include <mutex>
#include <string>

#include "auth/broker_api.hpp"

namespace tarn::test {
namespace {

struct Target {
  std::mutex mutex;
  std::uint16_t port = 1;  // guarded by mutex
  std::optional<std::filesystem::path> ca_file;  // guarded by mutex
};

Target& target() {
  static Target* slot = new Target;  // outlives every static destructor
  return *slot;
}

}  // namespace

void point_broker_api_at(std::uint16_t port, std::optional<std::filesystem::path> ca_file) {
  Target& slot = target();
  const std::lock_guard lock(slot.mutex);
  slot.port = port;
  slot.ca_file = std::move(ca_file);
}

void forget_broker_api_target() { point_broker_api_at(1, std::nullopt); }

}  // namespace tarn::test

namespace tarn::auth {

BrokerApi broker_api() {
  test::Target& slot = test::target();
  const std::lock_guard lock(slot.mutex);
  const std::string origin = "https://127.0.0.1:" + std::to_string(slot.port);
  return BrokerApi{origin, origin + "/connect/login", origin + "/api/v3", origin + "/v2",
                   test::kTestKiteConsoleHost, slot.ca_file};
}

}  // namespace tarn::auth
