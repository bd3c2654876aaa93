#include "shell/assets.hpp"

namespace tarn::shell {

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Tarn Agent</title>
<script type="module" crossorigin src="/placeholder.js"></script>
</head>
<body><div id="root">Tarn Agent</div></body>
</html>
)";

constexpr std::string_view kScript = R"(// Stands in for the interface until the real one is embedded.
const root = document.getElementById('root');
root.textContent = 'Tarn Agent: the interface is not embedded in this build.';
)";

class PlaceholderAssets final : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "/" || path == "/index.html") return Asset{"text/html", std::string(kIndex)};
    if (path == "/placeholder.js") return Asset{"text/javascript", std::string(kScript)};
    return std::nullopt;
  }
  std::string content_security_policy() const override { return std::string(kBaseContentSecurityPolicy); }
};

}  // namespace

std::shared_ptr<const AssetSource> placeholder_assets() {
  static const auto source = std::make_shared<const PlaceholderAssets>();
  return source;
}

}  // namespace tarn::shell
