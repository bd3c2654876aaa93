/*
 * Wraps the blocking vault commit and guarded read as coroutines. Each moves its argument into a
 * lambda that async::run_blocking runs, then returns that lambda's own result.
 */
#include "secrets/vault_async.hpp"

#include "async/blocking.hpp"

namespace tarn::secrets {

asio::awaitable<Status> commit_vault_transaction_async(StageChanges changes) {
  auto work = [changes = std::move(changes)] { return commit_vault_transaction(changes); };
  auto done = co_await async::run_blocking(std::move(work));
  if (!done) co_return fail(std::move(done).error());
  co_return std::move(done).value();
}

asio::awaitable<Result<std::optional<std::string>, VaultError>> guarded_vault_get_async(std::string key) {
  auto work = [key = std::move(key)] { return guarded_vault_get(key); };
  auto done = co_await async::run_blocking(std::move(work));
  // A failed run, rather than a vault answer, becomes a VaultError built from the run's error.
  if (!done) co_return Failure{VaultError::failed(std::move(done).error())};
  co_return std::move(done).value();
}

}  // namespace tarn::secrets
