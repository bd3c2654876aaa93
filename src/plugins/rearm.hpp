// Re-arming: after each hydration of the research core, every stored plugin
// key is handed to the core again, since the core keeps no plugin key of its
// own across a start.
//
// The run reads the core's catalogue, picks the plugins that take a key of
// the user's, and for each, one after the other, reads the stored key (inline,
// under the credential-store lock) and sends it: installed plugins get a
// credentials probe, the others an install that enables them. Each failure is
// logged as a warning and collected; the run always ends with the event
// "plugins://rearm" {"failures": [...]}, an empty list when all went well.
//
// Nobody waits for a run and nothing cancels it: it finishes with the
// endpoint it was given even when that core has gone. It takes no lock of
// its own (only the credential-store lock inside each key read) and passes
// no command gate, so it runs beside the plugin commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/link.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"

namespace tarn::plugins {

inline constexpr std::string_view kRearmEvent = "plugins://rearm";
// The process log's target for the warnings: the commands module's.
inline constexpr std::string_view kRearmLogTarget = "app::commands";

// A catalogue entry that takes a stored key.
struct RearmTarget {
  std::string id;
  std::string label;  // its "name" when that is a text, else the id
  bool installed = false;
  bool operator==(const RearmTarget&) const = default;
};

// The entries of {"plugins": [...]} worth re-arming, in catalogue order: an
// object with a valid textual "id"; not "removed": true; not installed with
// "enabled": false; "/auth/type" a text other than "none" and "broker". Any
// other answer has none.
std::vector<RearmTarget> rearm_targets(const nlohmann::json& catalogue);

// "Could not read the plugin catalogue. {}"
std::string catalogue_failure(std::string_view why);
// "Could not read the stored key for {id}."
std::string key_read_failure(std::string_view id);
// "Could not reconnect {label}. {}"
std::string reconnect_failure(std::string_view label, std::string_view why);

// One run. `link` carries the calls to the core and `app` the closing event;
// `endpoint` is the hydrated core's.
asio::awaitable<void> rearm_plugins(shell::App app, std::shared_ptr<core::CoreLink> link, core::CoreEndpoint endpoint);

}  // namespace tarn::plugins
