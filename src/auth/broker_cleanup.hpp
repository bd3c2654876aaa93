// The Zerodha state that the broker code shares, and the broker vault
// records.
//
// Zerodha: every Kite access token the host holds is a live session at
// Zerodha until Kite ends it. Here live the Kite names of the vault, the
// cleanup generation that a retirement raises to end every running broker
// login, the pending state of a retirement (a marker file and a vault flag)
// with the check that refuses Zerodha logins while it is set, the in-memory
// list of tokens Kite did not confirm as revoked, and the runtime document
// that withdraws the Kite token from the core.
//
// Broker vault records: single entries of their own service on the
// credential store's backend (not vault keys): one session record per
// connection, and one pending-revocation record per Zerodha token that must
// not be kept but could not be revoked. Records are compact JSON with their
// members in byte order of the names. No sentence here holds a secret or a
// backend's own text.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/broker_attempt.hpp"
#include "auth/brokers.hpp"
#include "secrets/store.hpp"
#include "util/breakable_mutex.hpp"
#include "util/result.hpp"

namespace tarn::auth {

// ---- Zerodha ----

// The Kite names, all in the portfolio scope. The first two reach the core.
inline constexpr std::string_view kKiteApiKey = "PORTFOLIO_KITE_API_KEY";
inline constexpr std::string_view kKiteAccessToken = "PORTFOLIO_KITE_ACCESS_TOKEN";
inline constexpr std::string_view kKiteApiSecret = "ZERODHA_KITE_API_SECRET";
inline constexpr std::string_view kKiteIssuedAt = "ZERODHA_KITE_ISSUED_AT";
inline constexpr std::string_view kKitePinnedUserId = "ZERODHA_KITE_PINNED_USER_ID";

// The app-scope flag of a pending retirement, written as "1"; any stored
// value counts.
inline constexpr std::string_view kZerodhaRetirePendingName = "AUTH_ZERODHA_RETIRE_PENDING";
// The marker of a pending retirement in the data directory, written, checked
// and removed with the account cleanup-marker operations.
inline constexpr std::string_view kZerodhaCleanupMarker = ".zerodha-cleanup-pending";

inline constexpr std::string_view kZerodhaRetirementIncomplete =
    "Zerodha disconnect is incomplete. Retry Disconnect before connecting again.";

// "portfolio/" + name.
std::string kite_vault_key(std::string_view name);

// True for the broker ids "zerodha" and "zerodhaKite" exactly (letter case
// counts). Every "is this Zerodha" decision goes through it.
bool is_zerodha_broker(std::string_view broker_id);

// The process-wide cleanup generation: 0 at start, raised by one at the very
// start of every retirement. Readers compare it with an earlier read.
std::uint64_t zerodha_cleanup_generation();
// The retirement's first step; answers the new value.
std::uint64_t advance_zerodha_cleanup_generation();

// The folder that holds the recorded "logs" folder (the data directory);
// none before the setup hook opened the logs. A refused data folder is
// judged again first (logs::judge_refused_folders_again): none while the
// refusal stands. Blocking while refused.
std::optional<std::filesystem::path> logs_parent_dir();

// True while a retirement is pending. With `data_dir`, the marker there is
// checked first (its sentences kMarkerNotRegular and kMarkerUnreadable are
// the answer); then the vault flag is read, also when the marker exists (a
// vault failure answers format_vault_error's text). Without a data
// directory only the flag decides, unless the setup hook refused the data
// folder: it is judged again first (logs::judge_refused_folders_again), its
// marker checked once it passes, and while it stands its sentence
// (logs::folder_refusal) is the answer. Blocking.
Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>& data_dir);

// zerodha_retirement_pending over logs_parent_dir(): kZerodhaRetirementIncomplete
// while pending, that check's sentence when it cannot be read.
Status check_zerodha_retirement();

// A new {"drop": {"portfolio": ["PORTFOLIO_KITE_ACCESS_TOKEN"]}} on every
// call; callers may append to its list.
nlohmann::json kite_token_drop_document();

// An (API key, access token) pair held for Zerodha.
struct ZerodhaToken {
  std::string api_key;
  std::string access_token;
  bool operator==(const ZerodhaToken&) const = default;
  auto operator<=>(const ZerodhaToken&) const = default;  // by API key, then token
};

// The tokens that Kite did not confirm as revoked, in memory only. The mutex
// is held only to copy, append, remove or empty, never across network or vault
// work.
// A holder that unwinds by an exception breaks the list: every later call
// fails (with an internal text; each user answers its own sentence).
class UnrevokedZerodhaTokens {
 public:
  // Appends unless an equal pair is there; true when it was appended.
  Result<bool> append(const ZerodhaToken& token);
  Result<std::vector<ZerodhaToken>> copy();
  Status clear();
  // Removes every pair equal to one of `tokens`; later pairs stay.
  Status remove(const std::vector<ZerodhaToken>& tokens);

 private:
  friend void testing_reset(UnrevokedZerodhaTokens&, bool broken);
  BreakableMutex mutex_{"the unrevoked Zerodha tokens"};
  std::vector<ZerodhaToken> tokens_;  // guarded by mutex_
};

// The process's list, created on first use.
UnrevokedZerodhaTokens& unrevoked_zerodha_tokens();

// ---- broker vault records ----

inline constexpr std::string_view kBrokerVaultService = "Tarn Agent Broker Connections";
inline constexpr std::string_view kCleanupRecordPrefix = "pending-revocation-";

inline constexpr std::string_view kInvalidConnection = "Invalid connection.";
inline constexpr std::string_view kOsCredentialStoreUnavailable = "The operating system credential store is unavailable.";
inline constexpr std::string_view kSessionSaveFailed = "Could not save the broker session.";
inline constexpr std::string_view kHeldTokenWithoutKey = "A held Zerodha token has no API key.";
inline constexpr std::string_view kInvalidCleanupRecord = "Invalid cleanup record.";
inline constexpr std::string_view kBrokerStoreUnavailable = "The broker credential store is unavailable.";
inline constexpr std::string_view kCleanupSaveFailed = "The broker cleanup record could not be saved.";

// "Tarn Agent Broker Connections", or "<that>.acceptance.<namespace>" in an
// accepted acceptance run; a refused configuration answers its sentence.
Result<std::string> broker_vault_service();

// The client entry of `user` in the broker vault service: a standing folder
// refusal as itself, the service's own failure, or `unavailable` when the
// backend cannot make the entry. Reads and writes nothing.
Result<secrets::Entry> open_service_entry(std::string_view user, std::string_view unavailable);

// Exactly 32 characters of 0-9, a-f, A-F.
bool is_connection_id(std::string_view text);

// The session entry of a connection: kInvalidConnection for a bad id, the
// acceptance sentence when the service cannot be named, and
// kOsCredentialStoreUnavailable when the backend cannot make the entry.
// Reads and writes nothing.
Result<secrets::Entry> open_broker_vault_entry(std::string_view connection_id);

// A session record: {"broker_id", "credentials", "expires_at"}. Readers also
// take "brokerID" in place of "broker_id".
struct BrokerSession {
  std::string broker_id;
  nlohmann::json credentials = nlohmann::json::object();  // field id -> text
  nlohmann::json expires_at;  // the hand-off answer's /connection/expires_at, or null
};
std::string broker_session_record(const BrokerSession& session);

// The only writer of session entries: the attempt is checked under the
// registry (kBrokerLoginUnavailable, kAttemptCancelled) and the record
// written after the registry is released; a write failure answers
// kSessionSaveFailed.
Status save_broker_session(const BrokerAttemptGuard& attempt, const secrets::Entry& entry,
                           const BrokerSession& session);

// The (API key, access token) of a record whose "credentials" is an object
// holding both as non-empty strings; none otherwise.
std::optional<ZerodhaToken> held_zerodha_token(const nlohmann::json& record);

// "pending-revocation-" + the 64 lower-case hex digits of SHA-256 of
// "{api_key}:{access_token}".
std::string cleanup_record_name(const ZerodhaToken& token);
// Exactly the prefix and 64 hex digits of either case.
bool is_cleanup_record_name(std::string_view user);
// {"broker_id":"zerodha","cleanup_only":true,"credentials":{"access_token":..,"api_key":..}}
std::string cleanup_record(const ZerodhaToken& token);

// Keeps a token that must not be kept live but could not be revoked. An
// empty token is success with nothing written; then kHeldTokenWithoutKey,
// kInvalidCleanupRecord, the acceptance sentence, kBrokerStoreUnavailable,
// kCleanupSaveFailed. Takes no lock: the entry's name depends only on the
// pair, so saving it twice leaves one entry.
Status save_cleanup_record(const ZerodhaToken& token);

// ---- the port ----

// The broker connections as the rest of the host reaches them.
std::shared_ptr<BrokerServices> make_broker_services();

namespace testing {
// Only test targets call these.
void break_unrevoked_zerodha_tokens();
void reset_unrevoked_zerodha_tokens();
}  // namespace testing

}  // namespace tarn::auth
