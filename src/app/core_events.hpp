// The host's outlet for the core supervisor: every report becomes a
// "core://" event for the pages and, first, the host's own reactions. A
// ready core gets hydrated; a core that starts, crashes or is given up on
// loses its hydrated mark, its requests in flight are cancelled and local
// speech stops.
//
// Nothing here holds up the supervisor: the hydration job and the speech
// stop run as tasks of their own on the shell runtime, and events leave
// through emit_app_event, which posts to the GTK thread and never waits for
// it. No call fails towards its caller; a lost event is not retried.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/supervisor.hpp"
#include "shell/shell.hpp"

namespace tarn::app {

inline constexpr std::string_view kHydrationFailedEvent = "core://hydration-failed";

// Reactions by the exact name, then the send:
//  - "core://ready": the hydration job (report_hydration_failure) is spawned;
//  - "core://starting", "core://crashed", "core://restart-exhausted":
//    hydrated is cleared and every core request is cancelled before the
//    send, and a job that stops local speech is spawned;
//  - any other name: nothing.
// A text "detail" of an object payload is sent through redact_secrets; any
// other payload goes as it is. Any thread.
void emit_core_event(const shell::App& app, std::string_view name, const nlohmann::json& payload);

// "core://crashed" {"detail": detail} through emit_core_event.
void on_core_crashed(const shell::App& app, const std::string& detail);

// The hydration job: ensure_core_started through the core link; a failure
// becomes one "core://hydration-failed" {"detail": scrubbed text}, sent past
// the reactions. Never fails.
asio::awaitable<void> report_hydration_failure(shell::App app);

// The sink one supervisor start hands its task: status goes to
// on_core_status (tray text, event-log line, "core://status"), crashed to
// on_core_crashed, emit to emit_core_event; report's text is dropped.
std::shared_ptr<core::CoreEventSink> make_core_event_sink(shell::App app);

}  // namespace tarn::app
