// The update commands and the update check as the program runs them: the
// updater record of the application state, the settings the build fixed
// (update endpoint, verification key, package format, version and build),
// the system's root certificates, and "update://state" to every web view.
//
// update_status and update_cancel are synchronous (GTK thread): their steps
// take the updater lock briefly and send their event after releasing it.
// All three answer the state in its declared member order.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "shell/shell.hpp"
#include "updates/check.hpp"
#include "updates/state.hpp"

namespace tarn::app {

// The check's settings as this build fixed them (needs the managed context).
updates::UpdaterConfig host_updater_config(const shell::App& app);

// Sends the state as "update://state" unless a newer revision was sent
// already; a failure to send is ignored.
void emit_update_state(const shell::App& app, const updates::UpdateState& state);

// The real check behind the support port: never fails.
asio::awaitable<Result<updates::UpdateState>> check_for_update(shell::App app, bool user_initiated);

Answer update_status(CommandCall& call);
Answer update_cancel(CommandCall& call);
asio::awaitable<Answer> update_check(CommandCall call);

}  // namespace tarn::app
