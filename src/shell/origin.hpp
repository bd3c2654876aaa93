// The app's own origin. Pages are trusted with the command channel only when
// their address is exactly on scheme "mantle", host "localhost" (no port, no
// user information). This is a deliberately small check on the address text;
// it lives in one place so that it can move onto the URL layer later.
#pragma once

#include <optional>
#include <string_view>

namespace tarn::shell {

inline constexpr std::string_view kAppScheme = "mantle";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "mantle://localhost";
inline constexpr std::string_view kAppIndex = "mantle://localhost/index.html";

// True when `uri` is "mantle://localhost" followed by nothing, a path, a query
// or a fragment. Scheme and host must already be in lower case, as the web
// engine reports them.
bool is_app_uri(std::string_view uri);

// The path of an app address ("/" when it has none), without query and
// fragment; nothing when the address is not on the app's origin.
std::optional<std::string_view> app_uri_path(std::string_view uri);

}  // namespace tarn::shell
