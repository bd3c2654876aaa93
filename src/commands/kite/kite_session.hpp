// The Kite session save and the pieces around it. Every Zerodha Kite login
// ends in save_kite_session: it proves that the token belongs to the Zerodha
// account this computer is bound to, stores the token with its companions in
// one vault transaction, hands the new credentials to the running core and
// asks the core to refresh holdings. When a step fails nothing of the login
// stays in use: the vault is put back, the running core is brought back in
// line with the vault (or stopped), and the token is revoked at Kite or kept
// as a pending-revocation record.
//
// Locks: the save holds the account-operation lock of SessionContext for its
// whole length (Kite requests and core pushes included) and releases it
// before the holdings sync. Its vault commit, like store_kite_app_keys,
// follows the broker savers' rule: the attempt is checked under the login
// registry, the registry is released, and only then the credential-store
// lock is taken for the transaction, so a cancel on the GTK thread never
// waits on the vault. Vault work runs in place on the calling worker.
//
// No sentence here holds a token, a key or a secret; the account ids that
// the pin sentences name are the user's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/broker_attempt.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

// ---- texts ----

inline constexpr std::string_view kKiteAccountChanged = "Account changed. Connect again.";
inline constexpr std::string_view kExpectedZerodhaIdRequired = "An expected Zerodha account ID is required.";
inline constexpr std::string_view kKiteDifferentAccount = "Kite verification returned a different account.";
inline constexpr std::string_view kKiteSessionRejected = "Kite rejected today's session during verification.";
inline constexpr std::string_view kKiteVerificationUnreadable = "Could not read Kite verification.";
inline constexpr std::string_view kKiteVerificationInvalid = "Invalid Kite verification response.";
inline constexpr std::string_view kKiteIdentityUnconfirmed = "Kite did not confirm the account identity.";
inline constexpr std::string_view kSyncNeedsCore = "Credentials saved. Start the local core to sync holdings.";
inline constexpr std::string_view kSyncFailed =
    "Credentials saved, but holdings could not be synced. Previous holdings were kept.";
inline constexpr std::string_view kEnterExpectedZerodhaId = "Enter the expected Zerodha account ID before connecting.";
inline constexpr std::string_view kInvalidZerodhaId = "Enter a valid Zerodha account ID.";
inline constexpr std::string_view kCoreCleanupRetry = " Core cleanup also needs retry: ";

inline constexpr std::string_view kKiteLoginAudit = "kite_login";
inline constexpr std::string_view kKitePinMismatchAudit = "kite_pin_mismatch";

// The largest profile answer read; one byte more is refused.
inline constexpr std::size_t kKiteProfileMaxBytes = 65'536;
// The longest Zerodha account id, in bytes.
inline constexpr std::size_t kZerodhaIdMaxBytes = 80;
// India Standard Time, a fixed offset with no daylight saving.
inline constexpr std::int64_t kIstOffsetSeconds = 19'800;

// "Could not read which Zerodha account this computer is connected to, ...
// Unlock your {backend word} and try again."
std::string kite_pin_unreadable_text(std::string_view backend_word);
// "This login returned Zerodha account {user_id}, but this computer expected
// {expected}. ..."
std::string kite_pin_mismatch_text(std::string_view user_id, std::string_view expected);
// "{E}. Kite login could not be rolled back ({R}); unlock credential recovery
// before reconnecting." A full stop that already ends E is not doubled.
std::string kite_rollback_failed_text(std::string_view failure, std::string_view rollback_failure);

// ---- the pin ----

enum class PinCheck { match, new_pin, mismatch, expected_missing };

struct PinOutcome {
  PinCheck check = PinCheck::expected_missing;
  std::string expected;  // mismatch only: the stored pin, else the expected id (trimmed)
  bool operator==(const PinOutcome&) const = default;
};

// The stored pin and the expected id are trimmed of white space. A non-empty
// pin decides alone (equal byte for byte: match; else mismatch with the pin)
// and the expected id is then never looked at. Without one: no or an empty
// expected id is expected_missing; equal is new_pin; else mismatch with it.
PinOutcome check_kite_pin(std::optional<std::string_view> stored_pin, std::optional<std::string_view> expected,
                          std::string_view user_id);

// The account id a Kite login must prove: the trimmed stored pin when there
// is one, else the trimmed `expected`, else kEnterExpectedZerodhaId; then at
// most 80 bytes of A-Z, a-z, 0-9, "_" and "-", else kInvalidZerodhaId. A
// vault failure answers its shown text. Blocking vault read.
Result<std::string> resolve_expected_zerodha_id(std::optional<std::string_view> expected);

// ---- Kite ----

// GET {Kite API}/user/profile with "X-Kite-Version: 3" and "Authorization:
// token key:token" (https only, no proxy, no redirect, 15 s in all): the
// account id of a 200 {"status": "success", "data": {"user_id": ...}} whose id
// is 1 to 80 bytes without a control character. Failures: the client's setup
// text, "Could not reach Kite: …", kKiteSessionRejected for any other
// status, kKiteVerificationUnreadable, kKiteVerificationInvalid (more than
// 65,536 bytes, or not JSON), kKiteIdentityUnconfirmed.
asio::awaitable<Result<std::string>> verify_kite_profile(std::string api_key, std::string access_token);

// ---- the vault ----

// Each key the save sets, with its value just before the commit (none when
// it had none), in staging order.
using KitePreviousValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The stored value of a Kite name (portfolio scope), none when absent; a
// vault failure answers its shown text. Blocking.
Result<std::optional<std::string>> read_kite_name(std::string_view name);

// When a Kite access token is stored and differs from `access_token`, keeps
// a pending-revocation record of the stored pair (the stored key, "" when
// none: kHeldTokenWithoutKey). Vault failures answer their shown text. The
// record stays whatever happens to the save after it. Blocking.
Status record_replaced_kite_token(std::string_view access_token);

// One transaction under the credential-store lock alone: each listed key set
// back to its value, or deleted when it had none. Answers the transaction's
// texts. Blocking.
Status rollback_kite_login(const KitePreviousValues& previous);

// The attempt's last check under the registry (kBrokerLoginUnavailable,
// kAttemptCancelled), then one transaction under the credential-store lock
// that sets portfolio/PORTFOLIO_KITE_API_KEY and, only when given,
// portfolio/ZERODHA_KITE_API_SECRET. No other Kite name is touched. Blocking.
Status store_kite_app_keys(const auth::CancelFlag& attempt, std::string_view api_key,
                           std::optional<std::string_view> api_secret);

// ---- time ----

// The Unix seconds as decimal text; "" before 1970.
std::string kite_issued_at_text(std::int64_t unix_seconds);

// When today's Kite session ends, 06:00 in India: "Thu 06:00 IST", naming the
// IST day of the next 06:00 at or after `unix_seconds` (a clock before 1970
// counts as 0). Pure; callers pass the clock port's reading.
std::string kite_expiry_display(std::int64_t unix_seconds);

// ---- the core ----

// portfolio.syncBroker {"venue": "kite"} to the live core, as an ordinary
// call: the core's answer data, or {"ok": false, "detail": kSyncNeedsCore}
// with no core, {"ok": false, "detail": kSyncFailed} when the call failed.
// Never fails.
asio::awaitable<nlohmann::json> sync_kite_holdings(shell::App app);

// ---- the save ----

struct KiteSaveRequest {
  std::string api_key;
  std::optional<std::string> api_secret;  // none keeps the stored secret
  std::string access_token;
  std::string user_id;  // as the token's issuer reported it
  std::optional<std::string> expected_user_id;
  auth::CancelFlag attempt;
  std::uint64_t account_generation = 0;  // read when the login began
  std::uint64_t cleanup_generation = 0;  // zerodha_cleanup_generation, read then
};

struct KiteSessionSaved {
  std::string user_id;
  std::string expires_display;
  nlohmann::json sync;
};

// {"user_id", "expires_display", "sync"}, in that order.
std::string write_kite_session_saved(const KiteSessionSaved& saved);

// The save. A failure is one sentence, already passed through
// discard_zerodha_token (so it may end with that sentence); the vault is then
// as before the save except the pending-revocation records, and a core that
// could not be brought back in line was stopped (20 s limit).
asio::awaitable<Result<KiteSessionSaved>> save_kite_session(shell::App app, KiteSaveRequest request);

}  // namespace tarn::app
