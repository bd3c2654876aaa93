#include "auth/broker_cleanup.hpp"

#include <algorithm>
#include <utility>

#include "auth/cleanup_marker.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "paths/run_profile.hpp"
#include "secrets/naming.hpp"
#include "secrets/vault.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace tarn::auth {

namespace {

constexpr std::string_view kTarget = "auth::broker_cleanup";
constexpr std::string_view kZerodhaBrokerId = "zerodha";
constexpr std::string_view kZerodhaKiteBrokerId = "zerodhaKite";
// Never shown: each user of the list answers its own sentence.
constexpr std::string_view kTokenListBroken = "the unrevoked Zerodha token list is broken";
constexpr std::size_t kConnectionIdLength = 32;
constexpr std::size_t kDigestHexLength = 64;

std::atomic<std::uint64_t> cleanup_generation{0};

bool is_hex_text(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// ---- broker vault entries ----

const std::string* non_empty_string(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto* text = it->get_ptr<const std::string*>();
  return text->empty() ? nullptr : text;
}

// ---- the port ----

class HostBrokers final : public BrokerServices {
 public:
  std::optional<std::filesystem::path> logs_parent_dir() override { return auth::logs_parent_dir(); }
  Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>& data_dir) override {
    return auth::zerodha_retirement_pending(data_dir);
  }
  void cancel_all_broker_logins() override { broker_attempt_registry().cancel_all(); }
};

}  // namespace

// The client entry of `user` in the broker vault service; `unavailable` is
// the caller's sentence for a backend that cannot make it. A standing
// folder refusal is answered as itself, as by the vault's own entries.
Result<secrets::Entry> open_service_entry(std::string_view user, std::string_view unavailable) {
  if (auto refused = secrets::check_folder_refusal(); !refused) return fail(secrets::format_vault_error(refused.error()));
  auto service = broker_vault_service();
  if (!service) return fail(std::move(service).error());
  auto entry = secrets::open_entry(*service, user);
  if (!entry) return fail(std::string(unavailable));
  return std::move(entry).value();
}

// ---- Zerodha ----

std::string kite_vault_key(std::string_view name) { return secrets::vault_key(secrets::CredentialScope::portfolio, name); }

bool is_zerodha_broker(std::string_view broker_id) {
  return broker_id == kZerodhaBrokerId || broker_id == kZerodhaKiteBrokerId;
}

std::uint64_t zerodha_cleanup_generation() { return cleanup_generation.load(); }
std::uint64_t advance_zerodha_cleanup_generation() { return cleanup_generation.fetch_add(1) + 1; }

std::optional<std::filesystem::path> logs_parent_dir() {
  // A data folder refused at start-up and mended since is taken first, as it
  // is before every vault operation: a marker beside the vault's flag is
  // written where the flag is.
  if (logs::folder_refused()) (void)logs::judge_refused_folders_again();
  const std::filesystem::path* logs_dir = logs::recorded_logs_dir();
  if (!logs_dir) return std::nullopt;
  return logs_dir->parent_path();
}

Result<bool> zerodha_retirement_pending(const std::optional<std::filesystem::path>& given) {
  std::optional<std::filesystem::path> data_dir = given;
  // A data folder refused at start-up and mended since is taken here, as it
  // is before every vault operation.
  if (!data_dir && logs::folder_refused()) data_dir = logs_parent_dir();
  bool marker = false;
  if (data_dir) {
    auto presence = check_cleanup_marker(*data_dir / kZerodhaCleanupMarker);
    if (!presence) return fail(std::move(presence).error());
    marker = *presence == MarkerPresence::present;
  } else if (const auto refusal = logs::folder_refusal()) {
    // A data folder refused at start-up may hold a marker nobody looked at:
    // the retirement's state is not known, and the refusal says why.
    return fail(refusal->sentence);
  }
  // Read also when the marker is there, so that a vault that cannot be read
  // is reported instead of passed over.
  auto flag = secrets::vault_get_scoped(secrets::CredentialScope::app, kZerodhaRetirePendingName);
  if (!flag) return fail(secrets::format_vault_error(flag.error()));
  return marker || flag->has_value();
}

Status check_zerodha_retirement() {
  const auto pending = zerodha_retirement_pending(logs_parent_dir());
  if (!pending.ok()) return fail(pending.error());
  if (pending.value()) return fail(std::string(kZerodhaRetirementIncomplete));
  return Ok{};
}

nlohmann::json kite_token_drop_document() {
  return nlohmann::json{{"drop", {{"portfolio", nlohmann::json::array({kKiteAccessToken})}}}};
}

Result<bool> UnrevokedZerodhaTokens::append(const ZerodhaToken& token) {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kTokenListBroken));
  if (std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end()) return false;
  tokens_.push_back(token);
  return true;
}

Result<std::vector<ZerodhaToken>> UnrevokedZerodhaTokens::copy() {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kTokenListBroken));
  return tokens_;
}

Status UnrevokedZerodhaTokens::clear() {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kTokenListBroken));
  tokens_.clear();
  return Ok{};
}

Status UnrevokedZerodhaTokens::remove(const std::vector<ZerodhaToken>& tokens) {
  const BreakableMutex::Hold hold(mutex_);
  if (hold.broken()) return fail(std::string(kTokenListBroken));
  std::erase_if(tokens_, [&](const ZerodhaToken& held) {
    return std::find(tokens.begin(), tokens.end(), held) != tokens.end();
  });
  return Ok{};
}

UnrevokedZerodhaTokens& unrevoked_zerodha_tokens() {
  static UnrevokedZerodhaTokens* tokens = new UnrevokedZerodhaTokens;  // never destroyed
  return *tokens;
}

void testing_reset(UnrevokedZerodhaTokens& tokens, bool broken) {
  BreakableMutex::Hold hold(tokens.mutex_);
  hold.set_broken(broken);
  if (!broken) tokens.tokens_.clear();
}

// ---- broker vault records ----

Result<std::string> broker_vault_service() {
  const paths::RunProfile profile = secrets::vault_run_profile();
  if (profile.kind == paths::RunProfile::Kind::refused) return fail(profile.refusal);
  return paths::scoped_service(profile, kBrokerVaultService);
}

bool is_connection_id(std::string_view text) { return is_hex_text(text, kConnectionIdLength); }

Result<secrets::Entry> open_broker_vault_entry(std::string_view connection_id) {
  if (!is_connection_id(connection_id)) return fail(std::string(kInvalidConnection));
  return open_service_entry(connection_id, kOsCredentialStoreUnavailable);
}

std::string broker_session_record(const BrokerSession& session) {
  const nlohmann::json record{
      {"broker_id", session.broker_id}, {"credentials", session.credentials}, {"expires_at", session.expires_at}};
  return record.dump();
}

Status save_broker_session(const BrokerAttemptGuard& attempt, const secrets::Entry& entry,
                           const BrokerSession& session) {
  // The registry is not held across the write, so that a cancel on the GTK
  // thread never waits on the vault; a cancel after this check lets the
  // save stand.
  if (auto checked = broker_attempt_registry().check_before_save(attempt.flag()); !checked) return checked;
  if (auto stored = entry.set(broker_session_record(session)); !stored) {
    log::warn(kTarget, "a broker session could not be written");
    return fail(std::string(kSessionSaveFailed));
  }
  return Ok{};
}

std::optional<ZerodhaToken> held_zerodha_token(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto credentials = record.find("credentials");
  if (credentials == record.end() || !credentials->is_object()) return std::nullopt;
  const std::string* api_key = non_empty_string(*credentials, "api_key");
  const std::string* access_token = non_empty_string(*credentials, "access_token");
  if (!api_key || !access_token) return std::nullopt;
  return ZerodhaToken{*api_key, *access_token};
}

std::string cleanup_record_name(const ZerodhaToken& token) {
  return std::string(kCleanupRecordPrefix) + hex_encode(sha256_digest(token.api_key + ":" + token.access_token));
}

bool is_cleanup_record_name(std::string_view user) {
  return user.starts_with(kCleanupRecordPrefix) &&
         is_hex_text(user.substr(kCleanupRecordPrefix.size()), kDigestHexLength);
}

std::string cleanup_record(const ZerodhaToken& token) {
  const nlohmann::json record{
      {"broker_id", kZerodhaBrokerId},
      {"cleanup_only", true},
      {"credentials", {{"access_token", token.access_token}, {"api_key", token.api_key}}}};
  return record.dump();
}

Status save_cleanup_record(const ZerodhaToken& token) {
  if (token.access_token.empty()) return Ok{};
  if (token.api_key.empty()) return fail(std::string(kHeldTokenWithoutKey));
  const std::string name = cleanup_record_name(token);
  if (!is_cleanup_record_name(name)) return fail(std::string(kInvalidCleanupRecord));
  auto entry = open_service_entry(name, kBrokerStoreUnavailable);
  if (!entry) return fail(std::move(entry).error());
  if (auto stored = entry->set(cleanup_record(token)); !stored) {
    log::warn(kTarget, "a broker cleanup record could not be written");
    return fail(std::string(kCleanupSaveFailed));
  }
  return Ok{};
}

// ---- the port ----

std::shared_ptr<BrokerServices> make_broker_services() { return std::make_shared<HostBrokers>(); }

namespace testing {
void break_unrevoked_zerodha_tokens() { testing_reset(unrevoked_zerodha_tokens(), true); }
void reset_unrevoked_zerodha_tokens() { testing_reset(unrevoked_zerodha_tokens(), false); }
}  // namespace testing

}  // namespace tarn::auth
