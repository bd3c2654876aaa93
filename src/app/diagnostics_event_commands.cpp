/*
 * Checks an event id sent by the page against the compiled-in allow-list and, when it is listed,
 * appends one "ui" line to the event log. The document is parsed again on each call and its shape
 * is checked before the id's length. A broken document is therefore reported even for an overlong
 * id.
 */
#include "app/diagnostics_event_commands.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "logs/event_log.hpp"
#include "util/json.hpp"

namespace tarn::app {

namespace generated {
std::string_view ui_events_text();
}  // namespace generated

std::string_view interface_event_document() { return generated::ui_events_text(); }

Status check_interface_event(std::string_view document, std::string_view event) {
  // Read on every call: a document that stopped parsing is reported as
  // such instead of quietly refusing every id.
  auto parsed = json::parse_strict(document);
  if (!parsed || !parsed->is_array()) return fail(std::string(kEventContractUnavailable));
  for (const auto& entry : *parsed) {
    // Every entry is checked before any match is tried, so a single non-string entry makes the
    // whole list unavailable, even when the id appears earlier in it.
    if (!entry.is_string()) return fail(std::string(kEventContractUnavailable));
  }
  if (event.size() > kMaxEventBytes) return fail(std::string(kEventNotAllowed));
  for (const auto& entry : *parsed) {
    // get_ref cannot throw here, because the loop above proved that every entry is a string.
    if (entry.get_ref<const std::string&>() == event) return Ok{};
  }
  return fail(std::string(kEventNotAllowed));
}

asio::awaitable<Answer> diagnostics_event(CommandCall call) {
  auto event = call.arg<std::string>("event");
  if (!event) co_return fail(std::move(event).error());
  if (Status listed = check_interface_event(interface_event_document(), *event); !listed) {
    co_return fail(std::move(listed).error());
  }
  // Only the id is written, and only after an exact match, so the log never holds text that is not
  // on the list.
  logs::append_event_log("ui", *event);
  co_return nlohmann::json(nullptr);
}

}  // namespace tarn::app
