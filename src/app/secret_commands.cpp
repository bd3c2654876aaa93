/*
 * Command handlers that read and change stored credentials by scope. Each changing command parses
 * the scope, checks its arguments, writes or marks the vault entry and records an audit event.
 * When a live core may hold a removed name, it is told to drop that name first. Every successful
 * change ends with a rehydration of the core, so the core is not left holding the old set. Of
 * these handlers, only secret_set_many takes the account-operation lock and asks the access gate
 * itself, and it holds the lock through its save and rehydration.
 */
#include "app/secret_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/provider_commands.hpp"
#include "app/rehydration.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "async/mutex.hpp"
#include "auth/gate.hpp"
#include "core/state.hpp"
#include "paths/paths.hpp"
#include "secrets/audit.hpp"
#include "secrets/gateway.hpp"
#include "secrets/inventory.hpp"
#include "secrets/provider_slots.hpp"
#include "secrets/secret_policy.hpp"

namespace tarn::app {
namespace {

using secrets::CredentialScope;
using secrets::SecretValues;

// ---- arguments ----

// "values": a JSON object whose members are all texts.
Result<SecretValues> decode_secret_values(const CommandCall& call) {
  // Both type errors read "invalid type: ", then the kind of the offending value (the whole
  // argument or one member), then this suffix.
  constexpr std::string_view kExpected = ", expected a map of strings";
  auto values = call.arg<nlohmann::json>("values");
  if (!values) return fail(std::move(values).error());
  if (!values->is_object()) {
    return fail(invalid_args("values", call.command(), "invalid type: " + std::string(json_kind(*values)) + std::string(kExpected)));
  }
  SecretValues decoded;
  // The first member that is not text fails the whole decode, so no partial map is returned. A
  // JSON object cannot repeat a key, so emplace never meets a duplicate.
  for (const auto& [name, value] : values->items()) {
    if (!value.is_string()) {
      return fail(invalid_args("values", call.command(),
                               "invalid type: " + std::string(json_kind(value)) + std::string(kExpected)));
    }
    decoded.emplace(name, value.get<std::string>());
  }
  return decoded;
}

// ---- entering a changing command ----

// A changing command past its entry: the account-operation lock held, the
// gate passed and the scope read.
struct ChangingCommand {
  // The guard holds the account-operation lock for as long as this value lives. In secret_set_many
  // that is until the coroutine ends, which covers both the save and the rehydration.
  async::AsyncMutex::Guard held;
  CredentialScope scope;
};

// secret_set_many's entry: its values are judged before the lock, which the
// dispatcher's check of the declared arguments cannot do, so it takes the
// lock and asks the gate here. The gate is asked only once the lock is held,
// so that it judges the state in which the change will run.
asio::awaitable<Result<ChangingCommand>> enter_changing_command(shell::App app, std::string scope_text) {
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // Any early return below destroys `held` and so releases the lock. A refusal from the gate, or a
  // bad scope, therefore never keeps the lock.
  auto held = co_await session->account_operation.lock();
  auto access = auth::await_core_access(app_services(app).account, app);
  // The gate answers an optional refusal: a value means access is refused, and an empty one lets
  // the command go on.
  if (auto refused = co_await std::move(access)) co_return fail(std::move(*refused));
  // The scope is parsed only after the lock and the gate, so a bad scope text is reported only to
  // a caller that passed the gate.
  auto scope = secrets::parse_credential_scope(scope_text);
  if (!scope) co_return fail(std::move(scope).error());
  co_return ChangingCommand{std::move(held), *scope};
}

// ---- the save ----

// The llm save's target provider: the one it sends, else the active one.
Result<std::optional<std::string>> target_provider(const SecretValues& values) {
  // A provider sent among the values wins. Otherwise the active provider is resolved from the
  // vault and from the data folder's environment setting.
  if (const auto sent = values.find(secrets::kProviderName); sent != values.end()) return std::optional(sent->second);
  return secrets::resolve_active_provider(secrets::locked_vault_get,
                                          secrets::read_env_llm_provider(paths::resolve_data_dir()));
}

// Checks, writes in one transaction on the blocking pool and audits; answers
// the drop list the rehydration must carry, none when nothing was dropped.
asio::awaitable<Result<std::optional<nlohmann::json>>> save_secret_values(shell::App app, CredentialScope scope,
                                                                           SecretValues values) {
  // Runs first, for every scope, before any provider lookup or approval request.
  if (auto checked = secrets::check_save_values(scope, values); !checked) co_return fail(checked.error());
  // Only llm saves whose target provider is kCodexProvider wait for the approval status. Any other
  // scope or provider goes straight on to the write.
  if (scope == CredentialScope::llm) {
    auto target = target_provider(values);
    if (!target) co_return fail(std::move(target).error());
    // While codex is (or becomes) the provider, llm settings follow its
    // approved sign-in.
    if (*target == secrets::kCodexProvider) {
      auto asked = codex_approval_status(app);
      auto approval = co_await std::move(asked);
      if (!approval) co_return fail(std::move(approval).error());
      if (auto refused = require_codex_approval(approval->status)) co_return fail(std::move(*refused));
    }
  }

  // The lambda owns scope and the moved values, so the blocking pool never reaches back into this
  // coroutine's frame. The environment's provider is read at write time, on the pool.
  auto work = [scope, values = std::move(values)] {
    const auto env_provider = secrets::read_env_llm_provider(paths::resolve_data_dir());
    return secrets::write_secret_values(scope, values, env_provider);
  };
  // There are two layers of failure: the outer one comes from run_blocking itself, and the inner
  // one is the write's own Result.
  auto done = co_await async::run_blocking(std::move(work));
  if (!done) co_return fail(std::move(done).error());
  if (!done->ok()) co_return fail(std::move(*done).error());
  // Audited only after a successful write, with the scope's text as the detail.
  secrets::record_audit_event("config_saved", secrets::scope_text(scope));

  // The write answers the names it dropped. For example, scope text S with dropped ["a","b"] gives
  // the drop list {"S": ["a","b"]}.
  const std::vector<std::string>& dropped = done->value();
  if (dropped.empty()) co_return std::optional<nlohmann::json>();
  co_return std::optional<nlohmann::json>(nlohmann::json{{std::string(secrets::scope_text(scope)), dropped}});
}

// Both saves from the pair check on, inside the caller's account lock.
asio::awaitable<Answer> save_and_rehydrate(shell::App app, CredentialScope scope, SecretValues values) {
  // The pair check runs before the save, so values that fail it write nothing and trigger no
  // rehydration.
  if (auto paired = secrets::check_gateway_secret_pairs(scope, values); !paired) co_return fail(paired.error());
  auto save = save_secret_values(app, scope, std::move(values));
  auto saved = co_await std::move(save);
  if (!saved) co_return fail(std::move(saved).error());

  // A drop list makes the core forget those names as it rehydrates; with nothing dropped, the
  // plain rehydration runs.
  auto rehydration = saved->has_value() ? rehydrate_core(app, std::move(**saved)) : rehydrate_core(app);
  if (auto pushed = co_await std::move(rehydration); !pushed) co_return fail(pushed.error());
  co_return nlohmann::json(nullptr);
}

// ---- telling the core ----

// The live core, when one runs.
std::optional<core::CoreEndpoint> live_core(const shell::App& app) {
  // Empty when the supervisor records no core endpoint. In that case the callers skip the drop
  // push and go straight to rehydration.
  return core::read_core_endpoint(*app_state(app).supervisor);
}

// Tells a running core to forget `name` at once, before the rehydration.
asio::awaitable<Status> push_drop(shell::App app, core::CoreEndpoint endpoint, CredentialScope scope,
                                  std::string name) {
  const std::shared_ptr<core::CoreLink> link = app_services(app).core;
  // The drop document names just this one credential of this scope. The push's Status is the
  // result.
  auto push = link->push_core_config(std::move(endpoint), secrets::drop_document(scope, name));
  co_return co_await std::move(push);
}

}  // namespace

// A read only: it takes no lock, asks no gate and triggers no rehydration, and it runs the vault
// read directly rather than on the blocking pool.
asio::awaitable<Answer> secret_status(CommandCall call) {
  auto scope_text = call.arg<std::string>("scope");
  if (!scope_text) co_return fail(std::move(scope_text).error());
  auto names = call.arg<std::vector<std::string>>("names");
  if (!names) co_return fail(std::move(names).error());
  auto scope = secrets::parse_credential_scope(*scope_text);
  if (!scope) co_return fail(std::move(scope).error());
  auto status = secrets::read_secret_status(*scope, *names);
  if (!status) co_return fail(secrets::format_vault_error(status.error()));
  // The status is written as JSON text and parsed back into the answer value.
  co_return nlohmann::json::parse(secrets::secret_status_json(*status));
}

asio::awaitable<Answer> secret_set(CommandCall call) {
  auto scope_text = call.arg<std::string>("scope");
  if (!scope_text) co_return fail(std::move(scope_text).error());
  auto name = call.arg<std::string>("name");
  if (!name) co_return fail(std::move(name).error());
  auto value = call.arg<std::string>("value");
  if (!value) co_return fail(std::move(value).error());
  const shell::App app = call.app();

  auto parsed = secrets::parse_credential_scope(*scope_text);
  if (!parsed) co_return fail(std::move(parsed).error());
  const CredentialScope scope = *parsed;
  // An empty name or an empty value is refused before any write; a single-entry map then goes
  // through the shared save.
  if (name->empty() || value->empty()) co_return fail(std::string(secrets::kEmptySecretNameOrValue));

  SecretValues values;
  values.emplace(std::move(*name), std::move(*value));
  auto save = save_and_rehydrate(app, scope, std::move(values));
  co_return co_await std::move(save);
}

// The values are decoded before the lock is awaited, so a malformed "values" fails without waiting
// on other account operations.
asio::awaitable<Answer> secret_set_many(CommandCall call) {
  auto scope_text = call.arg<std::string>("scope");
  if (!scope_text) co_return fail(std::move(scope_text).error());
  auto values = decode_secret_values(call);
  if (!values) co_return fail(std::move(values).error());
  const shell::App app = call.app();

  auto entering = enter_changing_command(app, std::move(*scope_text));
  auto entered = co_await std::move(entering);
  if (!entered) co_return fail(std::move(entered).error());
  const CredentialScope scope = entered->scope;

  auto save = save_and_rehydrate(app, scope, std::move(*values));
  co_return co_await std::move(save);
}

asio::awaitable<Answer> secret_delete(CommandCall call) {
  auto scope_text = call.arg<std::string>("scope");
  if (!scope_text) co_return fail(std::move(scope_text).error());
  auto name = call.arg<std::string>("name");
  if (!name) co_return fail(std::move(name).error());
  const shell::App app = call.app();

  auto parsed = secrets::parse_credential_scope(*scope_text);
  if (!parsed) co_return fail(std::move(parsed).error());
  const CredentialScope scope = *parsed;
  // The check answers whether the core may see this name, which decides below whether a live core
  // is told to drop it.
  auto core_visible = secrets::check_secret_name(scope, *name);
  if (!core_visible.ok()) co_return fail(std::move(core_visible).error());
  // Portfolio names go through an extra removal check before anything is deleted.
  if (scope == CredentialScope::portfolio) {
    if (auto guarded = secrets::check_zerodha_secret_removal(*name); !guarded) co_return fail(guarded.error());
  }

  const auto env_provider = secrets::read_env_llm_provider(paths::resolve_data_dir());
  auto stored = secrets::delete_secret_entry(scope, *name, env_provider);
  if (!stored.ok()) co_return fail(std::move(stored).error());

  // Drops are pushed only for names the core may see, and only while a core runs.
  if (auto endpoint = live_core(app); core_visible.value() && endpoint) {
    auto drop = push_drop(app, std::move(*endpoint), scope, *name);
    if (auto dropped = co_await std::move(drop); !dropped) {
      // At this point the vault entry is already deleted; the failed drop is audited under the
      // entry's vault key, and the answer carries kDeletedButCoreRefused ahead of the core's
      // error.
      secrets::record_audit_event("drop_failed", secrets::vault_key(scope, *name));
      co_return fail(std::string(kDeletedButCoreRefused) + dropped.error());
    }
  }
  auto rehydration = rehydrate_core(app);
  if (auto pushed = co_await std::move(rehydration); !pushed) co_return fail(pushed.error());
  // The answer is the delete's own result, which is sent only after the rehydration succeeded.
  co_return nlohmann::json(stored.value());
}

asio::awaitable<Answer> secret_set_enabled(CommandCall call) {
  auto scope_text = call.arg<std::string>("scope");
  if (!scope_text) co_return fail(std::move(scope_text).error());
  auto name = call.arg<std::string>("name");
  if (!name) co_return fail(std::move(name).error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled.ok()) co_return fail(std::move(enabled).error());
  const shell::App app = call.app();

  auto parsed = secrets::parse_credential_scope(*scope_text);
  if (!parsed) co_return fail(std::move(parsed).error());
  const CredentialScope scope = *parsed;
  if (auto known = secrets::check_known_name(scope, *name); !known) co_return fail(known.error());

  // The argument says enabled, but the store keeps the opposite, paused; the audit event is
  // key_paused or key_resumed to match.
  const bool paused = !enabled.value();
  if (auto marked = secrets::set_secret_paused(scope, *name, paused); !marked) co_return fail(marked.error());
  secrets::record_audit_event(paused ? "key_paused" : "key_resumed", secrets::vault_key(scope, *name));

  // A pause drops the name whether or not the core may see it; dropping a
  // name the core never had changes nothing there.
  if (auto endpoint = live_core(app); paused && endpoint) {
    // If the drop fails, the pause mark stays written, and the answer carries kPausedButCoreKept
    // ahead of the core's error. A resume sends no drop and only runs the rehydration.
    auto drop = push_drop(app, std::move(*endpoint), scope, *name);
    if (auto dropped = co_await std::move(drop); !dropped) co_return fail(std::string(kPausedButCoreKept) + dropped.error());
  }
  auto rehydration = rehydrate_core(app);
  if (auto pushed = co_await std::move(rehydration); !pushed) co_return fail(pushed.error());
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Answer> gateway_values(CommandCall) {
  // The gateway values are read on the blocking pool, and the same two failure layers are
  // unwrapped as in the save.
  auto read = [] { return secrets::read_gateway_values(); };
  auto done = co_await async::run_blocking(std::move(read));
  if (!done) co_return fail(std::move(done).error());
  if (!done->ok()) co_return fail(std::move(*done).error());
  nlohmann::json settings = nlohmann::json::object();
  // Each pair becomes one member of the answer object; a later pair with the same name replaces
  // the earlier one.
  for (const auto& [name, value] : done->value()) settings[name] = value;
  co_return settings;
}

}  // namespace tarn::app
