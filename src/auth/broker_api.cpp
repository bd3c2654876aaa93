// The program's broker addresses: the build settings, nothing else. This
// file defines broker_api() and nothing more, so that a test binary's own
// definition, linked as an object, is always the one taken.
#include "auth/broker_api.hpp"

#include "auth/broker_api_config.hpp"

namespace tarn::auth {

BrokerApi broker_api() {
  return BrokerApi{std::string(build_config::kKiteApiBase),   std::string(build_config::kKiteLoginPage),
                   std::string(build_config::kFyersApiBase),  std::string(build_config::kUpstoxApiBase),
                   std::string(build_config::kKiteConsoleHost), std::nullopt};
}

}  // namespace tarn::auth
