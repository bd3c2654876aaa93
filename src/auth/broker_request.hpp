// The one way a broker API request is set up: https only, never through a
// proxy, and trusting broker_api()'s extra CA file (a loopback fake's in
// tests). The caller adds its headers, body, time limits and answer cap.
#pragma once

#include <string>

#include "net/http.hpp"

namespace tarn::auth {

net::HttpRequest broker_request(std::string method, std::string url);

}  // namespace tarn::auth
