// What the app scheme serves: an AssetSource answers a request path with the
// bytes, their media type and the Content-Security-Policy header that goes
// with them. The application's generated asset table is the real source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::shell {

struct Asset {
  // The Content-Type value, parameters included ("text/javascript; charset=utf-8").
  std::string content_type;
  std::string body;  // the bytes as served
  std::string content_security_policy;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the request's path as the engine gives it ("/index.html").
  // Called on the main thread.
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// The MIME type of a Content-Type value: what precedes its parameters, without
// surrounding white space and in lower case ("text/javascript" for
// "Text/JavaScript; charset=utf-8").
std::string mime_type_of(std::string_view content_type);

}  // namespace tarn::shell
