// What the app scheme serves. The generated asset table of the interface
// implements AssetSource; until it exists, placeholder_assets() serves a small
// page and script. Every answer carries the source's Content-Security-Policy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::shell {

struct Asset {
  std::string content_type;  // a MIME type, e.g. "text/javascript"
  std::string body;          // the bytes as served
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the request's path as the engine gives it ("/index.html").
  // Called on the main thread.
  virtual std::optional<Asset> find(std::string_view path) const = 0;
  virtual std::string content_security_policy() const = 0;
};

// The interface's base policy, before the asset table adds its script hashes.
inline constexpr std::string_view kBaseContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost";

std::shared_ptr<const AssetSource> placeholder_assets();

}  // namespace tarn::shell
