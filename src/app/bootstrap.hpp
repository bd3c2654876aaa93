// bootstrap: everything about the host that the interface learns once at
// start and keeps for the life of the page. The version and build, the
// platform and how the app is installed, which credential backend holds the
// secrets, whether a tray exists, where the data lives and the machine's
// name, the signed-in account and the session's state, the sign-in
// configuration, local speech, and the research core's status.
//
// The members of every object come in byte order of their names, except in
// the account record and the session state, which keep their own order
// ({"email", "provider", "connected_since"}; {"session", "signout_pending",
// "notice"}). Every fact but the host name is read afresh
// at each call. The command never fails for a reason of its own: a fact that
// cannot be read gives its documented fallback. It is not behind the command
// gate; only the account read consults the gate, and a refusal there makes
// "account" null.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/host_facts.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"

namespace tarn::app {

inline constexpr std::string_view kVaultWordFile = "Encrypted credentials file (no keyring)";
inline constexpr std::string_view kVaultWordSecretService = "Secret Service";

// The build text read as a decimal number: 0 when it is empty or holds
// anything but digits (or does not fit).
std::uint64_t build_number(std::string_view text);

// The answer around a core status as read from the supervisor, whose launch
// error is scrubbed and whose standard-error tail is emptied here. The
// machine facts come from current_fact_sources(), the host name from
// host_name(). Needs the managed Services and ManagedContext; blocks on the
// vault and the file system (blocking pool).
nlohmann::ordered_json bootstrap_info(const shell::App& app, core::CoreStatus core);

// The command body: reads the core status (waiting only for its lock), then
// gathers the rest on the blocking pool.
asio::awaitable<Answer> bootstrap(CommandCall call);

}  // namespace tarn::app
