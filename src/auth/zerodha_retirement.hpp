// Ending Zerodha sessions: the Kite session logout, the keeping of a token a
// login must not hold, the inventory of every Kite token the host holds, and
// the retirement that revokes them all, has the core drop its Zerodha
// connections and only then removes the local records.
//
// A retirement marks itself pending first (the marker file, then the vault
// flag) and clears that only when everything was confirmed, the flag before
// the marker; every earlier stop leaves it pending and undoes nothing. A
// token Kite did not confirm stays where it was found, and the next
// retirement tries every token again. No sentence here holds a token, a key
// or an address with its query.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/broker_cleanup.hpp"
#include "core/link.hpp"
#include "core/state.hpp"
#include "secrets/inventory.hpp"
#include "util/result.hpp"

namespace tarn::auth {

// ---- the Kite logout ----

// The largest logout answer read; one byte more is refused.
inline constexpr std::size_t kKiteLogoutMaxBytes = 65'536;

inline constexpr std::string_view kKiteLogoutUnreadable = "Could not read Kite logout.";
inline constexpr std::string_view kKiteLogoutTooLarge = "Kite logout response was too large.";
// "Could not reach Kite: {the client's error text}"
std::string kite_unreachable_text(std::string_view client_error);
// "Kite did not confirm logout (HTTP {status})."
std::string kite_logout_unconfirmed_text(int status);

// DELETE {Kite API}/session/token?api_key=..&access_token=.. (both
// percent-encoded) with "X-Kite-Version: 3" and "Authorization: token
// key:token": https only, no proxy, no redirect, 15 s in all. Ok when Kite
// confirmed the end of the session: 200 {"status": "success", "data": true},
// or 403 {"error_type": "TokenException"} (Kite no longer knows it).
asio::awaitable<Status> revoke_kite_token(std::string api_key, std::string access_token);

// ---- a token a login must not keep ----

inline constexpr std::string_view kTokenStoredForCleanup =
    "Zerodha did not confirm revocation. The token is stored only for cleanup; use Disconnect to retry.";
inline constexpr std::string_view kTokenKeptInMemoryOnly =
    "Zerodha did not confirm revocation and the vault is unavailable. Keep the app open to retry Disconnect, or "
    "revoke the session in Zerodha's portal.";

// Revokes the token; when Kite confirmed, answers `message` unchanged.
// Otherwise saves its pending-revocation record, appends the pair to the
// unrevoked list (once; a broken list is passed over) and answers `message`,
// a space and kTokenStoredForCleanup, or kTokenKeptInMemoryOnly when the
// record could not be saved. Never fails; takes no lock across the call or
// the write.
asio::awaitable<std::string> discard_zerodha_token(std::string api_key, std::string access_token,
                                                   std::string message);

// ---- the inventory ----

inline constexpr std::string_view kSavedTokenWithoutKey =
    "A saved Zerodha token has no API key. Restore the key or revoke it in the broker portal.";
inline constexpr std::string_view kBrokerRecordUnreadable =
    "A broker vault record is unreadable; cleanup could not inventory every session.";
inline constexpr std::string_view kBrokerRecordWithoutIdentity =
    "A saved broker record has no broker identity. Restore the connection metadata before cleanup.";
inline constexpr std::string_view kBrokerRecordWithoutCredentials = "A broker record has no credentials.";

// Connection id -> broker id, as the core listed them.
using CoreConnectionMap = std::map<std::string, std::string>;

struct ZerodhaCleanupInventory {
  std::set<ZerodhaToken> token_pairs;   // by API key, then token
  std::set<std::string> record_names;   // users of the broker vault service, byte order
};

// The pairs of the vault's Kite names and of the unrevoked list (an empty
// token is skipped), then every Zerodha record of the broker vault service
// (its pair, when it holds a token, and its name). A record's broker is its
// "broker_id" (or "brokerID"), else the core's broker for its user, else
// Zerodha for a pending-revocation name; other brokers' records are skipped.
Result<ZerodhaCleanupInventory> inventory_broker_records(const std::vector<secrets::StoredCredential>& entries,
                                                         const CoreConnectionMap& core_connections,
                                                         const std::optional<ZerodhaToken>& vault_pair,
                                                         const std::vector<ZerodhaToken>& unrevoked);

// ---- the retirement ----

inline constexpr std::chrono::milliseconds kKiteRevocationBudget = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kCoreCleanupBudget = std::chrono::seconds(30);

inline constexpr std::string_view kCannotInventoryConnections = "Cannot inventory broker connections.";
inline constexpr std::string_view kRestartCoreForCleanup = "Restart the core, then retry broker cleanup.";
inline constexpr std::string_view kBrokerInventoryLost = "The broker inventory could not be read.";
inline constexpr std::string_view kBrokerCleanupLocked = "Broker cleanup is locked.";
inline constexpr std::string_view kBrokerVaultUnavailable = "The broker vault is unavailable.";
inline constexpr std::string_view kZerodhaRecordNotRemoved =
    "Zerodha sessions were revoked, but a local record could not be removed. Retry Disconnect.";
inline constexpr std::string_view kZerodhaDisconnectAudit = "zerodha_disconnect_complete";

// "Zerodha cleanup is incomplete ({n} unconfirmed remote sessions{, core
// cleanup also failed}). Credentials are retained only for retry; use
// Disconnect again."
std::string zerodha_cleanup_incomplete_text(std::size_t unconfirmed, bool core_failed);

struct ZerodhaRetirementContext {
  std::shared_ptr<core::CoreLink> core;
  std::shared_ptr<core::SupervisorShared> supervisor;  // the live core and its status
  // One budget for all logouts; a logout running when it ends is aborted and
  // counts, with every pair not yet tried, as unconfirmed.
  std::chrono::milliseconds revocation_budget = kKiteRevocationBudget;
  // One budget for the core's cleanup; the call running when it ends is
  // abandoned and the cleanup counts as failed.
  std::chrono::milliseconds core_budget = kCoreCleanupBudget;
};

// The caller holds the account-operation lock for the whole call. Raises the
// cleanup generation first (running broker logins end), marks the
// retirement pending (marker in logs_parent_dir(), vault flag), inventories
// the core's connections and every held Kite token, revokes them one after
// another, asks the core to drop every Zerodha connection, and only when all
// of that was confirmed deletes the Zerodha records, the Kite names with the
// flag (one transaction), the marker, the copied unrevoked pairs, and
// records the audit action. The first failure answers its sentence. Never
// starts or stops the core.
asio::awaitable<Status> retire_zerodha_sessions(ZerodhaRetirementContext context);

}  // namespace tarn::auth
