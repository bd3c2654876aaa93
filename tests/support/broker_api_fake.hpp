// The test binaries' broker_api(): the brokers' paths under
// "https://127.0.0.1:{port}" of the loopback fake the test points it at, and
// the fake's CA file. Every test binary links it (cmake/TarnTargets.cmake),
// so no test reaches a real broker. Before any fake is named, and after it is
// forgotten, the port is 1, where nothing listens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarn::test {

// The Kite developer console host as built; display text only.
inline constexpr const char* kTestKiteConsoleHost = "developers.kite.trade";

void point_broker_api_at(std::uint16_t port, std::optional<std::filesystem::path> ca_file);
void forget_broker_api_target();

}  // namespace tarn::test
