// Where the broker APIs are. Every broker call takes its address from
// broker_api(): a base below followed by the rest of the call's path (the
// Fyers and Upstox bases already end in their version prefixes), or, for the
// Kite login page, the whole page address to which only the query is added.
//
// The program's definition answers the build settings of the generated
// auth/broker_api_config.hpp: https addresses fixed when the host is built,
// never read from the environment, a flag or the acceptance configuration.
// Test binaries link a definition of their own instead (tests/support), which
// answers the same paths on a loopback fake and names the fake's CA file; the
// program never links it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarn::auth {

struct BrokerApi {
  std::string kite_api;           // Kite Connect API, e.g. base + "/session/token"
  std::string kite_login_page;    // the Kite login page, whole
  std::string fyers_api;          // Fyers API v3, ends in "/api/v3"
  std::string upstox_api;         // Upstox API v2, ends in "/v2"
  std::string kite_console_host;  // the Kite developer console's host name; display text only
  // A further trusted CA file for every broker request; none in the program.
  std::optional<std::filesystem::path> extra_ca_file;
};

BrokerApi broker_api();

}  // namespace tarn::auth
