/*
 * Sets the method and address plus fixed transport rules: https only, no proxy, and the extra CA
 * file that broker_api() gives at each call.
 */
#include "auth/broker_request.hpp"

#include <utility>

#include "auth/broker_api.hpp"

namespace tarn::auth {

net::HttpRequest broker_request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.https_only = true;
  request.proxy = net::ProxyChoice::none;
  request.extra_ca_file = broker_api().extra_ca_file;
  return request;
}

}  // namespace tarn::auth
