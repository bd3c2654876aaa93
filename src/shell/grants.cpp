/*
 * Fills and reads the grant table: allow() and allow_events() add labels per command, allows() and
 * labels_for() read them, and permits() puts the origin test from origin.hpp in front of allows().
 */
#include "shell/grants.hpp"

#include "shell/origin.hpp"

namespace tarn::shell {

Grants& Grants::allow(std::string_view command, std::initializer_list<std::string_view> labels) {
  // Creates the entry even for an empty label list, so size() counts the command; a repeated label
  // is stored once.
  auto& granted = table_[std::string(command)];
  for (auto label : labels) granted.emplace(label);
  return *this;
}

Grants& Grants::allow_events(std::initializer_list<std::string_view> labels) {
  for (auto command : {kEventListen, kEventUnlisten, kEventEmit, kEventEmitTo}) allow(command, labels);
  return *this;
}

bool Grants::allows(std::string_view command, std::string_view label) const {
  const auto it = table_.find(command);
  return it != table_.end() && it->second.contains(label);
}

bool Grants::permits(std::string_view command, std::string_view label, std::string_view page_uri) const {
  return is_app_uri(page_uri) && allows(command, label);
}

std::vector<std::string> Grants::labels_for(std::string_view command) const {
  const auto it = table_.find(command);
  if (it == table_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string acl_refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace tarn::shell
