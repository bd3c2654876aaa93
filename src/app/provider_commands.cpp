/*
 * Implements the model-provider commands on one shared step, run_provider_transaction, which reads
 * the .env provider and commits a single vault transaction with a staging callback on the blocking
 * pool. Each callback reports back through a shared flag or list. The body reads it after the
 * commit, then records an audit event and, where needed, calls rehydrate_core with the names to
 * drop. The codex path asks the core for llm.codexStatus and turns the reply into a
 * CodexApprovalStatus. llm_provider_activate requires that status to be approved before any vault
 * work, and codex_auth_status writes it out as ordered JSON text.
 */
#include "app/provider_commands.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/rehydration.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "auth/gate.hpp"
#include "paths/paths.hpp"
#include "secrets/audit.hpp"
#include "secrets/naming.hpp"
#include "secrets/provider_slots.hpp"
#include "secrets/transaction.hpp"
#include "url/url.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tarn::app {
namespace {

using secrets::CredentialStore;
using EnvProvider = std::optional<std::string>;

// Byte limits after trimming, enforced by bounded_text: a pasted key may be up to 16,384 bytes and
// a model name up to 160.
constexpr std::size_t kMaxKeyBytes = 16'384;
constexpr std::size_t kMaxModelBytes = 160;
constexpr std::string_view kCodexStatusOperation = "llm.codexStatus";
// The only status that lets require_codex_approval pass.
constexpr std::string_view kApprovedStatus = "approved";

// ---- the steps every command shares ----

using ProviderStaging = std::function<Status(CredentialStore& staged, const EnvProvider& env_provider)>;

// Reads the ".env" provider and runs one vault transaction with it, both on
// the blocking pool. A lost task answers its own text.
asio::awaitable<Status> run_provider_transaction(ProviderStaging stage) {
  // Both the .env read and the commit run inside the task, off the awaiting coroutine; the staging
  // callback gets the provider read just before its transaction.
  auto work = [stage = std::move(stage)] {
    const EnvProvider env_provider = secrets::read_env_llm_provider(paths::resolve_data_dir());
    return secrets::commit_vault_transaction(
        [&](CredentialStore& staged) { return stage(staged, env_provider); });
  };
  // Two failure layers: the outer result fails only when the task itself is lost, and the inner
  // Status is the transaction's own outcome, returned as is.
  auto done = co_await async::run_blocking(std::move(work));
  if (!done) co_return fail(std::move(done).error());
  co_return std::move(done).value();
}

// Trimmed, 1 to `max_bytes` bytes, no control character.
std::optional<std::string_view> bounded_text(std::string_view text, std::size_t max_bytes) {
  // Example: "  gpt-4o \n" trims to "gpt-4o", 6 bytes, and passes; "   " trims to empty and gives
  // none. The returned view points into text, so text must outlive it.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.size() > max_bytes || has_control_character(trimmed)) return std::nullopt;
  return trimmed;
}

std::string llm_key(std::string_view name) { return secrets::vault_key(secrets::CredentialScope::llm, name); }

// The serialisation of an http or https URL with a host and without user
// name or password; none for anything else.
std::optional<std::string> normalised_base_url(std::string_view text) {
  const auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  const bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
  const bool has_host = parsed->parsed_host() && parsed->parsed_host()->kind() != url::HostKind::empty;
  if (!web || !has_host || parsed->has_credentials()) return std::nullopt;
  return parsed->href();
}

// Answers the call with a record whose members keep their declared order
// (a JSON value would sort them); the dispatcher's later answer is ignored.
Answer answered_with_text(const CommandCall& call, const std::string& json_text) {
  // Passing text straight to the invocation keeps the key order written by ordered_json; the null
  // returned below only fills the Answer type.
  call.invocation().resolve_json_text(json_text);
  return nlohmann::json(nullptr);
}

// ---- the approval of "codex" ----

Result<CodexApprovalStatus> read_approval_answer(const core::CoreReply& reply) {
  // Every rejection in this function, from a non-200 status to a malformed body, collapses to the
  // same kApprovalUnavailable text.
  if (reply.status != 200) return fail(std::string(kApprovalUnavailable));
  auto parsed = json::parse_strict(reply.body_json);
  if (!parsed || !parsed->is_object()) return fail(std::string(kApprovalUnavailable));
  const nlohmann::json& answer = *parsed;
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return fail(std::string(kApprovalUnavailable));
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string()) return fail(std::string(kApprovalUnavailable));

  CodexApprovalStatus result;
  result.status = status->get<std::string>();
  // Only expired and failed get a detail; signed_out, pending and approved pass without one, and
  // any other status is refused.
  if (result.status == "expired") {
    result.detail = std::string(kApprovalExpiredDetail);
  } else if (result.status == "failed") {
    result.detail = std::string(kApprovalFailedDetail);
  } else if (result.status != "signed_out" && result.status != "pending" && result.status != kApprovedStatus) {
    return fail(std::string(kApprovalUnavailable));
  }
  // A missing, non-numeric or non-finite deadline is left unset rather than failing; only a
  // pending status then fails below.
  if (const auto deadline = answer.find("expires_at"); deadline != answer.end() && deadline->is_number()) {
    const double seconds = deadline->get<double>();
    if (std::isfinite(seconds)) result.expires_at = seconds;
  }
  if (result.status == "pending" && !result.expires_at) return fail(std::string(kApprovalDeadlineUnavailable));
  return result;
}

// ---- the listing ----

struct ProviderKeyEntry {
  std::string provider;
  bool stored = false;
  bool active = false;
};

// ordered_json keeps provider, stored and active in that order for each entry.
std::string write_provider_keys(const std::vector<ProviderKeyEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ProviderKeyEntry& entry : entries) {
    nlohmann::ordered_json item;
    item["provider"] = entry.provider;
    item["stored"] = entry.stored;
    item["active"] = entry.active;
    list.push_back(std::move(item));
  }
  return list.dump();
}

Status list_provider_keys(CredentialStore& staged, const EnvProvider& env_provider,
                          std::vector<ProviderKeyEntry>& entries) {
  // Adoption runs before any read, so a legacy key it moves into the staged store is already
  // counted by the reads below.
  if (auto adopted = secrets::adopt_legacy_provider_key(staged, env_provider); !adopted) return adopted;
  const secrets::VaultGetter get = secrets::read_through(staged);
  auto active = secrets::resolve_active_provider(get, env_provider);
  if (!active) return fail(std::move(active).error());
  // The active provider is listed first and marked active even without a key, in which case stored
  // is false.
  if (active->has_value()) {
    auto key = secrets::read_provider_key(get, **active);
    if (!key) return fail(std::move(key).error());
    entries.push_back({**active, key->has_value(), true});
  }
  auto ids = secrets::read_provider_index(get);
  if (!ids) return fail(std::move(ids).error());
  for (const std::string& id : *ids) {
    // Skips the active provider so it is not listed twice; with no active provider the empty
    // optional is unequal to every id, and nothing is skipped.
    if (*active == id) continue;
    auto key = secrets::read_provider_key(get, id);
    if (!key) return fail(std::move(key).error());
    // Index ids without a stored key are left out.
    if (key->has_value()) entries.push_back({id, true, false});
  }
  return Ok{};
}

// ---- activation ----

struct Activation {
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
};

// The transaction of llm_provider_activate; answers the dropped names.
Result<std::vector<std::string>> stage_activation(CredentialStore& staged, const EnvProvider& env_provider,
                                                  const Activation& request) {
  if (auto adopted = secrets::adopt_legacy_provider_key(staged, env_provider); !adopted) return fail(adopted.error());
  // The id is checked after adoption, so adoption's staged writes happen even when the id is
  // unknown; a failed return aborts the transaction.
  if (!secrets::is_valid_provider_id(request.provider)) return fail(std::string(secrets::kUnknownProvider));

  secrets::LlmChangeSet changes;
  changes.emplace(secrets::kProviderName, request.provider);
  // A blank or oversized model, or one with a control character, answers kChooseModel; the trimmed
  // text is what gets stored.
  const auto model = bounded_text(request.model, kMaxModelBytes);
  if (!model) return fail(std::string(kChooseModel));
  changes.emplace(secrets::kModelName, *model);

  const bool clear_base_url = !request.base_url || is_blank(*request.base_url);
  if (!clear_base_url) {
    auto base_url = normalised_base_url(trim(*request.base_url));
    if (!base_url) return fail(std::string(kInvalidBaseUrl));
    changes.emplace(secrets::kBaseUrlName, std::move(*base_url));
  }

  // Codex takes no key; every other provider must already have its own stored key, which is copied
  // into the live API key name.
  if (request.provider != secrets::kCodexProvider) {
    auto key = secrets::read_provider_key(secrets::read_through(staged), request.provider);
    if (!key) return fail(std::move(key).error());
    if (!key->has_value()) return fail(connect_provider_first(request.provider));
    changes.emplace(secrets::kApiKeyName, std::move(**key));
  }

  // apply_llm_changes returns the names it dropped, and these become the drop list for
  // rehydration.
  auto dropped = secrets::apply_llm_changes(staged, changes, env_provider);
  if (!dropped) return dropped;
  // Activating without a base URL clears the stored one, also when the
  // provider stays the same.
  if (clear_base_url && std::find(dropped->begin(), dropped->end(), secrets::kBaseUrlName) == dropped->end()) {
    // The find above keeps the base URL name from being removed and listed twice when the switch
    // already dropped it.
    if (auto removed = staged.remove(llm_key(secrets::kBaseUrlName)); !removed) return fail(removed.error());
    // Listed so rehydration also drops the base URL from the running core.
    dropped->emplace_back(secrets::kBaseUrlName);
  }
  return dropped;
}

}  // namespace

std::string connect_provider_first(std::string_view provider) {
  return "Connect " + std::string(provider) + " with its own key first.";
}

std::string write_codex_approval_status(const CodexApprovalStatus& status) {
  nlohmann::ordered_json record;
  record["status"] = status.status;
  // A missing detail or deadline is written as JSON null, not left out, so all three keys are
  // always present.
  record["detail"] = status.detail ? nlohmann::ordered_json(*status.detail) : nlohmann::ordered_json(nullptr);
  record["expires_at"] = status.expires_at ? nlohmann::ordered_json(*status.expires_at) : nlohmann::ordered_json(nullptr);
  return record.dump();
}

asio::awaitable<Result<CodexApprovalStatus>> codex_approval_status(shell::App app) {
  const std::shared_ptr<core::CoreLink> link = app_services(app).core;
  auto pending = link->require_core_endpoint(app);
  auto endpoint = co_await std::move(pending);
  if (!endpoint) co_return fail(std::move(endpoint).error());
  auto call = link->call_core_operation(std::move(*endpoint), std::string(kCodexStatusOperation), std::nullopt,
                                        std::nullopt, true);
  auto reply = co_await std::move(call);
  // A failed core call loses its own text and becomes kApprovalUnavailable, while an endpoint
  // failure above keeps its own sentence.
  if (!reply) co_return fail(std::string(kApprovalUnavailable));
  co_return read_approval_answer(*reply);
}

std::optional<std::string> require_codex_approval(std::string_view status) {
  if (status == kApprovedStatus) return std::nullopt;
  return std::string(kCompleteCodexApproval);
}

asio::awaitable<Answer> llm_provider_key_set(CommandCall call) {
  auto provider = call.arg<std::string>("provider");
  if (!provider) co_return fail(std::move(provider).error());
  auto key = call.arg<std::string>("key");
  if (!key) co_return fail(std::move(key).error());
  const shell::App app = call.app();
  // The key is validated before the codex check, so an empty key for codex answers
  // kPasteProviderKey.
  const auto trimmed = bounded_text(*key, kMaxKeyBytes);
  if (!trimmed) co_return fail(std::string(kPasteProviderKey));
  if (*provider == secrets::kCodexProvider) co_return fail(std::string(kCodexTakesNoKey));

  // Shared because the staging lambda is moved into the blocking task; the flag is read only after
  // a successful commit.
  auto active_key_changed = std::make_shared<bool>(false);
  auto stage = [provider = *provider, trimmed = std::string(*trimmed), active_key_changed](
                   CredentialStore& staged, const EnvProvider& env_provider) -> Status {
    if (auto adopted = secrets::adopt_legacy_provider_key(staged, env_provider); !adopted) return adopted;
    if (auto stored = secrets::store_provider_key(staged, provider, trimmed); !stored) return stored;
    auto active = secrets::resolve_active_provider(secrets::read_through(staged), env_provider);
    if (!active) return fail(std::move(active).error());
    // A provider that is not active gets only its own slot written; the active one also gets its
    // key copied into the live API key name.
    if (*active != provider) return Ok{};
    *active_key_changed = true;
    return staged.set(llm_key(secrets::kApiKeyName), trimmed);
  };
  auto transaction = run_provider_transaction(std::move(stage));
  if (auto committed = co_await std::move(transaction); !committed) co_return fail(committed.error());

  // Runs only after a successful commit, since a failed transaction has already returned above.
  secrets::record_audit_event("llm_provider_key_set", "");
  if (*active_key_changed) {
    auto rehydration = rehydrate_core(app);
    if (auto pushed = co_await std::move(rehydration); !pushed) co_return fail(pushed.error());
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> llm_provider_remove(CommandCall call) {
  auto provider = call.arg<std::string>("provider");
  if (!provider) co_return fail(std::move(provider).error());
  const shell::App app = call.app();

  auto was_active = std::make_shared<bool>(false);
  auto stage = [provider = *provider, was_active](CredentialStore& staged, const EnvProvider& env_provider) -> Status {
    // Resolved before the slot is deleted, so this is the active provider as it was before the
    // removal.
    auto active = secrets::resolve_active_provider(secrets::read_through(staged), env_provider);
    if (!active) return fail(std::move(active).error());
    if (auto deleted = secrets::delete_provider_slot(staged, provider); !deleted) return deleted;
    // The provider stays the active one, now without a key.
    if (*active != provider) return Ok{};
    *was_active = true;
    return staged.remove(llm_key(secrets::kApiKeyName));
  };
  auto transaction = run_provider_transaction(std::move(stage));
  if (auto committed = co_await std::move(transaction); !committed) co_return fail(committed.error());

  secrets::record_audit_event("llm_provider_removed", "");
  if (*was_active) {
    // The drop list names only the API key, under "llm".
    nlohmann::json drop = {{"llm", nlohmann::json::array({secrets::kApiKeyName})}};
    auto rehydration = rehydrate_core(app, std::move(drop));
    if (auto pushed = co_await std::move(rehydration); !pushed) co_return fail(pushed.error());
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> llm_provider_activate(CommandCall call) {
  auto provider = call.arg<std::string>("provider");
  if (!provider) co_return fail(std::move(provider).error());
  auto model = call.arg<std::string>("model");
  if (!model) co_return fail(std::move(model).error());
  auto base_url = call.optional_arg<std::string>("baseUrl");
  if (!base_url) co_return fail(std::move(base_url).error());
  const shell::App app = call.app();
  // Approval is checked before any vault work, so a codex activation without approval changes
  // nothing.
  if (*provider == secrets::kCodexProvider) {
    auto asked = codex_approval_status(app);
    auto approval = co_await std::move(asked);
    if (!approval) co_return fail(std::move(approval).error());
    if (auto refused = require_codex_approval(approval->status)) co_return fail(std::move(*refused));
  }

  auto dropped = std::make_shared<std::vector<std::string>>();
  auto stage = [request = Activation{*provider, *model, *base_url}, dropped](
                   CredentialStore& staged, const EnvProvider& env_provider) -> Status {
    auto names = stage_activation(staged, env_provider, request);
    if (!names) return fail(std::move(names).error());
    *dropped = std::move(*names);
    return Ok{};
  };
  auto transaction = run_provider_transaction(std::move(stage));
  if (auto committed = co_await std::move(transaction); !committed) co_return fail(committed.error());

  secrets::record_audit_event("llm_provider_activated", "");
  // Because a cleared base URL always adds its name, the drop list is empty only when a base URL
  // was given and the switch dropped nothing; then the plain rehydration is used.
  auto rehydration = dropped->empty() ? rehydrate_core(app)
                                      : rehydrate_core(app, nlohmann::json{{"llm", *dropped}});
  if (auto pushed = co_await std::move(rehydration); !pushed) co_return fail(pushed.error());
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> llm_provider_keys(CommandCall call) {
  // Shared with the staging lambda, which fills it inside the transaction; it is read only after a
  // successful commit.
  auto entries = std::make_shared<std::vector<ProviderKeyEntry>>();
  auto stage = [entries](CredentialStore& staged, const EnvProvider& env_provider) {
    return list_provider_keys(staged, env_provider, *entries);
  };
  // A transaction, since adoption may write.
  auto transaction = run_provider_transaction(std::move(stage));
  if (auto committed = co_await std::move(transaction); !committed) co_return fail(committed.error());
  co_return answered_with_text(call, write_provider_keys(*entries));
}

asio::awaitable<Answer> codex_auth_status(CommandCall call) {
  const shell::App app = call.app();
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;

  // Taken before the status request and compared after it and the access wait, so a sign-in or
  // sign-out in between answers kAccountChanged instead of a stale status.
  const std::uint64_t generation = session->account_generation.load();
  auto asked = codex_approval_status(app);
  auto status = co_await std::move(asked);
  if (!status) co_return fail(std::move(status).error());
  // A value here means access was refused, and that text becomes the answer.
  auto access_after = auth::await_core_access(app_services(app).account, app);
  if (auto refused = co_await std::move(access_after)) co_return fail(std::move(*refused));
  if (session->account_generation.load() != generation) co_return fail(std::string(kAccountChanged));
  co_return answered_with_text(call, write_codex_approval_status(*status));
}

}  // namespace tarn::app
