#include "shell/grants.hpp"

namespace tarn::shell {

Grants& Grants::allow(std::string_view command, std::initializer_list<std::string_view> labels) {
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

}  // namespace tarn::shell
