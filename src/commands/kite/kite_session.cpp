/*
 * Saves a traded Kite session and brings a running core into line with it. save_kite_session holds
 * the account operation lock while run_save passes the core gate, rejects a cancelled attempt or a
 * changed account or cleanup, checks the pinned Zerodha account and confirms the token through the
 * profile call. The key, token, issue time and, when given, the pin and secret are then committed
 * in one vault transaction that records the values it replaced. A hand-off to the core follows; if
 * it fails, those values are restored. On any failure a live core is realigned or stopped, and the
 * token is discarded. After a success the lock is released before the holdings sync, whose answer
 * joins the saved session.
 */
#include "commands/kite/kite_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/broker_api.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/broker_request.hpp"
#include "auth/gate.hpp"
#include "auth/zerodha_retirement.hpp"
#include "core/state.hpp"
#include "net/http.hpp"
#include "secrets/audit.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/naming.hpp"
#include "secrets/payload.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

using secrets::CredentialScope;

// The longest realign_core waits for the core to stop after it could not be brought in line with
// the vault.
constexpr std::chrono::milliseconds kCoreStopLimit = std::chrono::seconds(20);
constexpr std::int64_t kDaySeconds = 86'400;
// The session's daily expiry, 06:00, counted in seconds from the start of the local day.
constexpr std::int64_t kExpiryHourSeconds = 6 * 3'600;

// ---- the vault ----

// The savers' order: the attempt's last look under the registry, the
// registry released, then the credential-store lock for the transaction.
Status commit_after_attempt_check(const auth::CancelFlag& attempt, const secrets::StageChanges& changes) {
  // Each step returns its own failure before the lock is taken, so nothing is written when the
  // attempt, registry or folder check refuses.
  if (auto checked = auth::broker_attempt_registry().check_before_save(attempt); !checked) return checked;
  if (auto refused = secrets::check_folder_refusal(); !refused) return fail(secrets::format_vault_error(refused.error()));
  auto held = secrets::credential_store_lock().acquire();
  if (!held) return fail(std::move(held).error());
  return secrets::commit_vault_transaction_locked(*held, changes);
}

using KiteStaging = std::vector<std::pair<std::string, std::string>>;

// The transaction's own step reads every staged key's value through the
// overlay first, so the list holds exactly what the commit replaced.
Status commit_kite_session(const auth::CancelFlag& attempt, const KiteStaging& staging,
                           KitePreviousValues& previous) {
  // The change callback runs inside the transaction while the credential-store lock is held.
  return commit_after_attempt_check(attempt, [&](secrets::CredentialStore& store) -> Status {
    // Cleared first, so the list never holds entries left over from an earlier call.
    previous.clear();
    for (const auto& [key, value] : staging) {
      // All reads come before any write, so each entry is the value before this commit; a key that
      // had no value is recorded as absent, and rollback_kite_login then removes it.
      auto current = store.get(key);
      if (!current) return fail(std::move(current).error());
      previous.emplace_back(key, std::move(current).value());
    }
    for (const auto& [key, value] : staging) {
      // The first failed set ends the callback with its status, and the rest of the staging is not
      // set.
      if (auto staged = store.set(key, value); !staged) return staged;
    }
    return Ok{};
  });
}

// ---- the profile answer ----

bool is_zerodha_id(std::string_view id) {
  // Accepts 1 to kZerodhaIdMaxBytes bytes of A-Z, a-z, 0-9, "_" and "-"; "AB1234" passes, while
  // "AB 12" and "" fail.
  if (id.empty() || id.size() > kZerodhaIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Maps one profile call to the confirmed user id or the sentence that fits the way it failed.
Result<std::string> read_profile_answer(const net::HttpResult& sent) {
  if (!sent) {
    const net::HttpError& error = sent.error();
    // A refused status counts before how its body came: Kite answered.
    const bool refused_status = error.status && *error.status != 200;
    switch (error.kind) {
      case net::HttpFailure::setup: return fail(error.message);
      case net::HttpFailure::read_error:
        return fail(std::string(refused_status ? kKiteSessionRejected : kKiteVerificationUnreadable));
      case net::HttpFailure::over_cap:
        return fail(std::string(refused_status ? kKiteSessionRejected : kKiteVerificationInvalid));
      // Every other failure kind is reported as Kite being unreachable, with the transfer's own
      // message.
      default: return fail(auth::kite_unreachable_text(error.message));
    }
  }
  // Any status other than 200 is a rejected session, whatever the body holds.
  if (sent->status != 200) return fail(std::string(kKiteSessionRejected));
  auto parsed = json::parse_strict(sent->body);
  if (!parsed) return fail(std::string(kKiteVerificationInvalid));
  const nlohmann::json& answer = *parsed;
  if (!answer.is_object()) return fail(std::string(kKiteIdentityUnconfirmed));
  const auto status = answer.find("status");
  if (status == answer.end() || *status != "success") return fail(std::string(kKiteIdentityUnconfirmed));
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return fail(std::string(kKiteIdentityUnconfirmed));
  const auto id = data->find("user_id");
  if (id == data->end() || !id->is_string()) return fail(std::string(kKiteIdentityUnconfirmed));
  const std::string& text = id->get_ref<const std::string&>();
  // Here the id is only bounded in length and kept free of control characters; the stricter
  // character set of is_zerodha_id is not applied.
  if (text.empty() || text.size() > kZerodhaIdMaxBytes || has_control_character(text)) {
    return fail(std::string(kKiteIdentityUnconfirmed));
  }
  return text;
}

// ---- the core ----

asio::awaitable<Status> push_credential_payload(core::CoreLink& core, auth::BrokerServices& brokers,
                                                core::CoreEndpoint endpoint) {
  // The payload is built from the broker services as they stand, so after a commit it carries the
  // new session.
  auto payload = secrets::build_credential_payload(brokers);
  if (!payload) co_return fail(secrets::format_vault_error(payload.error()));
  auto push = core.push_core_config(std::move(endpoint), payload->dump());
  co_return co_await std::move(push);
}

// After the commit: the attempt looked at before and after the push of the
// new payload, whether or not a core runs.
asio::awaitable<Status> hand_off(const Services& services, const auth::CancelFlag& attempt,
                                 const std::optional<core::CoreEndpoint>& endpoint) {
  if (auto checked = auth::check_broker_attempt(attempt); !checked) co_return checked;
  if (endpoint) {
    auto push = push_credential_payload(*services.core, *services.brokers, *endpoint);
    if (Status pushed = co_await std::move(push); !pushed) co_return pushed;
  }
  co_return auth::check_broker_attempt(attempt);
}

// A failed save with a live core: the core first forgets the Kite token, then
// gets the payload of the vault as it now stands. When it cannot be brought
// in line it is stopped, so it never runs with credentials the vault lacks.
asio::awaitable<std::string> realign_core(shell::App app, core::CoreEndpoint endpoint, std::string message) {
  const Services& services = app_services(app);
  core::CoreLink& core = *services.core;
  // The drop document goes first, so the core stops using the Kite token even if the rebuilt
  // payload cannot then be pushed.
  auto drop = core.push_core_config(endpoint, auth::kite_token_drop_document().dump());
  Status aligned = co_await std::move(drop);
  if (aligned) {
    auto rebuild = push_credential_payload(core, *services.brokers, std::move(endpoint));
    aligned = co_await std::move(rebuild);
  }
  if (aligned) co_return message;
  // Hydration is cleared and pending requests are cancelled before the stop, so nothing keeps
  // using the old core state while it stops.
  app_state(app).session->hydrated.exchange(false);
  core.cancel_all_core_requests(app);
  auto stop = core.stop_core(app, kCoreStopLimit);
  if (Status stopped = co_await std::move(stop); stopped) {
    core.reset_supervisor_channel(app);
  } else {
    // When even the stop fails, the retry text and the stop's own error are appended to the save's
    // failure.
    message += kCoreCleanupRetry;
    message += stopped.error();
  }
  co_return message;
}

// ---- the save ----

// Steps from the gate to the core's realignment; a failure is the message
// that the token's discard finishes.
asio::awaitable<Status> run_save(shell::App app, const KiteSaveRequest& request) {
  const Services& services = app_services(app);
  AppState& state = app_state(app);

  auto gate = auth::await_core_access(services.account, app);
  // A refusal from the gate is the whole failure; nothing below runs.
  if (auto refused = co_await std::move(gate)) co_return fail(std::move(*refused));

  // A cancelled attempt reads as a changed account here: either way the
  // login no longer belongs to what the user sees.
  if (request.attempt->load() || state.session->account_generation.load() != request.account_generation ||
      auth::zerodha_cleanup_generation() != request.cleanup_generation) {
    co_return fail(std::string(kKiteAccountChanged));
  }

  // The pin is read without read_kite_name, so a read failure gets the sentence that names the
  // unlock step for this backend.
  auto pin = secrets::vault_get_scoped(CredentialScope::portfolio, auth::kKitePinnedUserId);
  if (!pin) co_return fail(kite_pin_unreadable_text(secrets::credential_backend_word()));
  const PinOutcome checked = check_kite_pin(*pin ? std::optional<std::string_view>(**pin) : std::nullopt,
                                            request.expected_user_id, request.user_id);
  switch (checked.check) {
    case PinCheck::expected_missing: co_return fail(std::string(kExpectedZerodhaIdRequired));
    case PinCheck::mismatch:
      // The audit event is recorded before the failure, and nothing is staged for a mismatched
      // account.
      secrets::record_audit_event(kKitePinMismatchAudit, "");
      co_return fail(kite_pin_mismatch_text(request.user_id, checked.expected));
    case PinCheck::match:
    case PinCheck::new_pin: break;
  }

  auto verify = verify_kite_profile(request.api_key, request.access_token);
  auto verified = co_await std::move(verify);
  if (!verified) co_return fail(std::move(verified).error());
  // The profile must confirm the same user id the exchange reported; otherwise the save stops
  // before any write.
  if (*verified != request.user_id) co_return fail(std::string(kKiteDifferentAccount));

  // The last live check before the vault is touched.
  if (auto live = auth::check_broker_attempt(request.attempt); !live) co_return live;
  const std::string issued_at = kite_issued_at_text(services.unix_clock());
  // Runs before the commit, so a different stored token is recorded before the new one overwrites
  // it.
  if (Status recorded = record_replaced_kite_token(request.access_token); !recorded) co_return recorded;
  // Read once: the hand-off and the realignment speak to the same core.
  const std::optional<core::CoreEndpoint> endpoint = core::read_core_endpoint(*state.supervisor);

  // Three entries are always staged; the pin is added only when this login sets it for the first
  // time, and the secret only when the request carries one.
  KiteStaging staging = {
      {auth::kite_vault_key(auth::kKiteApiKey), request.api_key},
      {auth::kite_vault_key(auth::kKiteAccessToken), request.access_token},
      {auth::kite_vault_key(auth::kKiteIssuedAt), issued_at},
  };
  if (checked.check == PinCheck::new_pin) {
    staging.emplace_back(auth::kite_vault_key(auth::kKitePinnedUserId), request.user_id);
  }
  if (request.api_secret) staging.emplace_back(auth::kite_vault_key(auth::kKiteApiSecret), *request.api_secret);

  KitePreviousValues previous;
  // A failed commit skips the hand-off, and the rollback below runs only when the commit succeeded
  // but the hand-off failed.
  Status outcome = commit_kite_session(request.attempt, staging, previous);
  if (outcome) {
    auto handing = hand_off(services, request.attempt, endpoint);
    outcome = co_await std::move(handing);
    if (!outcome) {
      if (Status rolled = rollback_kite_login(previous); !rolled) {
        // Example: with "Core refused." and a rollback error E, the sentence becomes "Core
        // refused. Kite login could not be rolled back (E); unlock credential recovery before
        // reconnecting."
        outcome = fail(kite_rollback_failed_text(outcome.error(), rolled.error()));
      }
    }
  }
  // Runs for a failed commit, a failed hand-off or a failed rollback alike, whenever a core
  // endpoint was read; its returned text replaces the failure.
  if (!outcome && endpoint) {
    auto realign = realign_core(app, *endpoint, outcome.error());
    outcome = fail(co_await std::move(realign));
  }
  co_return outcome;
}

}  // namespace

std::string kite_pin_unreadable_text(std::string_view backend_word) {
  return "Could not read which Zerodha account this computer is connected to, so the login could not be checked "
         "against it. The token was discarded and nothing was saved. Unlock your " +
         std::string(backend_word) + " and try again.";
}

std::string kite_pin_mismatch_text(std::string_view user_id, std::string_view expected) {
  return "This login returned Zerodha account " + std::string(user_id) + ", but this computer expected " +
         std::string(expected) +
         ". The token was discarded and nothing was saved. If you meant to switch accounts, disconnect Zerodha Kite "
         "in Settings \u203a Connections first.";
}

std::string kite_rollback_failed_text(std::string_view failure, std::string_view rollback_failure) {
  // Drops one final period so that the joined sentence does not carry two.
  if (failure.ends_with('.')) failure.remove_suffix(1);
  return std::string(failure) + ". Kite login could not be rolled back (" + std::string(rollback_failure) +
         "); unlock credential recovery before reconnecting.";
}

// A stored pin, once trimmed, always decides; expected is looked at only when there is no pin. For
// example, no pin, expected "AB12" and user "CD34" give mismatch with "AB12", while no pin and no
// expected give expected_missing.
PinOutcome check_kite_pin(std::optional<std::string_view> stored_pin, std::optional<std::string_view> expected,
                          std::string_view user_id) {
  const std::string_view pin = stored_pin ? trim(*stored_pin) : std::string_view();
  if (!pin.empty()) {
    if (pin == user_id) return {PinCheck::match, {}};
    return {PinCheck::mismatch, std::string(pin)};
  }
  const std::string_view wanted = expected ? trim(*expected) : std::string_view();
  if (wanted.empty()) return {PinCheck::expected_missing, {}};
  if (wanted == user_id) return {PinCheck::new_pin, {}};
  return {PinCheck::mismatch, std::string(wanted)};
}

// The trimmed pin beats the caller's value; the caller's value is used only when no pin is stored,
// and the chosen id must pass is_zerodha_id.
Result<std::string> resolve_expected_zerodha_id(std::optional<std::string_view> expected) {
  auto pin = read_kite_name(auth::kKitePinnedUserId);
  if (!pin) return fail(std::move(pin).error());
  std::string_view candidate = *pin ? trim(**pin) : std::string_view();
  if (candidate.empty() && expected) candidate = trim(*expected);
  if (candidate.empty()) return fail(std::string(kEnterExpectedZerodhaId));
  if (!is_zerodha_id(candidate)) return fail(std::string(kInvalidZerodhaId));
  return std::string(candidate);
}

asio::awaitable<Result<std::string>> verify_kite_profile(std::string api_key, std::string access_token) {
  net::HttpRequest request = auth::broker_request("GET", auth::broker_api().kite_api + "/user/profile");
  // The key and token are joined with ":" after the word "token"; the answer is read up to
  // kKiteProfileMaxBytes.
  request.headers = {"X-Kite-Version: 3", "Authorization: token " + api_key + ":" + access_token};
  request.max_response_bytes = kKiteProfileMaxBytes;
  auto transfer = net::send_http(std::move(request));
  const net::HttpResult sent = co_await std::move(transfer);
  co_return read_profile_answer(sent);
}

// A value that is not stored comes back as an empty optional; only a vault failure becomes an
// error, with its formatted text.
Result<std::optional<std::string>> read_kite_name(std::string_view name) {
  auto value = secrets::vault_get_scoped(CredentialScope::portfolio, name);
  if (!value) return fail(secrets::format_vault_error(value.error()));
  return std::move(value).value();
}

Status record_replaced_kite_token(std::string_view access_token) {
  auto stored = read_kite_name(auth::kKiteAccessToken);
  if (!stored) return fail(std::move(stored).error());
  // Nothing is recorded when no token is stored or when the stored one equals the new one.
  if (!*stored || **stored == access_token) return Ok{};
  auto key = read_kite_name(auth::kKiteApiKey);
  if (!key) return fail(std::move(key).error());
  // The stored key is recorded with the old token, or an empty key when none is stored.
  return auth::save_cleanup_record(auth::ZerodhaToken{key->value_or(std::string()), **stored});
}

Status rollback_kite_login(const KitePreviousValues& previous) {
  // Runs without the attempt check the savers use, so a cancelled attempt can still be undone.
  return secrets::commit_vault_transaction([&](secrets::CredentialStore& store) -> Status {
    for (const auto& [key, value] : previous) {
      // A key that held a value is restored to it; a key that had none is removed.
      Status staged = value ? store.set(key, *value) : store.remove(key);
      if (!staged) return staged;
    }
    return Ok{};
  });
}

Status store_kite_app_keys(const auth::CancelFlag& attempt, std::string_view api_key,
                           std::optional<std::string_view> api_secret) {
  // With no secret the stored secret is left as it is; an empty secret is still written.
  return commit_after_attempt_check(attempt, [&](secrets::CredentialStore& store) -> Status {
    if (Status staged = store.set(auth::kite_vault_key(auth::kKiteApiKey), api_key); !staged) return staged;
    if (api_secret) return store.set(auth::kite_vault_key(auth::kKiteApiSecret), *api_secret);
    return Ok{};
  });
}

std::string kite_issued_at_text(std::int64_t unix_seconds) {
  // A negative clock reading yields an empty string rather than a negative number.
  return unix_seconds < 0 ? std::string() : format_int(unix_seconds);
}

std::string kite_expiry_display(std::int64_t unix_seconds) {
  // Negative times count as 0; the result is local seconds since the Unix epoch.
  const std::int64_t local = std::max<std::int64_t>(unix_seconds, 0) + kIstOffsetSeconds;
  const std::int64_t day_start = local / kDaySeconds * kDaySeconds;
  const std::int64_t today = day_start + kExpiryHourSeconds;
  // Example: a local time of 100000 gives day_start 86400 and today 108000; 100000 is before it,
  // so the expiry is 108000, day 1, which is Friday; a time at or after 06:00 moves the expiry to
  // the next day.
  const std::int64_t expiry = local < today ? today : today + kDaySeconds;
  // Day 0 of the Unix count, 1970-01-01, was a Thursday.
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  // The expiry is 06:00 by construction; the time part is fixed text.
  return std::string(kWeekdays[static_cast<std::size_t>((expiry / kDaySeconds) % 7)]) + " 06:00 IST";
}

// Never fails: without a core, or when the call or its JSON fails, it answers an object with "ok"
// false and a detail sentence.
asio::awaitable<nlohmann::json> sync_kite_holdings(shell::App app) {
  const std::optional<core::CoreEndpoint> endpoint = core::read_core_endpoint(*app_state(app).supervisor);
  if (!endpoint) co_return nlohmann::json{{"ok", false}, {"detail", kSyncNeedsCore}};
  auto call = app_services(app).core->call_core_operation(*endpoint, "portfolio.syncBroker", std::nullopt,
                                                          nlohmann::json{{"venue", "kite"}}.dump(), false);
  auto answered = co_await std::move(call);
  if (!answered) co_return nlohmann::json{{"ok", false}, {"detail", kSyncFailed}};
  // The link hands over parsed JSON; text it could not parse is no answer.
  auto data = json::parse_strict(answered->body_json);
  if (!data) co_return nlohmann::json{{"ok", false}, {"detail", kSyncFailed}};
  co_return std::move(data).value();
}

std::string write_kite_session_saved(const KiteSessionSaved& saved) {
  nlohmann::ordered_json record;
  record["user_id"] = saved.user_id;
  record["expires_display"] = saved.expires_display;
  // Converts the unordered JSON by dumping it and parsing it again as ordered JSON; the insertion
  // order here fixes the member order of the answer.
  record["sync"] = nlohmann::ordered_json::parse(saved.sync.dump());
  return record.dump();
}

asio::awaitable<Result<KiteSessionSaved>> save_kite_session(shell::App app, KiteSaveRequest request) {
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // Held across the save and the discard of the token, so no other account operation runs in
  // between.
  auto guard = co_await session->account_operation.lock();
  auto save = run_save(app, request);
  if (Status saved = co_await std::move(save); !saved) {
    // Any save failure discards the traded token, and what that step returns becomes the answer.
    auto discard = auth::discard_zerodha_token(request.api_key, request.access_token, std::move(saved).error());
    co_return fail(co_await std::move(discard));
  }
  secrets::record_audit_event(kKiteLoginAudit, "");
  // Released before the sync, so the core call does not hold up other account operations.
  guard.unlock();
  auto sync = sync_kite_holdings(app);
  nlohmann::json synced = co_await std::move(sync);
  // The expiry is worked out from the clock after the sync, not from the issue time stored in the
  // vault.
  co_return KiteSessionSaved{std::move(request.user_id), kite_expiry_display(app_services(app).unix_clock()),
                             std::move(synced)};
}

}  // namespace tarn::app
