// Which window may call which command: a table from command name to the
// labels of the windows that are granted it. Filled before the application is
// built and read-only afterwards, so it needs no lock. The command channel and
// the application's own permission check both ask permits(), so the rule
// (grant to the label, page on the app's origin) has one home.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::shell {

// The commands that carry page events; they are granted like any other.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";

class Grants {
 public:
  Grants& allow(std::string_view command, std::initializer_list<std::string_view> labels);
  Grants& allow(std::string_view command, std::string_view label) { return allow(command, {label}); }
  // Grants the four page-event commands to `labels`.
  Grants& allow_events(std::initializer_list<std::string_view> labels);

  bool allows(std::string_view command, std::string_view label) const;
  // allows() for a call from the page at `page_uri`: only pages of the app's
  // own origin (see origin.hpp) are trusted with any command.
  bool permits(std::string_view command, std::string_view label, std::string_view page_uri) const;

  // The labels granted `command`, in byte order; empty when it is not granted.
  std::vector<std::string> labels_for(std::string_view command) const;
  std::size_t size() const { return table_.size(); }

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> table_;
};

// What a refused call is answered with: "Command {command} not allowed by ACL".
std::string acl_refusal(std::string_view command);

}  // namespace tarn::shell
