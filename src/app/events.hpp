// Events from anywhere in the host to the web views, through the application
// handle that the setup hook keeps. Before the setup hook has run there is no
// handle and events are dropped.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/shell.hpp"

namespace tarn::app {

// Stores a copy of the handle, replacing any earlier one.
void fill_app_handle_slot(const shell::App& app);
std::optional<shell::App> app_handle();

// Sends the event to every web view and to the host's listeners of that
// name; nothing happens before the slot is filled or when the name is not an
// event name (is_event_name). Any thread; every failure is silent.
void emit_app_event(std::string_view name, const nlohmann::json& payload);

}  // namespace tarn::app
