// The application context: the one immutable description of the app that the
// window shell is built from. Pure data fixed when the host is built (the
// build settings come from CMake cache values in a generated header); nothing
// is read from files or the environment at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/permissions.hpp"
#include "shell/origin.hpp"
#include "util/result.hpp"
#include "util/semver.hpp"

namespace tarn::app {

// One window the shell creates at start.
struct WindowConfig {
  std::string label;
  std::string url;  // app-relative page
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;  // none: no maximum
  std::optional<int> max_height;
  bool create_at_start = true;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;  // the interface does its own zoom
  bool scripts = true;
  bool link_preview = true;
  bool autofill = true;
  // Changed only by the acceptance run (see apply_acceptance_windows).
  bool incognito = false;
  std::optional<std::filesystem::path> data_directory;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

inline constexpr int kWindowIconSize = 32;

struct Context {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;

  std::string content_security_policy;  // the policy before the script hashes
  std::vector<Capability> capabilities;
  Permissions permissions;
  Assets assets;

  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  std::string deep_link_settings_json;  // {"desktop":{"schemes":[…]}}
  std::string updater_settings_json;    // {"endpoints":[…],"pubkey":…}

  std::span<const std::uint8_t> window_icon_rgba;  // kWindowIconSize² RGBA pixels

  // The origin the navigation guard and the command channel trust.
  static constexpr std::string_view app_origin() { return shell::kAppOrigin; }

  // The Content-Security-Policy header for a served entry: the policy with
  // every script hash of the table, plus the entry's own inline-script hashes
  // when it is a page.
  std::string policy_header(std::string_view key) const;

  // Everything a response to `path` needs: the resolved entry, decoded, with
  // its content type; pair it with policy_header(result.key).
  Result<ServedAsset> serve(std::string_view path) const { return assets.lookup(path); }

  // The per-window grant check; refusals carry "Command {key} not allowed by ACL".
  Status check_command(std::string_view key, std::string_view window_label, std::string_view page) const {
    return permissions.check(key, window_label, page);
  }

  const WindowConfig* window(std::string_view label) const;
};

// The context that run() built, as it places it into the window shell's
// managed state: shared and read-only for the life of the process.
struct ManagedContext {
  std::shared_ptr<const Context> context;
};

// What the build fixes; the defaults come from the CMake cache.
struct BuildSettings {
  std::string version;
  std::string update_endpoint;
  std::string update_pubkey;
  std::string deep_link_scheme;
};
BuildSettings default_build_settings();

// Builds the context around an asset table. Fails when a build setting does
// not parse (version, update endpoint or key) or the table has no page.
Result<Context> build_context(const AssetTable& assets, const BuildSettings& settings = default_build_settings());

// Acceptance runs give every window its own web data under
// <acceptance_dir>/webview/<label> and turn incognito on.
void apply_acceptance_windows(Context& context, const std::filesystem::path& acceptance_dir);

using ContextBuilder = std::function<Result<Context>()>;

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "generated mantle context creation";
inline constexpr std::string_view kContextPanicked = "the generated Mantle `Context` panicked during creation";

// Runs the builder once on a thread of its own with an 8 MiB stack (named
// after kContextThreadName, cut to Linux's 15 bytes) and answers its context.
// If the thread cannot start, writes "unable to create thread with 8MiB
// stack"; if the builder throws, kContextPanicked; if it answers a failure,
// kContextPanicked followed by ": " and the builder's text; the line goes to
// stderr and the process ends
// with status 101 before any window exists.
Context create_context_or_exit(const ContextBuilder& builder);

namespace detail {
// As above with a chosen stack size, so tests can make the thread fail.
Context create_context_or_exit(const ContextBuilder& builder, std::size_t stack_bytes);
}  // namespace detail

}  // namespace tarn::app
