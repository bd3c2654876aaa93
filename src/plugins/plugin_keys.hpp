// Plugin keys in the vault: which ids are plugin ids, which vault entry holds
// a plugin's API key, the pause marker beside it, and the three transactions
// that change them.
//
// A plugin's key lives under "plugin/<id>", except for the two fundamentals
// plugins, whose keys are the fundamentals credentials of the same names, so
// the secret commands and the credential payload see the very same entry and
// pause marker. The marker is the key followed by ".disabled"; any value
// pauses the plugin.
//
// Everything here is synchronous and may block: it takes the credential-store
// lock on the calling thread (never hold it when calling in) and works on the
// vault directly. Failures are shown texts: an invalid id answers
// "'{id}' is not a plugin id" before anything is locked or read; every later
// failure is "vault operation failed: " followed by the failing step's own
// text, so a vault read or write nests two prefixes. An audit line is written
// only after a committed transaction, once the lock is released; it carries
// the plugin id, never a key or a vault key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/vault.hpp"
#include "util/result.hpp"

namespace tarn::plugins {

inline constexpr std::size_t kMaxPluginIdBytes = 64;
inline constexpr std::string_view kInvalidPluginId = "That plugin id is not valid.";
inline constexpr std::string_view kPluginKeySetAction = "plugin_key_set";
inline constexpr std::string_view kPluginKeyDeleteAction = "plugin_key_delete";

// 1 to 64 bytes; the first an ASCII letter or digit; every byte a lower-case
// ASCII letter, a digit, "-", "." or "_". Tested as passed, untrimmed.
bool is_valid_plugin_id(std::string_view id);

// The plugin's vault key; an invalid id is a `message` error.
Result<std::string, secrets::VaultError> plugin_vault_key(std::string_view id);

// The id itself, or kInvalidPluginId. Commands check every id with this
// before the vault or the core sees it.
Result<std::string> check_plugin_id(std::string_view id);

// The stored key exactly as stored (an empty value as ""), or none when
// nothing is stored or the plugin is paused; a paused plugin's key is not
// read at all. Replays an unfinished transaction first.
Result<std::optional<std::string>> read_plugin_key(std::string_view id);

// Pauses (writes the marker "1") or resumes (deletes the marker) in one
// transaction. No audit line, no event.
Status set_plugin_enabled(std::string_view id, bool enabled);

// Writes the key as passed and deletes the marker in one transaction, then
// audits kPluginKeySetAction with the id.
Status store_plugin_key(std::string_view id, std::string_view key);

// Deletes the key and the marker in one transaction (absent entries count as
// deleted), then audits kPluginKeyDeleteAction with the id.
Status delete_plugin_key(std::string_view id);

}  // namespace tarn::plugins
