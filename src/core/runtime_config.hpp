// The push of a runtime configuration document to the live core: how the
// core receives the user's credentials (hydration, the credential commands,
// the voice preparation). The document carries secrets; it leaves the host
// only through send_trusted_core_request, which proves the listener before
// the control token and the body go out, and nothing here keeps or logs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/endpoint.hpp"
#include "util/result.hpp"

namespace tarn::core {

inline constexpr std::string_view kInvalidConfigEndpoint = "Invalid core config endpoint.";
// The host's own document did not read as JSON (a caller's fault, never the core's).
inline constexpr std::string_view kInvalidConfigDocument = "Invalid core config document.";
inline constexpr std::chrono::seconds kConfigPushDeadline{12};
inline constexpr std::uint64_t kMaxConfigResponseBytes = 65'536;

// "runtime config rejected (HTTP {})"
std::string config_rejected(int status);

// POST "http://127.0.0.1:{port}/runtime/config" with `document_json` as the
// body, 12 s for the whole call, at most 64 KiB of answer. Success only on
// status 200 (its body is not read); another status answers config_rejected;
// a transport failure answers the client's sentence unchanged.
asio::awaitable<Status> push_core_config(CoreEndpoint endpoint, std::string document_json);

}  // namespace tarn::core
