// Which page may call which host command. The command table and the resolved
// grant table are generated from contracts/commands.json at build time; at run
// time the window shell asks `Permissions::check` before any command reaches
// the dispatcher.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarn::app {

enum class CommandKind { sync, async };

// Bit i stands for window_labels()[i].
using WindowMask = std::uint8_t;

struct CommandInfo {
  std::string_view name;
  std::string_view owner;  // the owning subsystem, as named in the contract
  CommandKind kind;
  WindowMask windows;
};

struct Grant {
  std::string_view key;  // a command name or "plugin:<plugin>|<command>"
  WindowMask windows;    // never 0: keys granted to nobody are not in the table
};

namespace generated {
std::span<const std::string_view> window_labels();
// The dispatcher's commands, in contract order.
std::span<const CommandInfo> commands();
// Every granted key, sorted by key in byte order.
std::span<const Grant> grants();
std::string_view content_security_policy();
std::string_view page_content_security_policy();
}  // namespace generated

// The one origin whose pages may call commands: the app's custom scheme.
inline constexpr std::string_view kAppScheme = "mantle";
inline constexpr std::string_view kAppHost = "localhost";

// True when `page` is the app's own origin "mantle://localhost", alone or
// followed by a path, query or fragment. Anything else (another scheme or
// host, a port, user info, http(s)://mantle.localhost) is foreign.
bool is_app_page(std::string_view page);

// "Command " + key + " not allowed by ACL".
std::string refusal_text(std::string_view key);

class Permissions {
 public:
  Permissions(std::span<const Grant> grants, std::span<const std::string_view> labels);
  // The build's resolved grant table.
  static Permissions generated();

  // Allowed when the key is in the table, the page is of the app's own origin
  // and the window's label is granted the key; otherwise the refusal text.
  // Keys and labels match exactly (no case folding).
  Status check(std::string_view key, std::string_view window_label, std::string_view page) const;

  // The labels granted `key`, in label order; empty when it is not granted.
  std::vector<std::string_view> labels_for(std::string_view key) const;
  std::span<const Grant> grants() const { return grants_; }

 private:
  const Grant* find(std::string_view key) const;

  std::span<const Grant> grants_;
  std::span<const std::string_view> labels_;
};

// The app's permission catalogue "__app-acl__": for every command
// "allow-<kebab name>" and "deny-<kebab name>", "_" becoming "-".
struct AppPermission {
  std::string name;
  std::string_view command;
  bool allow;
};
inline constexpr std::string_view kAppAclCatalogue = "__app-acl__";
std::vector<AppPermission> app_permission_catalogue(std::span<const CommandInfo> commands);

// The names of every embedded permission catalogue: the app's own and those
// of the shell and its plugins (listed by name only; none of their
// permissions is granted to any window).
std::span<const std::string_view> permission_catalogue_names();

}  // namespace tarn::app
