/*
 * Carries the plugin commands to the research core. Each body decodes its arguments first. All but
 * plugin_preview then open a PluginSession through open_session or open_plugin_session, and send
 * one or more plugin operations through PluginSession::call. The session owns the
 * account-operation guard, so the lock stays held until the body returns its answer. Vault steps
 * are placed around the core calls: key storing and pausing run before the call and stay if the
 * core refuses; resuming, re-probing and key deletion run only after the core succeeded.
 */
#include "app/plugin_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "async/mutex.hpp"
#include "plugins/plugin_keys.hpp"
#include "plugins/relay.hpp"

namespace tarn::app {
namespace {

using nlohmann::json;

// ---- the shared steps ----

// What a command holds once the lock is taken and the core is reachable.
struct PluginSession {
  // Destroying the session releases the lock, so every call made through one session, including
  // plugin_update's second call, runs under a single hold.
  async::AsyncMutex::Guard account_operation;
  // call dereferences this without a check, so a session is only built after require_core_endpoint
  // succeeded on the same link.
  std::shared_ptr<core::CoreLink> link;
  core::CoreEndpoint endpoint;

  // Every call reuses the endpoint captured when the session opened; a body of nullopt sends the
  // operation without one.
  asio::awaitable<Answer> call(std::string_view operation, std::optional<json> body) {
    auto sent = plugins::call_plugin_operation(*link, endpoint, operation, std::move(body));
    co_return co_await std::move(sent);
  }
};

// The account-operation lock, then the core link's gate and endpoint. The
// lock is held by the returned session until the command has its answer.
asio::awaitable<Result<PluginSession>> open_session(shell::App app) {
  std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // The lock comes before the endpoint, so waiting for the core to become reachable also happens
  // under the lock and blocks other account operations.
  auto locking = session->account_operation.lock();
  async::AsyncMutex::Guard guard = co_await std::move(locking);

  std::shared_ptr<core::CoreLink> link = app_services(app).core;
  auto requiring = link->require_core_endpoint(app);
  auto endpoint = co_await std::move(requiring);
  // Returning here destroys the guard and releases the lock; the endpoint's error text becomes the
  // answer unchanged.
  if (!endpoint) co_return fail(std::move(endpoint).error());
  co_return PluginSession{std::move(guard), std::move(link), std::move(endpoint).value()};
}

// The shared steps and then the plugin id's check, for a command that names
// its plugin.
asio::awaitable<Result<PluginSession>> open_plugin_session(shell::App app, std::string id) {
  auto opening = open_session(std::move(app));
  auto session = co_await std::move(opening);
  if (!session) co_return session;
  // The id is checked only after the lock and the endpoint, so even an invalid id waits for both;
  // on failure the session and its lock are dropped as this coroutine returns.
  if (auto checked = plugins::check_plugin_id(id); !checked) co_return fail(std::move(checked).error());
  co_return session;
}

// A key that was passed and is not empty; an empty key counts as none.
std::optional<std::string> given_key(std::optional<std::string> key) {
  // Example: an absent key stays absent, "" becomes absent and "abc" is kept, so an empty key
  // neither stores nor sends a credential.
  if (key && key->empty()) return std::nullopt;
  return key;
}

// The text at "/manifest/id" of a preview answer.
std::optional<std::string> preview_id(const json& preview) {
  // Every level checks its type, so a malformed preview yields nullopt instead of a JSON
  // exception, and plugin_install answers kInvalidPluginPreview.
  if (!preview.is_object()) return std::nullopt;
  const auto manifest = preview.find("manifest");
  if (manifest == preview.end() || !manifest->is_object()) return std::nullopt;
  const auto id = manifest->find("id");
  if (id == manifest->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// A missing member is sent as JSON null rather than left out, so the install body always carries
// both fields; callers pass an object, as preview_id has already confirmed.
json member_or_null(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

// The same body plugin_connect sends for an installed plugin that is given a key; plugin_update
// uses it to hand the stored key over again after a resume.
json credentials_probe(const std::string& id, const std::string& key) {
  return json{{"credential", key}, {"id", id}, {"probe", true}};
}

}  // namespace

// No session here: no lock, no plugin id check, and the body goes to the core exactly as passed.
asio::awaitable<Answer> plugin_preview(CommandCall call) {
  auto body = call.arg<json>("body");
  if (!body) co_return fail(std::move(body).error());

  std::shared_ptr<core::CoreLink> link = app_services(call.app()).core;
  auto requiring = link->require_core_endpoint(call.app());
  auto endpoint = co_await std::move(requiring);
  if (!endpoint) co_return fail(std::move(endpoint).error());
  auto sent = plugins::call_plugin_operation(*link, std::move(endpoint).value(), plugins::kPluginsPreview,
                                             std::move(body).value());
  co_return co_await std::move(sent);
}

asio::awaitable<Answer> plugin_install(CommandCall call) {
  auto preview = call.arg<json>("preview");
  if (!preview) co_return fail(std::move(preview).error());
  auto key = call.optional_arg<std::string>("key");
  // Both arguments are decoded before the lock is taken, so a bad argument answers at once and
  // never waits for the lock.
  if (!key) co_return fail(std::move(key).error());

  auto opening = open_session(call.app());
  auto session = co_await std::move(opening);
  if (!session) co_return fail(std::move(session).error());
  // The id comes from the preview itself, not from an argument, and gets the same check
  // open_plugin_session applies.
  const std::optional<std::string> id = preview_id(*preview);
  if (!id) co_return fail(std::string(kInvalidPluginPreview));
  if (auto checked = plugins::check_plugin_id(*id); !checked) co_return fail(std::move(checked).error());

  json body = {{"confirmation", member_or_null(*preview, "confirmation")},
               {"manifest", member_or_null(*preview, "manifest")}};
  // Only a non-empty key is stored in the vault and added to the body; without one the install is
  // sent with no credential.
  if (const auto credential = given_key(std::move(key).value())) {
    // Stored before the core hears of it, and kept when the install fails:
    // the next re-arm hands it over again.
    if (auto stored = plugins::store_plugin_key(*id, *credential); !stored) co_return fail(std::move(stored).error());
    body["credential"] = *credential;
  }
  auto sending = session->call(plugins::kPluginsInstall, std::move(body));
  co_return co_await std::move(sending);
}

asio::awaitable<Answer> plugin_connect(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return fail(std::move(id).error());
  auto installed = call.arg<bool>("installed");
  if (!installed.ok()) co_return fail(std::move(installed).error());
  auto key = call.optional_arg<std::string>("key");
  if (!key) co_return fail(std::move(key).error());

  auto opening = open_plugin_session(call.app(), *id);
  auto session = co_await std::move(opening);
  if (!session) co_return fail(std::move(session).error());

  json body = {{"id", *id}};
  const std::optional<std::string> credential = given_key(std::move(key).value());
  if (credential) {
    if (auto stored = plugins::store_plugin_key(*id, *credential); !stored) co_return fail(std::move(stored).error());
    body["credential"] = *credential;
  }
  // Example: installed false sends plugins.install, with the credential if a key was given;
  // installed true with a key sends plugins.credentials with probe true; installed true without a
  // key sends plugins.probe with just the id.
  std::string_view operation = plugins::kPluginsInstall;
  if (installed.value() && credential) {
    operation = plugins::kPluginsCredentials;
    body["probe"] = true;
  } else if (installed.value()) {
    operation = plugins::kPluginsProbe;
  }
  auto sending = session->call(operation, std::move(body));
  co_return co_await std::move(sending);
}

asio::awaitable<Answer> plugin_update(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return fail(std::move(id).error());
  auto fields = call.arg<json>("fields");
  if (!fields) co_return fail(std::move(fields).error());

  auto opening = open_plugin_session(call.app(), *id);
  auto session = co_await std::move(opening);
  if (!session) co_return fail(std::move(session).error());
  // The type of fields is checked only after the session is open, so a non-object still waits for
  // the lock.
  if (!fields->is_object()) co_return fail(std::string(kPluginChangesNotObject));

  // A credential never travels in an update; the id is always the checked one.
  json body = std::move(fields).value();
  // The erase runs before the id is written, so a caller's own "id" member is always replaced by
  // the checked one.
  body.erase("credential");
  body["id"] = *id;
  std::optional<bool> enabled;
  // enabled is set only for a JSON boolean; a string such as "false" leaves it unset, so the
  // plugin is neither paused nor resumed.
  if (const auto it = body.find("enabled"); it != body.end() && it->is_boolean()) enabled = it->get<bool>();

  // Paused in the vault before the core hears of it; the pause stays if the
  // core refuses.
  if (enabled == false) {
    if (auto paused = plugins::set_plugin_enabled(*id, false); !paused) co_return fail(std::move(paused).error());
  }
  auto updated_call = session->call(plugins::kPluginsUpdate, std::move(body));
  auto updated = co_await std::move(updated_call);
  // A refused update returns here without resuming, so a pause made above stays in the vault.
  if (!updated) co_return updated;

  if (enabled == true) {
    if (auto resumed = plugins::set_plugin_enabled(*id, true); !resumed) co_return fail(std::move(resumed).error());
    // Runs after the resume, so the key is read for a plugin the vault already marks as enabled.
    auto stored = plugins::read_plugin_key(*id);
    if (!stored) co_return fail(std::move(stored).error());
    // With no stored key nothing is probed, and the answer is the update's.
    if (stored->has_value()) {
      auto probed_call = session->call(plugins::kPluginsCredentials, credentials_probe(*id, **stored));
      auto probed = co_await std::move(probed_call);
      // A failed probe answers with the probe's result, not the update's, even though the update
      // itself went through.
      if (!probed) co_return probed;
    }
  }
  co_return updated;
}

asio::awaitable<Answer> plugin_recheck(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return fail(std::move(id).error());

  auto opening = open_plugin_session(call.app(), *id);
  auto session = co_await std::move(opening);
  if (!session) co_return fail(std::move(session).error());
  // force is always true here; the id is the one open_plugin_session checked.
  auto sending = session->call(plugins::kPluginsProbe, json{{"force", true}, {"id", *id}});
  co_return co_await std::move(sending);
}

asio::awaitable<Answer> plugin_remove(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return fail(std::move(id).error());
  auto needs_key = call.arg<bool>("needsKey");
  // needsKey must decode as a boolean before the lock is taken.
  if (!needs_key.ok()) co_return fail(std::move(needs_key).error());

  auto opening = open_plugin_session(call.app(), *id);
  auto session = co_await std::move(opening);
  if (!session) co_return fail(std::move(session).error());

  auto removed_call = session->call(plugins::kPluginsRemove, json{{"id", *id}});
  auto removed = co_await std::move(removed_call);
  if (!removed) co_return removed;
  // Only after the core let go of the plugin; a refused remove keeps its key.
  if (needs_key.value()) {
    // A vault failure here answers with the vault's text even though the core has already removed
    // the plugin.
    if (auto deleted = plugins::delete_plugin_key(*id); !deleted) co_return fail(std::move(deleted).error());
  }
  co_return removed;
}

}  // namespace tarn::app
