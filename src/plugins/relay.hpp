// The plugin relay: one plugin operation of the research core, sent as the
// host (so the host-only plugin routes pass), with the core's answer judged
// the same way for every plugin command and the re-arm task.
//
// The relay registers nothing with the cancel registry: only the route's own
// time-out ends a call that hangs. It holds no lock and touches no vault; a
// body's secrets (a plugin's "credential") are held with the scrubbers'
// values before the body is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/link.hpp"
#include "util/result.hpp"

namespace tarn::plugins {

// The core's plugin operations.
inline constexpr std::string_view kPluginsList = "plugins.list";
inline constexpr std::string_view kPluginsPreview = "plugins.preview";
inline constexpr std::string_view kPluginsInstall = "plugins.install";
inline constexpr std::string_view kPluginsCredentials = "plugins.credentials";
inline constexpr std::string_view kPluginsProbe = "plugins.probe";
inline constexpr std::string_view kPluginsUpdate = "plugins.update";
inline constexpr std::string_view kPluginsRemove = "plugins.remove";

// An answer that is not JSON (the link normally refuses those itself).
inline constexpr std::string_view kUnreadableCoreAnswer = "The core's answer could not be read.";

// "The core refused this (HTTP {status})."
std::string core_refused(int status);

// The core's JSON answer, or one failure text:
//  - a failed call: the error's detail only (kind and status are dropped);
//  - a status outside 200..299, or an object answer whose "ok" is the JSON
//    value false: the answer's "detail" when it is a text, else its "error"
//    when that is a text, else core_refused(status);
//  - anything else succeeds, "ok" missing, true or not a boolean included.
asio::awaitable<Result<nlohmann::json>> call_plugin_operation(core::CoreLink& link, core::CoreEndpoint endpoint,
                                                              std::string_view operation,
                                                              std::optional<nlohmann::json> body);

}  // namespace tarn::plugins
