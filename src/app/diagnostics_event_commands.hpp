// diagnostics_event: the interface's allow-listed events in the event log.
// The allow-list is contracts/ui-events.json, compiled in and read again on
// every call; an accepted id becomes one "ui" line with no detail, so the
// page can never write free text into the log. Passes no command gate.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kEventContractUnavailable = "Diagnostic event contract is unavailable.";
inline constexpr std::string_view kEventNotAllowed = "That app event is not allowed.";
// Longer texts are refused without looking at the list.
inline constexpr std::size_t kMaxEventBytes = 80;

// The embedded allow-list document, byte for byte.
std::string_view interface_event_document();

// Whether `event` is listed in `document` (a JSON array of texts, nothing
// after it): Ok, kEventNotAllowed, or kEventContractUnavailable when the
// document does not read as such an array. Compares bytes exactly.
Status check_interface_event(std::string_view document, std::string_view event);

// The command: null after the line is written, or one of the two texts
// (which never repeat the id).
asio::awaitable<Answer> diagnostics_event(CommandCall call);

}  // namespace tarn::app
