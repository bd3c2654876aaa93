/*
 * Implements the page policies: accepted event names, allowed navigations and permission
 * decisions. install_microphone_rule switches media streams on in the main web view and stores a
 * MicrophoneRule in the app state. handle_permission_request reads that state, so every request is
 * denied until the rule is installed, and every request from any other window is denied too.
 */
#include "app/policies.hpp"

#include "shell/native.hpp"
#include "shell/origin.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

constexpr std::string_view kMain = "main";

// Present once the microphone rule is installed; names its window.
struct MicrophoneRule {
  std::string label;
};

}  // namespace

bool is_event_name(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = next_code_point(name, pos);
    if (!cp) return false;
    // Separators pass without the alphanumeric test; for example "chat:done" passes, while "a b"
    // fails at the space.
    if (*cp == U'-' || *cp == U'/' || *cp == U':' || *cp == U'_') continue;
    if (!is_unicode_alphanumeric(*cp)) return false;
  }
  return true;
}

bool allow_navigation(std::string_view uri) { return shell::is_app_uri(uri); }

bool allow_navigation_request(const shell::NavigationRequest& request) { return allow_navigation(request.uri); }

void decide_media_permission(shell::PermissionRequest& request) {
  if (request.kind() == shell::PermissionRequest::Kind::user_media && request.for_audio_device() &&
      !request.for_video_device() && !request.for_display_device()) {
    request.allow();
  } else {
    request.deny();
  }
}

Status install_microphone_rule(shell::App& app) {
  WebKitWebView* view = shell::native_web_view(app, kMain);
  if (!view) return fail(std::string("the main window has no web view"));
  if (WebKitSettings* settings = webkit_web_view_get_settings(view)) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
  }
  // Registered only after the web view was found, so a failed install leaves no rule and every
  // request stays denied.
  app.manage(MicrophoneRule{std::string(kMain)});
  return Ok{};
}

void handle_permission_request(shell::App& app, shell::PermissionRequest& request) {
  const auto rule = app.try_state<MicrophoneRule>();
  if (rule && request.label() == rule->label) {
    decide_media_permission(request);
  } else {
    request.deny();
  }
}

}  // namespace tarn::app
