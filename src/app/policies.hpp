// The page policies of the web views: which event names the host sends,
// where a web view may navigate, and which permission a page may have.
#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

// Letters and digits of any script, "-", "/", ":" and "_"; the empty name
// passes. Invalid UTF-8 does not.
bool is_event_name(std::string_view name);

// The navigation guard. Only the app's own origin may load, by the same
// check that trusts a page with the command channel (shell::is_app_uri):
// "mantle://localhost" with no port and no user information, then any path,
// query and fragment. The http and https origins on "mantle.localhost" are
// refused: nothing of the app is served there, and any local process could
// answer them.
bool allow_navigation(std::string_view uri);
bool allow_navigation_request(const shell::NavigationRequest& request);

// Allows a capture request for the microphone alone; denies everything else
// (camera, microphone with camera, screen capture, location, notifications).
void decide_media_permission(shell::PermissionRequest& request);

// Switches media streams on in the web view of "main" and puts that window
// under decide_media_permission. Main thread, once, from the setup hook.
Status install_microphone_rule(shell::App& app);

// The window shell's permission hook: the microphone rule for the window it
// was installed on, a refusal for every other request.
void handle_permission_request(shell::App& app, shell::PermissionRequest& request);

}  // namespace tarn::app
