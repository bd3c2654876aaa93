/*
 * Hands stored plugin keys back to the research core. It lists the core's plugin catalogue and
 * picks the entries that take a key of ours and are neither removed nor disabled. Each chosen
 * plugin's key is read from the vault and sent by an install or a credentials call, one plugin
 * after another on the same link; a failure for one plugin does not stop the rest. At the end
 * every failure is logged, and one event carries all failure texts.
 */
#include "plugins/rearm.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "plugins/plugin_keys.hpp"
#include "plugins/relay.hpp"
#include "util/log.hpp"

namespace tarn::plugins {
namespace {

// Strict tests: a missing or non-boolean member is neither true nor false, so "enabled": "no" does
// not count as disabled.
bool is_true(const nlohmann::json& entry, const char* member) {
  const auto it = entry.find(member);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

bool is_false(const nlohmann::json& entry, const char* member) {
  const auto it = entry.find(member);
  return it != entry.end() && it->is_boolean() && !it->get<bool>();
}

// Plugins that sign in by themselves ("none") or through a broker connection
// hold no key of ours; an entry that does not say is left alone too.
bool takes_stored_key(const nlohmann::json& entry) {
  // An entry whose auth is absent, has no type, or whose type is not a string is skipped.
  static const nlohmann::json::json_pointer kAuthType("/auth/type");
  if (!entry.contains(kAuthType)) return false;
  const nlohmann::json& type = entry.at(kAuthType);
  return type.is_string() && type != "none" && type != "broker";
}

std::optional<RearmTarget> target_of(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("id");
  // Ids from the core must pass the plugin id rules before any vault key is built from them.
  if (id == entry.end() || !id->is_string() || !is_valid_plugin_id(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const bool installed = is_true(entry, "installed");
  // Only an installed entry is skipped for being disabled; an uninstalled one with "enabled":
  // false still qualifies and is installed with enabled true.
  if (is_true(entry, "removed") || (installed && is_false(entry, "enabled"))) return std::nullopt;
  if (!takes_stored_key(entry)) return std::nullopt;
  const auto name = entry.find("name");
  // The label falls back to the id when the name is absent or not a string; it appears only in
  // failure texts.
  std::string label = name != entry.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>();
  return RearmTarget{id->get<std::string>(), std::move(label), installed};
}

// Hands one plugin its key; a failure text, or none when done or skipped.
asio::awaitable<std::optional<std::string>> rearm_one(core::CoreLink& link, const core::CoreEndpoint& endpoint,
                                                      const RearmTarget& target) {
  auto key = read_plugin_key(target.id);
  // The vault's own error text is dropped; the failure names only the id.
  if (!key) co_return key_read_failure(target.id);
  // No key, a paused plugin and an empty key alike: nothing to hand over.
  if (!key->has_value() || (*key)->empty()) co_return std::nullopt;

  // An installed target sends {"credential","id","probe":true} to the credentials operation; any
  // other target sends {"credential","id","enabled":true} to the install operation.
  nlohmann::json body = {{"credential", **key}, {"id", target.id}};
  std::string_view operation = kPluginsInstall;
  if (target.installed) {
    body["probe"] = true;
    operation = kPluginsCredentials;
  } else {
    body["enabled"] = true;
  }
  auto call = call_plugin_operation(link, endpoint, operation, std::move(body));
  auto sent = co_await std::move(call);
  if (!sent) co_return reconnect_failure(target.label, sent.error());
  co_return std::nullopt;
}

asio::awaitable<std::vector<std::string>> collect_failures(core::CoreLink& link, core::CoreEndpoint endpoint) {
  auto listing = call_plugin_operation(link, endpoint, kPluginsList, std::nullopt);
  auto catalogue = co_await std::move(listing);
  // A failed listing ends the run with that one failure, and no plugin is attempted.
  if (!catalogue) co_return std::vector<std::string>{catalogue_failure(catalogue.error())};

  std::vector<std::string> failures;
  // Awaited one at a time, so the failures keep the catalogue's order.
  for (const RearmTarget& target : rearm_targets(*catalogue)) {
    auto one = rearm_one(link, endpoint, target);
    if (auto failed = co_await std::move(one)) failures.push_back(std::move(*failed));
  }
  co_return failures;
}

}  // namespace

std::vector<RearmTarget> rearm_targets(const nlohmann::json& catalogue) {
  std::vector<RearmTarget> targets;
  if (!catalogue.is_object()) return targets;
  const auto plugins = catalogue.find("plugins");
  if (plugins == catalogue.end() || !plugins->is_array()) return targets;
  for (const nlohmann::json& entry : *plugins) {
    if (auto target = target_of(entry)) targets.push_back(std::move(*target));
  }
  return targets;
}

std::string catalogue_failure(std::string_view why) {
  return "Could not read the plugin catalogue. " + std::string(why);
}

std::string key_read_failure(std::string_view id) { return "Could not read the stored key for " + std::string(id) + "."; }

std::string reconnect_failure(std::string_view label, std::string_view why) {
  return "Could not reconnect " + std::string(label) + ". " + std::string(why);
}

asio::awaitable<void> rearm_plugins(shell::App app, std::shared_ptr<core::CoreLink> link, core::CoreEndpoint endpoint) {
  // The by-value shared_ptr parameter lives in the coroutine frame, keeping the link alive for the
  // whole run.
  auto run = collect_failures(*link, std::move(endpoint));
  const std::vector<std::string> failures = co_await std::move(run);

  for (const std::string& failure : failures) log::warn(kRearmLogTarget, "plugin rearm: " + failure);
  try {
    // The payload is {"failures": [...]}, an empty array when every plugin succeeded; an exception
    // from emit is swallowed after the warnings are already logged.
    app.emit(kRearmEvent, nlohmann::json{{"failures", failures}});
  } catch (const std::exception&) {
    // The run is over either way; a page that missed the notice reads the
    // catalogue again on its own.
  }
}

}  // namespace tarn::plugins
