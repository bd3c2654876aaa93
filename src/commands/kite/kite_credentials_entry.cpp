/*
 * Takes Kite app keys, and optionally a token, from the native credential window. After the
 * attempt is opened and the gate passed, the account and cleanup generations are noted. The entry
 * then either proves and saves a pasted token through save_pasted_token, or stores the key and
 * secret through store_app_keys. Both paths hand the noted generations on, so a change of account
 * or cleanup while the window was open refuses the write. The attempt guard lives in
 * kite_credentials_entry's frame, and both helpers take it by reference.
 */
#include "commands/kite/kite_credentials_entry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/gate.hpp"
#include "broker_forms/ask.hpp"
#include "commands/kite/kite_attempt.hpp"
#include "commands/kite/kite_session.hpp"

namespace tarn::app {

namespace {

// None of them is required: an empty entry is left out of the answer.
std::vector<broker_forms::Field> kite_fields() {
  return {
      {"api_key", "API key", false},
      {"api_secret", "API secret", false},
      {"access_token", "Today's access token (optional)", false},
  };
}

nlohmann::json cancelled_answer() { return nlohmann::json{{"ok", false}, {"cancelled", true}}; }

nlohmann::json stored_answer(bool verified, nlohmann::json sync) {
  return nlohmann::json{{"ok", true}, {"sync", std::move(sync)}, {"verified", verified}};
}

// A key that is absent, or whose value is not a string, is treated as not entered.
std::optional<std::string> entered(const nlohmann::json& values, std::string_view key) {
  const auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the window gave, after the stored key filled an empty key entry.
struct EnteredKeys {
  std::string api_key;
  std::optional<std::string> api_secret;  // a stored secret is never read here
  std::optional<std::string> access_token;
};

struct Generations {
  std::uint64_t account = 0;
  std::uint64_t cleanup = 0;
};

// No lock is taken here. The account and cleanup generations go inside the save request, for
// save_kite_session to compare.
asio::awaitable<Answer> save_pasted_token(shell::App app, const auth::BrokerAttemptGuard& attempt, EnteredKeys keys,
                                          std::optional<std::string> expected, Generations noted) {
  auto resolved = resolve_expected_zerodha_id(expected);
  if (!resolved) co_return fail(std::move(resolved).error());
  // The pasted token is proved against Kite with the entered key before anything is written. A
  // rejection is answered with Kite's own error.
  auto verify = verify_kite_profile(keys.api_key, *keys.access_token);
  auto profile = co_await std::move(verify);
  if (!profile) co_return fail(std::move(profile).error());
  KiteSaveRequest request{std::move(keys.api_key),   std::move(keys.api_secret), std::move(*keys.access_token),
                          std::move(profile).value(), std::move(resolved).value(), attempt.flag(),
                          noted.account,              noted.cleanup};
  auto save = save_kite_session(std::move(app), std::move(request));
  auto saved = co_await std::move(save);
  if (!saved) co_return fail(std::move(saved).error());
  co_return stored_answer(true, std::move(saved->sync));
}

asio::awaitable<Answer> store_app_keys(shell::App app, const auth::BrokerAttemptGuard& attempt, EnteredKeys keys,
                                       Generations noted) {
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // Held across the liveness check, the generation checks, the vault reads and the key write, so
  // no other account operation can interleave with them.
  auto guard = co_await session->account_operation.lock();
  if (auto live = auth::check_broker_attempt(attempt.flag()); !live) co_return fail(std::move(live).error());
  // The noted generations were taken right after the gate. If either one moved while the window
  // was open, the keys could belong to a different account or follow a cleanup, so nothing is
  // written.
  if (session->account_generation.load() != noted.account || auth::zerodha_cleanup_generation() != noted.cleanup) {
    co_return fail(std::string(kKiteAccountChangedReopen));
  }
  auto stored_key = read_kite_name(auth::kKiteApiKey);
  if (!stored_key) co_return fail(std::move(stored_key).error());
  auto stored_token = read_kite_name(auth::kKiteAccessToken);
  if (!stored_token) co_return fail(std::move(stored_token).error());
  // A session belongs to the key that obtained it: changing the key under a
  // live session would leave a token nobody can revoke.
  if (*stored_key && **stored_key != keys.api_key && *stored_token) co_return fail(std::string(kDisconnectKiteFirst));
  // Without an entered secret, an empty optional is passed, and the stored secret is left to
  // store_kite_app_keys.
  const std::optional<std::string_view> secret =
      keys.api_secret ? std::optional<std::string_view>(*keys.api_secret) : std::nullopt;
  if (Status written = store_kite_app_keys(attempt.flag(), keys.api_key, secret); !written) {
    co_return fail(std::move(written).error());
  }
  // The lock is released before syncing the holdings, so the sync does not block other account
  // operations.
  guard.unlock();
  auto sync = sync_kite_holdings(app);
  nlohmann::json synced = co_await std::move(sync);
  // "verified" is false because only keys were stored and nothing was proved at Kite.
  co_return stored_answer(false, std::move(synced));
}

}  // namespace

asio::awaitable<Answer> kite_credentials_entry(CommandCall call) {
  auto opening = open_kite_attempt(call);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened).error());
  // Kept until the body ends, on every way out.
  const KiteAttempt opened_attempt = std::move(opened).value();
  const auth::BrokerAttemptGuard& attempt = opened_attempt.guard;
  const shell::App app = call.app();
  const Services& services = app_services(app);
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // Unlike the other Kite logins, no look at the attempt before this gate:
  // a cancel until the window opens is answered as the window's dismissal.
  auto regate = auth::await_core_access(services.account, app);
  if (auto refused = co_await std::move(regate)) co_return fail(std::move(*refused));
  // The generations are noted only after the gate and the retirement check have both passed. They
  // are the baseline that every later write is compared against.
  if (Status retiring = auth::check_zerodha_retirement(); !retiring) co_return fail(std::move(retiring).error());
  const Generations noted{session->account_generation.load(), auth::zerodha_cleanup_generation()};

  // Without a credential window, the command fails before anything is asked.
  if (!services.credential_window) co_return fail(std::string(broker_forms::kWindowCouldNotOpen));
  auto ask = broker_forms::ask_native_credentials(*services.credential_window, std::string(kKiteWindowTitle),
                                                  kite_fields(), attempt.flag());
  broker_forms::NativeCredentialOutcome outcome = co_await std::move(ask);
  // A dismissal, including a cancel while the window was open, answers an object rather than a
  // sentence.
  if (std::holds_alternative<broker_forms::CredentialsCancelled>(outcome)) co_return cancelled_answer();
  if (auto* sentence = std::get_if<std::string>(&outcome)) co_return fail(std::move(*sentence));
  const nlohmann::json& values = std::get<nlohmann::json>(outcome);

  // The attempt may have been cancelled after the window closed, so it is checked again before the
  // vault is read.
  if (auto live = auth::check_broker_attempt(attempt.flag()); !live) co_return fail(std::move(live).error());
  auto stored_key = read_kite_name(auth::kKiteApiKey);
  if (!stored_key) co_return fail(std::move(stored_key).error());
  // An empty key entry falls back to the stored key, and to an empty string when none is stored.
  // With neither, the command fails below.
  EnteredKeys keys{entered(values, "api_key").value_or(stored_key->value_or(std::string())),
                   entered(values, "api_secret"), entered(values, "access_token")};
  if (keys.api_key.empty()) co_return fail(std::string(kEnterKiteApiKey));

  // Any entered token sends the command down the verify-and-save path. Without one, only the keys
  // are stored.
  if (keys.access_token) {
    auto save = save_pasted_token(app, attempt, std::move(keys), opened_attempt.expected_user_id, noted);
    co_return co_await std::move(save);
  }
  auto store = store_app_keys(app, attempt, std::move(keys), noted);
  co_return co_await std::move(store);
}

}  // namespace tarn::app
