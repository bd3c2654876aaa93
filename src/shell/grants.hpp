// Which window may call which command: a table from command name to the
// labels of the windows that are granted it. Filled before the application is
// built and read-only afterwards, so it needs no lock.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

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

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> table_;
};

}  // namespace tarn::shell
