#include "shell/origin.hpp"

namespace tarn::shell {

std::optional<std::string_view> app_uri_path(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // What follows the host must end the authority: a port, user information
  // or a longer host name ("localhost.example") all fail here.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  const auto end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, end);
  if (path.empty()) return std::string_view("/");
  return path;
}

bool is_app_uri(std::string_view uri) { return app_uri_path(uri).has_value(); }

}  // namespace tarn::shell
