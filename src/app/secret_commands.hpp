// The secret commands: the interface reads, stores, removes, pauses and
// resumes credentials and settings one scope at a time, and reads the stored
// messaging-gateway settings without their secrets.
//
// The four changing commands hold the account-operation lock from before the
// command gate until their answer is ready (the drop document and the
// rehydration included): the dispatcher takes it and asks the gate for the
// rows that say "core_locked" in the command table; secret_set_many, whose
// values are judged before the lock, takes both itself. So they never run beside one another or another
// account operation; every vault access inside takes the credential-store
// lock after it. A save runs its transaction on the blocking pool; a
// removal, a pause, the status and the pair check read and write on the
// command's worker. The vault change comes first and is never undone: a
// refused drop document or rehydration is answered while the change stays.
// The status and the gateway settings take no account lock; the dispatcher
// asks the gate before their bodies run. Every body
// answers exactly once; no answer holds a secret value.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// The core refused to forget a removed credential; 30 spaces before
// "refused", as the interface matches it.
inline constexpr std::string_view kDeletedButCoreRefused =
    "credential deleted locally but the running core                              refused to release it: ";
inline constexpr std::string_view kPausedButCoreKept =
    "paused here, but the running core kept the key until it restarts: ";

// {scope, names} -> {"scope", "secrets": [{"enabled", "name", "present"}]}.
asio::awaitable<Answer> secret_status(CommandCall call);
// {scope, name, value} -> null.
asio::awaitable<Answer> secret_set(CommandCall call);
// {scope, values: {name: text}} -> null.
asio::awaitable<Answer> secret_set_many(CommandCall call);
// {scope, name} -> whether the credential was stored.
asio::awaitable<Answer> secret_delete(CommandCall call);
// {scope, name, enabled} -> null.
asio::awaitable<Answer> secret_set_enabled(CommandCall call);
// -> {name: value} of the stored, non-empty gateway settings, in byte order.
asio::awaitable<Answer> gateway_values(CommandCall call);

}  // namespace tarn::app
