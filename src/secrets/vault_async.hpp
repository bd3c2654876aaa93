// Vault work from coroutines: the blocking calls run on the blocking pool and
// are awaited, so neither the GTK thread nor a runtime worker waits on the
// Secret Service. A task that throws inside is answered as a failure with its
// text; if it held the credential-store lock, the store stays locked.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"

namespace tarn::secrets {

asio::awaitable<Status> commit_vault_transaction_async(StageChanges changes);

asio::awaitable<Result<std::optional<std::string>, VaultError>> guarded_vault_get_async(std::string key);

}  // namespace tarn::secrets
