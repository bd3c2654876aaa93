// Which page may call which host command. The command table and the resolved
// grant table are generated from contracts/commands.json at build time; at run
// time the window shell checks every call against the same table (see
// Permissions::shell_grants) before any command reaches the dispatcher.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/grants.hpp"
#include "util/result.hpp"

namespace tarn::app {

enum class CommandKind { sync, async };

// Bit i stands for window_labels()[i].
using WindowMask = std::uint8_t;

// The type of a command argument as the contract declares it.
enum class ArgType {
  string,
  number,       // any JSON number
  u64,          // a whole number from 0 to 2^64-1 (request ids)
  boolean,
  json,         // any JSON value
  string_list,  // an array of strings
};

struct ArgInfo {
  std::string_view name;  // camelCase, as the page sends it
  ArgType type;
  bool optional;  // absent or null means none
};

// What the dispatcher checks before a body runs. `core`: the arguments the
// row declares are decoded in order (their "invalid args …" text answers
// first), then the command gate; a refusal is answered and the body never
// runs. `core_locked`: the same, with the account-operation lock taken
// between the arguments and the gate and held until the answer is given.
enum class CommandAccess { none, core, core_locked };

struct CommandInfo {
  std::string_view name;
  std::string_view owner;  // the owning subsystem, as named in the contract
  CommandKind kind;
  WindowMask windows;
  std::span<const ArgInfo> args;  // in contract order
  CommandAccess access = CommandAccess::none;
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

// The build's grant table as the window shell checks it. The rule itself
// (granted label, page on the app's own origin "mantle://localhost") lives in
// shell::Grants, which the command channel asks too.
class Permissions {
 public:
  Permissions(std::span<const Grant> grants, std::span<const std::string_view> labels);
  // The build's resolved grant table.
  static Permissions generated();

  // Allowed when the key is in the table, the page is of the app's own origin
  // and the window's label is granted the key; otherwise the refusal text
  // "Command {key} not allowed by ACL". Keys and labels match exactly.
  Status check(std::string_view key, std::string_view window_label, std::string_view page) const;

  // The labels granted `key`, in byte order; empty when it is not granted.
  std::vector<std::string> labels_for(std::string_view key) const { return shell_.labels_for(key); }
  std::span<const Grant> grants() const { return table_; }
  // The same table in the form the window shell is built with.
  const shell::Grants& shell_grants() const { return shell_; }

 private:
  std::span<const Grant> table_;
  shell::Grants shell_;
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
