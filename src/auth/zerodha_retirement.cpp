/*
 * Retires every Kite session the host holds: it marks the retirement pending, then gathers what to
 * act on (the core's connection map, the broker vault records, the vault's Kite pair and a copy of
 * the unrevoked list), then revokes each token within one budget and has the core drop its Zerodha
 * connections. Local state is deleted only after all of those are confirmed, so an early stop
 * leaves the pending marker and flag in place for the next run. The helpers for the Kite logout
 * answer, the inventory and the token that a login must discard feed into that path.
 */
#include "auth/zerodha_retirement.hpp"

#include <atomic>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "auth/broker_api.hpp"
#include "auth/broker_request.hpp"
#include "auth/cleanup_marker.hpp"
#include "auth/session_record.hpp"
#include "net/http.hpp"
#include "net/local_request.hpp"
#include "secrets/audit.hpp"
#include "secrets/naming.hpp"
#include "secrets/store.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"
#include "url/encoding.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kTarget = "auth::zerodha_retirement";
constexpr std::string_view kConnectionsOperation = "brokers.connections";
constexpr std::string_view kDisconnectOperation = "brokers.disconnect";
// The names a retirement deletes, each with its paused form.
constexpr std::string_view kRetiredKiteNames[] = {kKiteAccessToken, kKiteApiKey, kKiteApiSecret, kKiteIssuedAt,
                                                  kKitePinnedUserId};

using Clock = std::chrono::steady_clock;
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Points into `object` and stays valid only while that JSON lives. Answers null for a non-object,
// a missing member or a member that is not a string.
const std::string* text_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Compares the whole JSON value, so "data": 1 does not match true, and "status" must be exactly
// the string "success".
bool member_is(const nlohmann::json& object, std::string_view name, const nlohmann::json& value) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  return it != object.end() && *it == value;
}

// ---- the Kite logout ----

net::HttpRequest kite_logout_request(const ZerodhaToken& pair, AbortFlag abort,
                                     std::optional<Clock::time_point> deadline) {
  // The key and the token go both into the percent-encoded query and, unencoded, into the
  // Authorization header.
  net::HttpRequest request =
      broker_request("DELETE", broker_api().kite_api + "/session/token?api_key=" + url::percent_encode(pair.api_key) +
                                   "&access_token=" + url::percent_encode(pair.access_token));
  request.headers = {"X-Kite-Version: 3", "Authorization: token " + pair.api_key + ":" + pair.access_token};
  request.total_timeout = net::kDefaultTotalTimeout;
  request.deadline = deadline;
  request.max_response_bytes = kKiteLogoutMaxBytes;
  request.abort = std::move(abort);
  return request;
}

// A transport failure maps to its sentence by kind. Any kind not listed (a timeout, a refused
// connection and so on) becomes "Could not reach Kite: " followed by the client's text.
Status kite_logout_answer(const net::HttpResult& sent) {
  if (!sent) {
    const net::HttpError& error = sent.error();
    switch (error.kind) {
      case net::HttpFailure::setup: return fail(error.message);
      case net::HttpFailure::read_error: return fail(std::string(kKiteLogoutUnreadable));
      case net::HttpFailure::over_cap: return fail(std::string(kKiteLogoutTooLarge));
      default: return fail(kite_unreachable_text(error.message));
    }
  }
  // A body that is not JSON parses to null, so neither success form matches and the answer is "did
  // not confirm" with the status.
  const nlohmann::json answer = json::parse_or_null(sent->body);
  if (sent->status == 200 && member_is(answer, "status", "success") && member_is(answer, "data", true)) return Ok{};
  // A 403 TokenException means Kite no longer knows the token, which counts as revoked just like
  // an explicit success.
  if (sent->status == 403 && member_is(answer, "error_type", "TokenException")) return Ok{};
  return fail(kite_logout_unconfirmed_text(sent->status));
}

// The pair is copied into the coroutine frame, because the caller's set element may not outlive
// the suspension.
asio::awaitable<Status> revoke_until(ZerodhaToken pair, AbortFlag abort, std::optional<Clock::time_point> deadline) {
  auto transfer = net::send_http(kite_logout_request(pair, std::move(abort), deadline));
  const net::HttpResult sent = co_await std::move(transfer);
  co_return kite_logout_answer(sent);
}

// ---- the inventory ----

Status add_pair(ZerodhaCleanupInventory& inventory, const ZerodhaToken& pair) {
  // A pair without a token holds nothing to revoke and is skipped silently, even when its key is
  // also empty.
  if (pair.access_token.empty()) return Ok{};
  if (pair.api_key.empty()) return fail(std::string(kSavedTokenWithoutKey));
  // The set dedupes a pair that appears both in the vault and in the unrevoked list, so it is
  // revoked once.
  inventory.token_pairs.insert(pair);
  return Ok{};
}

// "broker_id" wins whenever it is present. If it is present but is not a string, "brokerID" is not
// consulted and the lookup falls through to the core map.
Result<std::string> record_broker(const secrets::StoredCredential& entry, const nlohmann::json& record,
                                  const CoreConnectionMap& core_connections) {
  if (record.is_object()) {
    const auto named = record.contains("broker_id") ? record.find("broker_id") : record.find("brokerID");
    if (named != record.end() && named->is_string()) return named->get<std::string>();
  }
  if (const auto listed = core_connections.find(entry.account); listed != core_connections.end()) {
    return listed->second;
  }
  // A pending-revocation record written by save_cleanup_record may have no broker member and no
  // core connection, and is still treated as Zerodha.
  if (is_cleanup_record_name(entry.account)) return std::string("zerodha");
  return fail(std::string(kBrokerRecordWithoutIdentity));
}

Status add_record(ZerodhaCleanupInventory& inventory, const secrets::StoredCredential& entry,
                  const CoreConnectionMap& core_connections) {
  // Any record that fails to parse fails the whole inventory, because a record that cannot be read
  // might hide a live token.
  auto parsed = json::parse_strict(entry.secret);
  if (!parsed) return fail(std::string(kBrokerRecordUnreadable));
  const nlohmann::json& record = *parsed;
  auto broker = record_broker(entry, record, core_connections);
  if (!broker) return fail(std::move(broker).error());
  // Other brokers' records are left alone: they are neither revoked nor named for deletion.
  if (!is_zerodha_broker(*broker)) return Ok{};
  if (!record.is_object() || !record.contains("credentials")) {
    return fail(std::string(kBrokerRecordWithoutCredentials));
  }
  const nlohmann::json& credentials = record.at("credentials");
  const std::string* token = text_member(credentials, "access_token");
  // A Zerodha record with no token, or an empty one, is still named for deletion; only its pair is
  // left out.
  if (token && !token->empty()) {
    const std::string* key = text_member(credentials, "api_key");
    if (!key || key->empty()) return fail(std::string(kSavedTokenWithoutKey));
    inventory.token_pairs.insert(ZerodhaToken{*key, *token});
  }
  inventory.record_names.insert(entry.account);
  return Ok{};
}

// ---- the retirement's steps ----

Status mark_pending(const std::optional<std::filesystem::path>& data_dir) {
  // A standing folder refusal is answered as itself, before the marker (whose
  // folder it may be) and the flag.
  if (auto refused = secrets::check_folder_refusal(); !refused) return fail(secrets::format_vault_error(refused.error()));
  // Without a data directory no marker can be written; the flag still is.
  const Status marker = data_dir ? write_cleanup_marker(*data_dir / kZerodhaCleanupMarker)
                                 : Status(fail(std::string(kMarkerSaveFailed)));
  const auto flag = vault_set_app(kZerodhaRetirePendingName, "1");
  // Both steps have already run by this point. Returning early here only chooses which error the
  // caller sees.
  if (!marker) return marker;
  if (!flag) return fail(secrets::format_vault_error(flag.error()));
  return Ok{};
}

// The core connection map; none (and no error) for a stopped core.
asio::awaitable<Result<std::optional<CoreConnectionMap>>> list_core_connections(
    const ZerodhaRetirementContext& context, const std::optional<core::CoreEndpoint>& endpoint) {
  // With no endpoint, only a core whose status reads "stopped" may proceed with an empty map. Any
  // other state (starting, for example) asks for a restart, because its connections cannot be
  // listed.
  if (!endpoint) {
    if (core::read_core_status(*context.supervisor).state != "stopped") {
      co_return fail(std::string(kRestartCoreForCleanup));
    }
    co_return std::optional<CoreConnectionMap>();
  }
  auto call = context.core->call_core_operation(*endpoint, std::string(kConnectionsOperation), std::nullopt,
                                                std::nullopt, true);
  auto answered = co_await std::move(call);
  if (!answered) co_return fail(std::move(answered).error().detail);
  const nlohmann::json answer = json::parse_or_null(answered->body_json);
  const auto connections = answer.is_object() ? answer.find("connections") : answer.end();
  if (!answer.is_object() || connections == answer.end() || !connections->is_array()) {
    co_return fail(std::string(kCannotInventoryConnections));
  }
  CoreConnectionMap map;
  // An element missing a text "connection_id" or "broker_id" is skipped rather than failing the
  // list. A repeated id keeps the last broker seen.
  for (const nlohmann::json& element : *connections) {
    const std::string* id = text_member(element, "connection_id");
    const std::string* broker = text_member(element, "broker_id");
    if (id && broker) map[*id] = *broker;
  }
  co_return std::optional<CoreConnectionMap>(std::move(map));
}

asio::awaitable<Result<std::vector<secrets::StoredCredential>>> list_broker_records() {
  if (auto refused = secrets::check_folder_refusal(); !refused) {
    co_return fail(secrets::format_vault_error(refused.error()));
  }
  auto service = broker_vault_service();
  if (!service) co_return fail(std::move(service).error());
  // The service name is moved into the lambda, so the blocking pool owns its copy while the
  // coroutine is suspended.
  auto listing = [name = std::move(service).value()] { return secrets::list_stored_credentials(name); };
  auto run = async::run_blocking(std::move(listing));
  auto listed = co_await std::move(run);
  // Any failure from the blocking run becomes the one inventory-lost sentence; the underlying
  // error text is dropped.
  if (!listed) co_return fail(std::string(kBrokerInventoryLost));
  co_return std::move(listed).value();
}

Result<std::optional<ZerodhaToken>> read_vault_pair() {
  const auto token = secrets::vault_get_scoped(secrets::CredentialScope::portfolio, kKiteAccessToken);
  if (!token) return fail(secrets::format_vault_error(token.error()));
  // The key is read even when there is no token, so an error on either read fails the whole
  // inventory.
  const auto key = secrets::vault_get_scoped(secrets::CredentialScope::portfolio, kKiteApiKey);
  if (!key) return fail(secrets::format_vault_error(key.error()));
  if (!token->has_value()) return std::optional<ZerodhaToken>();
  // A token without a key is returned with an empty key, and add_pair then rejects it with
  // kSavedTokenWithoutKey.
  return std::optional<ZerodhaToken>(ZerodhaToken{key->value_or(std::string()), **token});
}

// The number of pairs Kite did not confirm, each tried once, in order,
// within one budget.
asio::awaitable<std::size_t> revoke_all(const std::set<ZerodhaToken>& pairs, std::chrono::milliseconds budget) {
  // One deadline is shared by every pair, so a slow early logout shortens the time left for later
  // ones. For example, with a 60 s budget and a first logout taking 50 s, the second has 10 s.
  const Clock::time_point deadline = Clock::now() + budget;
  std::size_t unconfirmed = 0;
  std::size_t tried = 0;
  for (const ZerodhaToken& pair : pairs) {
    const auto left = deadline - Clock::now();
    // Once the budget runs out, the remaining pairs are not tried; they are counted by the
    // subtraction at the end.
    if (left <= Clock::duration::zero()) break;
    ++tried;
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto logout = revoke_until(pair, abort, deadline);
    // Passing `left` bounds the wait. The request also carries `deadline`, so the transfer itself
    // stops near the same moment.
    auto bounded = net::sleep_until_deadline(left, std::move(logout));
    const std::optional<Status> revoked = co_await std::move(bounded);
    if (!revoked) {
      // The abandoned transfer still runs on the blocking pool: end it.
      abort->store(true);
      ++unconfirmed;
      // The budget ended during this logout, so every later pair would find no time left; the loop
      // stops here.
      break;
    }
    if (!*revoked) ++unconfirmed;
  }
  // For example, with 4 pairs where the first fails, the second is confirmed and the third times
  // out: tried is 3 and unconfirmed is 2, so the result is 2 + (4 - 3) = 3.
  co_return unconfirmed + (pairs.size() - tried);
}

// True when the core confirmed it dropped every Zerodha connection.
asio::awaitable<bool> clean_core(std::shared_ptr<core::CoreLink> core, core::CoreEndpoint endpoint,
                                 CoreConnectionMap connections) {
  const std::string operation(kDisconnectOperation);
  // Only an HTTP 200 whose body has "ok": true counts as confirmed. Any other answer falls back to
  // one call per Zerodha connection.
  auto all = core->call_core_operation(endpoint, operation, std::nullopt, R"({"all_zerodha":true})", true);
  const auto answered = co_await std::move(all);
  if (answered && answered->status == 200 && member_is(json::parse_or_null(answered->body_json), "ok", true)) {
    co_return true;
  }
  // The fallback works from the map gathered earlier. A connection the core added after gathering
  // is not in it.
  for (const auto& [id, broker] : connections) {
    if (!is_zerodha_broker(broker)) continue;
    auto one = core->call_core_operation(endpoint, operation, std::nullopt,
                                         nlohmann::json{{"connection_id", id}}.dump(), true);
    co_await std::move(one);  // each answer is ignored
  }
  // The drop document is extended so that the portfolio API key is also removed from the core's
  // config, alongside the Kite tokens.
  nlohmann::json drop = kite_token_drop_document();
  drop["drop"]["portfolio"].push_back(kKiteApiKey);
  auto push = core->push_core_config(std::move(endpoint), drop.dump());
  co_await std::move(push);  // ignored too: the cleanup has failed either way
  // The fallback never confirms, so the retirement is reported incomplete even if every call above
  // succeeded.
  co_return false;
}

Status delete_records(const std::set<std::string>& names) {
  for (const std::string& name : names) {
    auto entry = open_service_entry(name, kBrokerVaultUnavailable);
    if (!entry) return fail(std::move(entry).error());
    // An entry that is already missing counts as removed, so a retirement that stopped part-way
    // can be run again.
    if (auto removed = entry->remove(); !removed && removed.error().kind() != secrets::StoreErrorKind::no_entry) {
      log::warn(kTarget, "a Zerodha record could not be removed");
      return fail(std::string(kZerodhaRecordNotRemoved));
    }
  }
  return Ok{};
}

Status delete_kite_names() {
  // Every name is staged together with its ".disabled" form, and the pending flag is staged last.
  // The first failed stage answers with its status.
  return secrets::commit_vault_transaction([](secrets::CredentialStore& store) -> Status {
    for (const std::string_view name : kRetiredKiteNames) {
      const std::string key = kite_vault_key(name);
      if (auto staged = store.remove(key); !staged) return staged;
      if (auto staged = store.remove(key + ".disabled"); !staged) return staged;
    }
    return store.remove(secrets::vault_key(secrets::CredentialScope::app, kZerodhaRetirePendingName));
  });
}

// What the retirement acts on, read before anything is sent.
struct Gathered {
  std::optional<core::CoreEndpoint> endpoint;
  CoreConnectionMap connections;
  ZerodhaCleanupInventory inventory;
  // This keeps the exact snapshot, so finish_locally removes only these pairs and not ones
  // appended during the retirement.
  std::vector<ZerodhaToken> copied;  // the unrevoked pairs as they were
};

asio::awaitable<Result<Gathered>> gather(const ZerodhaRetirementContext& context) {
  Gathered gathered;
  // Whether the endpoint is present also decides later whether clean_core runs at all.
  gathered.endpoint = core::read_core_endpoint(*context.supervisor);
  auto listing = list_core_connections(context, gathered.endpoint);
  auto core_connections = co_await std::move(listing);
  if (!core_connections) co_return fail(std::move(core_connections).error());
  gathered.connections = core_connections->value_or(CoreConnectionMap{});

  auto records = list_broker_records();
  auto entries = co_await std::move(records);
  if (!entries) co_return fail(std::move(entries).error());
  auto vault_pair = read_vault_pair();
  if (!vault_pair) co_return fail(std::move(vault_pair).error());
  // A failed copy means the list is locked or broken, and it stops the retirement before any token
  // is sent.
  auto copied = unrevoked_zerodha_tokens().copy();
  if (!copied) co_return fail(std::string(kBrokerCleanupLocked));
  gathered.copied = std::move(copied).value();
  // The map passed here is empty when the core was stopped, so records that lack a broker member
  // then fall back to the cleanup-name rule.
  auto inventory = inventory_broker_records(*entries, gathered.connections, *vault_pair, gathered.copied);
  if (!inventory) co_return fail(std::move(inventory).error());
  gathered.inventory = std::move(inventory).value();
  co_return gathered;
}

// Everything was confirmed: the records, the Kite names with the flag, the
// marker, the copied pairs, in that order; the pending state ends with the
// flag and then the marker.
Status finish_locally(const Gathered& gathered, const std::filesystem::path& data_dir) {
  // The order matters. The flag goes in the Kite-name transaction before the marker is removed, so
  // a stop between the two leaves the retirement still pending.
  if (Status deleted = delete_records(gathered.inventory.record_names); !deleted) return deleted;
  if (Status deleted = delete_kite_names(); !deleted) return deleted;
  if (Status removed = remove_cleanup_marker(data_dir / kZerodhaCleanupMarker); !removed) return removed;
  // Only the pairs copied before: a login this retirement cancelled may have
  // listed a live token since, and it must wait for the next retirement.
  if (Status emptied = unrevoked_zerodha_tokens().remove(gathered.copied); !emptied) {
    return fail(std::string(kBrokerCleanupLocked));
  }
  // The audit event is recorded only when every step above has succeeded.
  secrets::record_audit_event(kZerodhaDisconnectAudit, "");
  return Ok{};
}

}  // namespace

std::string kite_unreachable_text(std::string_view client_error) {
  return "Could not reach Kite: " + std::string(client_error);
}

std::string kite_logout_unconfirmed_text(int status) {
  return "Kite did not confirm logout (HTTP " + std::to_string(status) + ").";
}

std::string zerodha_cleanup_incomplete_text(std::size_t unconfirmed, bool core_failed) {
  return "Zerodha cleanup is incomplete (" + std::to_string(unconfirmed) + " unconfirmed remote sessions" +
         (core_failed ? ", core cleanup also failed" : "") +
         "). Credentials are retained only for retry; use Disconnect again.";
}

// A fresh abort flag that nothing ever sets and no deadline are passed, so the request's total
// timeout alone bounds this logout.
asio::awaitable<Status> revoke_kite_token(std::string api_key, std::string access_token) {
  auto logout = revoke_until(ZerodhaToken{std::move(api_key), std::move(access_token)},
                             std::make_shared<std::atomic<bool>>(false), std::nullopt);
  co_return co_await std::move(logout);
}

asio::awaitable<std::string> discard_zerodha_token(std::string api_key, std::string access_token,
                                                   std::string message) {
  const ZerodhaToken pair{std::move(api_key), std::move(access_token)};
  // Only the revocation can end in the plain message. Every other way out adds one of the two
  // follow-up sentences.
  auto revoke = revoke_kite_token(pair.api_key, pair.access_token);
  if (const Status revoked = co_await std::move(revoke); revoked) co_return message;
  // The save runs on the blocking pool with its own copy of the pair. It is recorded only when
  // both the run and the save itself succeeded.
  auto save = [pair] { return save_cleanup_record(pair); };
  auto run = async::run_blocking(std::move(save));
  const auto saved = co_await std::move(run);
  const bool recorded = saved.ok() && saved.value().ok();
  // A broken list cannot take it; the answer already tells the user what to do.
  if (!unrevoked_zerodha_tokens().append(pair).ok()) log::warn(kTarget, "an unrevoked Zerodha token could not be listed");
  co_return message + " " + std::string(recorded ? kTokenStoredForCleanup : kTokenKeptInMemoryOnly);
}

Result<ZerodhaCleanupInventory> inventory_broker_records(const std::vector<secrets::StoredCredential>& entries,
                                                         const CoreConnectionMap& core_connections,
                                                         const std::optional<ZerodhaToken>& vault_pair,
                                                         const std::vector<ZerodhaToken>& unrevoked) {
  ZerodhaCleanupInventory inventory;
  // The vault pair goes in first, then the unrevoked list. A key-less pair in either fails the
  // inventory before any record is read.
  if (vault_pair) {
    if (auto added = add_pair(inventory, *vault_pair); !added) return fail(std::move(added).error());
  }
  for (const ZerodhaToken& pair : unrevoked) {
    if (auto added = add_pair(inventory, pair); !added) return fail(std::move(added).error());
  }
  for (const secrets::StoredCredential& entry : entries) {
    if (auto added = add_record(inventory, entry, core_connections); !added) return fail(std::move(added).error());
  }
  return inventory;
}

asio::awaitable<Status> retire_zerodha_sessions(ZerodhaRetirementContext context) {
  // The generation is raised before anything else so that running broker logins end and cannot
  // save a new token mid-retirement.
  advance_zerodha_cleanup_generation();
  const std::optional<std::filesystem::path> data_dir = logs_parent_dir();
  // A retirement that cannot mark itself pending sends nothing and deletes nothing.
  if (Status pending = mark_pending(data_dir); !pending) co_return pending;

  auto gathering = gather(context);
  auto gathered = co_await std::move(gathering);
  if (!gathered) co_return fail(std::move(gathered).error());

  auto revocation = revoke_all(gathered->inventory.token_pairs, context.revocation_budget);
  const std::size_t unconfirmed = co_await std::move(revocation);
  bool core_cleaned = true;
  // A stopped core has no endpoint, and that counts as already clean.
  if (gathered->endpoint) {
    auto cleanup = clean_core(context.core, *gathered->endpoint, gathered->connections);
    auto bounded = net::sleep_until_deadline(context.core_budget, std::move(cleanup));
    const std::optional<bool> cleaned = co_await std::move(bounded);
    // Running out of the core budget yields no value, and that counts as a failed core cleanup.
    core_cleaned = cleaned.value_or(false);
  }
  // For example, 2 unconfirmed pairs and a failed core produce "(2 unconfirmed remote sessions,
  // core cleanup also failed)". Nothing local is deleted in that case.
  if (unconfirmed > 0 || !core_cleaned) co_return fail(zerodha_cleanup_incomplete_text(unconfirmed, !core_cleaned));
  // Dereferencing data_dir is sound here, because mark_pending fails without a data directory and
  // the function would have returned already.
  co_return finish_locally(*gathered, *data_dir);
}

}  // namespace tarn::auth
