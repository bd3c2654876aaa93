// The plugin commands: preview a source, install, connect, update, recheck
// and remove a plugin through the research core, keeping the plugins' keys in
// the vault.
//
// Each body first decodes its arguments (an ill-typed or missing one is the
// standard argument error, before anything else). All but plugin_preview
// then take the account-operation lock and hold it until their answer is
// ready, core calls included, so two of them never overlap; then pass the
// core link's require_core_endpoint (its sentence is the answer, unchanged);
// then check the plugin id. Vault work runs inline on the command's worker.
// Vault work done before a failed core call stays done; vault work that fails
// after a successful core call answers the vault's text although the core
// has changed. No body emits an event or rehydrates the core. Each answers
// the core's JSON answer or one text.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

inline constexpr std::string_view kInvalidPluginPreview = "Invalid plugin preview.";
inline constexpr std::string_view kPluginChangesNotObject = "Plugin changes must be an object.";

// {body} -> the answer of plugins.preview. Takes no lock.
asio::awaitable<Answer> plugin_preview(CommandCall call);
// {preview, key?} -> the answer of plugins.install. A key is stored before
// the call and stays after a failed install.
asio::awaitable<Answer> plugin_install(CommandCall call);
// {id, installed, key?} -> the answer of the one operation sent.
asio::awaitable<Answer> plugin_connect(CommandCall call);
// {id, fields} -> the answer of plugins.update; a boolean "enabled" pauses
// before the call or resumes (and hands the stored key over) after it.
asio::awaitable<Answer> plugin_update(CommandCall call);
// {id} -> the answer of a forced plugins.probe.
asio::awaitable<Answer> plugin_recheck(CommandCall call);
// {id, needsKey} -> the answer of plugins.remove; the key and its marker go
// only after the core removed the plugin, and only when needsKey is true.
asio::awaitable<Answer> plugin_remove(CommandCall call);

}  // namespace tarn::app
