/*
 * Answers the connections settings' questions about broker credentials: counts of stored
 * connections and cleanup records, the Kite session flags, and the Kite disconnect.
 * count_broker_credentials runs on the blocking pool: it lists the broker vault service first,
 * then runs the test hook, then reads the Kite names. broker_credential_status compares the
 * account generation from before and after that work, so counts are never answered for an account
 * that changed meanwhile. kite_status derives "connected" and "fresh" from the vault, the
 * retirement marker and kite_session_boundary. kite_disconnect only hands over to the Zerodha
 * session retirement.
 */
#include "commands/brokers/broker_status.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "auth/broker_cleanup.hpp"
#include "auth/gate.hpp"
#include "auth/zerodha_retirement.hpp"
#include "commands/kite/kite_session.hpp"
#include "secrets/file_crypto.hpp"
#include "secrets/inventory.hpp"

namespace tarn::app {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 06:00 in India is 00:30 UTC.
constexpr std::int64_t kBoundaryAfterUtcMidnight = 1'800;

// Guards only before_kite_reads. Setting the hook and reading it may happen on different threads.
std::mutex hook_mutex;
std::function<void()> before_kite_reads;  // guarded by hook_mutex

// The hook is copied under the lock and called after the lock is released. A hook can therefore
// call set_before_kite_reads itself without deadlocking on the non-recursive mutex.
void run_before_kite_reads() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_kite_reads;
  }
  if (hook) hook();
}

// Stored and not empty.
Result<bool> kite_name_holds_value(std::string_view name) {
  // A read failure is passed on as it is. A stored but empty value counts as not holding a value,
  // the same as an absent name.
  auto value = read_kite_name(name);
  if (!value) return fail(std::move(value).error());
  return *value && !(*value)->empty();
}

// The distinct user names of the broker vault service; each secret is
// cleared as soon as its user is taken.
Result<std::set<std::string>> broker_record_users() {
  auto service = auth::broker_vault_service();
  if (!service) return fail(std::move(service).error());
  auto listed = secrets::list_stored_credentials(*service);
  if (!listed) return fail(std::move(listed).error());
  // The set merges duplicate user names, so each distinct user is counted once.
  std::set<std::string> users;
  for (secrets::StoredCredential& entry : *listed) {
    users.insert(std::move(entry.account));
    const secrets::Wipe wipe{entry.secret};
  }
  return users;
}

struct KiteFlags {
  bool cleanup_pending = false;
  bool connected = false;
  bool fresh = false;
  bool pinned = false;
};

// The vault's and the marker's part of kite_status. Blocking.
Result<KiteFlags> read_kite_flags(std::int64_t now) {
  // Every read stops at its first failure and answers that error, so no flags are given from a
  // half-read vault.
  auto pending = auth::zerodha_retirement_pending(auth::logs_parent_dir());
  if (!pending.ok()) return fail(std::move(pending).error());
  auto token = kite_name_holds_value(auth::kKiteAccessToken);
  if (!token.ok()) return fail(std::move(token).error());
  auto issued_text = read_kite_name(auth::kKiteIssuedAt);
  if (!issued_text) return fail(std::move(issued_text).error());
  // An absent or unparsable issue time leaves `issued` empty, which makes the session not fresh.
  const std::optional<std::int64_t> issued = *issued_text ? parse_kite_issued_at(**issued_text) : std::nullopt;
  auto pin = read_kite_name(auth::kKitePinnedUserId);
  if (!pin) return fail(std::move(pin).error());

  KiteFlags flags;
  flags.cleanup_pending = pending.value();
  // A pending retirement masks a stored token, so the session is reported as not connected.
  flags.connected = token.value() && !pending.value();
  // The issue time alone decides freshness; the token is not looked at.
  flags.fresh = issued && *issued >= kite_session_boundary(now) && !pending.value();
  // Pinned only asks whether the name is stored; an empty stored value still counts.
  flags.pinned = pin->has_value();
  return flags;
}

}  // namespace

Result<BrokerCredentialCounts> count_broker_credentials() {
  auto users = broker_record_users();
  if (!users) return fail(std::move(users).error());
  // Runs after the listing and before the first Kite read, the point the test hook is documented
  // for.
  run_before_kite_reads();
  bool kite_value = false;
  for (const std::string_view name : {auth::kKiteApiKey, auth::kKiteAccessToken, auth::kKiteApiSecret}) {
    auto holds = kite_name_holds_value(name);
    if (!holds.ok()) return fail(std::move(holds).error());
    // Each of the three names is still read even after one holds a value, so a failing later read
    // still fails the whole count.
    kite_value = kite_value || holds.value();
  }
  BrokerCredentialCounts counts;
  for (const std::string& user : *users) {
    // A user that matches both tests would be counted in both totals.
    if (auth::is_connection_id(user)) ++counts.connections;
    if (user.starts_with(auth::kCleanupRecordPrefix)) ++counts.cleanup_records;
  }
  // However many Kite names hold values, the Kite session adds a single connection.
  if (kite_value) ++counts.connections;
  return counts;
}

std::optional<std::int64_t> parse_kite_issued_at(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is gathered unsigned so that the lowest value fits too.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before the multiplication, so `magnitude * 10 + digit` can never exceed
    // `limit`.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negating 2^63 as a signed value would overflow, so this case is answered directly.
  if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::int64_t kite_session_boundary(std::int64_t unix_seconds) {
  const std::int64_t now = unix_seconds < 0 ? 0 : unix_seconds;
  // `day` is a multiple of kSecondsPerDay, taken after shifting by kIstOffsetSeconds so that it
  // follows the India date. `today` is then 00:30 UTC on that day. When that moment still lies
  // after `now`, the previous day's 00:30 UTC is the most recent boundary.
  const std::int64_t day = (now + kIstOffsetSeconds) / kSecondsPerDay * kSecondsPerDay;
  const std::int64_t today = day + kBoundaryAfterUtcMidnight;
  return today <= now ? today : today - kSecondsPerDay;
}

asio::awaitable<Answer> broker_credential_status(CommandCall call) {
  const shell::App app = call.app();
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // Taken before the blocking work starts, for the comparison once the counts come back.
  const std::uint64_t generation = session->account_generation.load();

  auto inventory = async::run_blocking([] { return count_broker_credentials(); });
  auto counted = co_await std::move(inventory);
  // The outer result fails when the blocking work itself could not run. The inner result carries
  // the inventory's own error.
  if (!counted) co_return fail(std::string(kBrokerCredentialsUnreadable));
  if (!*counted) co_return fail(std::move(*counted).error());
  // Counts taken while the account changed may be another account's.
  if (session->account_generation.load() != generation) co_return fail(std::string(kInventoryAccountChanged));
  const BrokerCredentialCounts& counts = counted->value();
  co_return nlohmann::json{{"cleanup_records", counts.cleanup_records}, {"connections", counts.connections}};
}

asio::awaitable<Answer> kite_status(CommandCall call) {
  const shell::App app = call.app();
  const Services& services = app_services(app);
  // A clock before 1970 is clamped to 0, the same rule kite_session_boundary applies.
  const std::int64_t now = std::max<std::int64_t>(services.unix_clock(), 0);
  auto flags = read_kite_flags(now);
  if (!flags) co_return fail(std::move(flags).error());
  co_return nlohmann::json{{"cleanup_pending", flags->cleanup_pending},
                           {"connected", flags->connected},
                           {"expires_display", kite_expiry_display(now)},
                           {"fresh", flags->fresh},
                           {"pinned", flags->pinned}};
}

asio::awaitable<Answer> kite_disconnect(CommandCall call) {
  const shell::App app = call.app();
  const Services& services = app_services(app);
  AppState& state = app_state(app);
  auto retire = auth::retire_zerodha_sessions(auth::ZerodhaRetirementContext{services.core, state.supervisor});
  // Success answers JSON null. A failed retirement answers its own sentence unchanged.
  if (Status retired = co_await std::move(retire); !retired) co_return fail(std::move(retired).error());
  co_return nlohmann::json(nullptr);
}

namespace testing {
void set_before_kite_reads(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  before_kite_reads = std::move(hook);
}
}  // namespace testing

}  // namespace tarn::app
