/*
 * Builds the loopback URL from the endpoint's port and checks that the caller's document parses as
 * strict JSON before anything is sent. It then posts the document and accepts only status 200.
 */
#include "core/runtime_config.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/loopback.hpp"
#include "url/url.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"

namespace tarn::core {

std::string config_rejected(int status) { return "runtime config rejected (HTTP " + format_int(status) + ")"; }

asio::awaitable<Status> push_core_config(CoreEndpoint endpoint, std::string document_json) {
  auto address = url::Url::parse("http://127.0.0.1:" + format_int(endpoint.port) + "/runtime/config");
  if (!address) co_return fail(std::string(kInvalidConfigEndpoint));
  auto document = json::parse_strict(document_json);
  if (!document) co_return fail(std::string(kInvalidConfigDocument));
  std::optional<nlohmann::json> body(std::move(document).value());
  auto send = send_trusted_core_request(std::move(endpoint), "POST", std::move(address).value(), std::move(body),
                                        kConfigPushDeadline, kMaxConfigResponseBytes);
  // A transport or proving failure passes on the client's own error text, while a non-200 answer
  // becomes config_rejected.
  auto sent = co_await std::move(send);
  if (!sent) co_return fail(std::move(sent).error());
  if (sent->status != 200) co_return fail(config_rejected(sent->status));
  co_return Ok{};
}

}  // namespace tarn::core
