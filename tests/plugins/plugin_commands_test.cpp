// The plugin relay and the six plugin commands against the fake core link:
// what each sends (operation and body, always as the host), what it answers,
// and what the vault and the audit trail hold afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/plugin_commands.hpp"
#include "command_fixture.hpp"
#include "core/runtime_trust.hpp"
#include "logs/known_secrets.hpp"
#include "plugins/relay.hpp"
#include "secrets/transaction.hpp"
#include "support/command_call.hpp"
#include "support/handed_secrets.hpp"

namespace tarn::plugins {
namespace {

using namespace std::chrono_literals;
using secrets::MemoryBackend;
using secrets::Op;
using secrets::StoreError;

// ---- the relay ----

using Relay = PluginApp;

// Wraps the relay in a coroutine whose result is an optional, so `co_spawn` with `use_future` can
// carry it. The link is taken by reference, so the caller must keep it alive until the future
// resolves; the tests pass the fixture's fake core, which outlives each row.
asio::awaitable<std::optional<Result<json>>> relay(core::CoreLink& link, core::CoreEndpoint endpoint,
                                                   std::string operation, std::optional<json> body) {
  // The call's awaitable is built first and awaited after, so the test sees exactly the answer
  // `call_plugin_operation` maps from the fake's reply.
  auto sent = call_plugin_operation(link, std::move(endpoint), operation, std::move(body));
  co_return co_await std::move(sent);
}

// Pins how a reply becomes an answer. A failed call gives only its detail. A status outside the
// 2xx range (199 and 300 both refuse), or a 2xx with `ok` as the boolean false, answers `detail`
// if it is text, else `error`, else "The core refused this (HTTP n)". Any other 2xx answers its
// parsed body, even an array or null. A body that is no JSON answers `kUnreadableCoreAnswer`.
TEST_F(Relay, OutcomeTable) {
  // One reply case: a label for failure messages, the fake's scripted answer, and the expected
  // `shown()` text.
  struct Row {
    const char* name;
    OperationAnswer answer;
    std::string shown;
  };
  // Expected JSON text is as `dump()` prints it, and nlohmann's default object sorts its keys, so
  // `{"ok":true,"id":"a"}` comes back as `{"id":"a","ok":true}`. A body that parses to an array is
  // not searched for `detail`, so a 500 with `["detail"]` gets the generic refusal.
  const Row rows[] = {
      {"a failed call gives its detail only", call_error("The core is not running yet."),
       "error: The core is not running yet."},
      {"500 with a detail", reply(500, R"({"detail":"Manifest rejected.","error":"bad"})"),
       "error: Manifest rejected."},
      {"500 with an error", reply(500, R"({"error":"bad manifest"})"), "error: bad manifest"},
      {"500 with a detail that is no text", reply(500, R"({"detail":{"why":1},"error":"e"})"), "error: e"},
      {"500 with neither", reply(500, R"({"ok":true})"), "error: The core refused this (HTTP 500)."},
      {"500 with an array", reply(500, R"(["detail"])"), "error: The core refused this (HTTP 500)."},
      {"199", reply(199, R"({})"), "error: The core refused this (HTTP 199)."},
      {"300", reply(300, R"({})"), "error: The core refused this (HTTP 300)."},
      {"200 with ok false and neither", reply(200, R"({"ok":false})"), "error: The core refused this (HTTP 200)."},
      {"200 with ok false and a detail", reply(200, R"({"ok":false,"detail":"Key rejected."})"),
       "error: Key rejected."},
      {"200 with ok missing", reply(200, R"({"plugins":[]})"), R"({"plugins":[]})"},
      {"200 with ok true", reply(200, R"({"ok":true,"id":"a"})"), R"({"id":"a","ok":true})"},
      {"200 with ok as the text false", reply(200, R"({"ok":"false"})"), R"({"ok":"false"})"},
      {"299 with an array", reply(299, R"([1,2])"), "[1,2]"},
      {"200 with null", reply(200, "null"), "null"},
      {"200 with no JSON", reply(200, "<html>"), "error: " + std::string(kUnreadableCoreAnswer)},
  };
  for (const Row& row : rows) {
    // A fresh fake per row, so `calls()` holds only this row's single call and no earlier script
    // answers it.
    reset_core();
    fakes_.core->script("plugins.probe", row.answer);
    auto task = relay(*fakes_.core, endpoint_, "plugins.probe", json{{"id", "a"}});
    // Runs the relay on the shell runtime and blocks this thread until the answer is ready.
    const auto answer = asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future).get();
    EXPECT_EQ(shown(answer), row.shown) << row.name;
    // Every outcome, refused or not, must still show exactly one call with the body sent
    // unchanged; `calls()` also checks it was made as the host with no query.
    EXPECT_EQ(calls(), std::vector<std::string>{R"(plugins.probe {"id":"a"})"}) << row.name;
  }
}

// With nothing scripted, the fake's answer shows as `{}`. A missing body must reach the core as no
// body, which `call_text` prints as "-", rather than as JSON null.
TEST_F(Relay, NoBodyIsSentAsNone) {
  auto task = relay(*fakes_.core, endpoint_, "plugins.list", std::nullopt);
  const auto answer = asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future).get();
  EXPECT_EQ(shown(answer), "{}");
  EXPECT_EQ(calls(), std::vector<std::string>{"plugins.list -"});
}

// Every key the relay sends is held as one of the host's secrets before the
// core sees it, whichever body carries it, and stays held when the core
// refuses it: a line the core printed with it shows no part of it.
TEST_F(Relay, AKeyItSendsIsHeldEvenWhenTheCoreRefusesIt) {
  // One body per operation that can carry a key, with the key at a different place in each:
  // top-level `credential` or inside `draft` as `api_key`.
  struct Row {
    const char* name;
    std::string operation;
    json body;
    std::string key;
  };
  const Row rows[] = {
      {"an install", std::string(kPluginsInstall),
       json{{"confirmation", nullptr}, {"credential", "Pk2Vl6Qx2Iq1Qc3R"}, {"manifest", {{"id", "weather"}}}},
       "Pk2Vl6Qx2Iq1Qc3R"},
      {"a key probed", std::string(kPluginsCredentials),
       json{{"credential", "Cr5Mf4Xb0Zx7Jp4X"}, {"id", "weather"}, {"probe", true}}, "Cr5Mf4Xb0Zx7Jp4X"},
      {"a draft with a key of its own", std::string(kPluginsPreview),
       json{{"draft", {{"api_key", "Dr1Wl7Un1On5Tz1T"}, {"endpoint", "https://weather.example.org"}}}},
       "Dr1Wl7Un1On5Tz1T"},
  };
  for (const Row& row : rows) {
    // Empties the held-secret set before each row, so `is_held` can only pass because this row's
    // relay held the key.
    logs::testing::forget_held_secrets();
    reset_core();
    // A 401 with a detail: the relay must still hold the key even though the core refuses it.
    fakes_.core->script(row.operation, reply(401, R"({"detail":"Key rejected."})"));
    // The hold stops the fake at this operation, so the held state can be checked at the moment
    // the core has the key, before any answer comes back.
    const std::shared_ptr<test::Hold> at_core = fakes_.core->hold_operation(row.operation);
    auto answering = asio::co_spawn(async::shell_runtime().executor(),
                                    relay(*fakes_.core, endpoint_, row.operation, row.body), asio::use_future);
    // Waits until the relay's call has reached the fake; without it the check below could run
    // before the relay has done anything.
    ASSERT_TRUE(at_core->wait_arrived()) << row.name;
    EXPECT_TRUE(test::is_held(row.key)) << row.name << ": held when the core received it";
    // Lets the fake answer, so the relay can finish and the future can resolve.
    at_core->release();
    EXPECT_EQ(shown(answering.get()), "error: Key rejected.") << row.name;
    ASSERT_EQ(calls().size(), 1u) << row.name;
    // The key must have reached the core as written; holding it must not change what is sent.
    EXPECT_NE(calls()[0].find(row.key), std::string::npos) << row.name << ": the core was handed the key";
    // A line like one the core might print with the key and status is checked through the test
    // helper, which must find no way the line shows the key.
    EXPECT_EQ(test::road_showing("plugin rejected " + row.key + " (401)", row.key), std::nullopt) << row.name;
    // Only the key member is held. Another string in the same draft, the endpoint URL, must not
    // become a secret.
    EXPECT_FALSE(test::is_held("https://weather.example.org")) << row.name << ": a readable member stays readable";
  }
  // Clears the set again so later tests do not start with this test's keys held.
  logs::testing::forget_held_secrets();
}

// ---- the commands ----

struct CommandRow {
  const char* name;
  CommandBodyFn body;
  const char* command;
  json args;
  // The vault's entries when the row starts, set by `reset_vault`; `after` is the full set
  // expected at the end, not a difference.
  Entries before;
  // Answers the fake core gives per operation. An operation with no script answers `{}`, as the
  // rows that expect `{}` show.
  std::vector<std::pair<std::string, OperationAnswer>> scripts;
  // A fault armed in the in-memory backend before the command runs, so the command's own vault
  // write meets it.
  std::optional<MemoryBackend::Fault> fault;
  std::string answer;              // as shown()
  std::vector<std::string> sent;   // as call_text()
  Entries after;
  std::vector<std::string> audit;
};

using PluginCommands = PluginApp;

class CommandTable : public PluginApp {
 protected:
  // Runs every row on a fresh core and vault, then compares the answer, the calls sent, the vault,
  // the audit events and the lock state.
  void check(const std::vector<CommandRow>& rows) {
    for (const CommandRow& row : rows) {
      reset_core();
      reset_vault(row.before);
      for (const auto& [operation, answer] : row.scripts) fakes_.core->script(operation, answer);
      // Armed after `reset_vault`, so setting up `before` cannot trip the fault.
      if (row.fault) backend_->inject(*row.fault);
      const auto answer = run(row.body, row.command, row.args);
      EXPECT_EQ(shown(answer), row.answer) << row.name;
      EXPECT_EQ(calls(), row.sent) << row.name;
      // Faults are cleared before the vault is read, so the inspection below and the next row
      // start without the row's fault.
      backend_->clear_faults();
      EXPECT_EQ(vault(), row.after) << row.name;
      EXPECT_EQ(audit_->events(), row.audit) << row.name;
      // Every row must end with the account-operation lock free, including rows whose answer is an
      // error.
      EXPECT_FALSE(session().account_operation.is_locked()) << row.name << ": the lock is released with the answer";
    }
  }
};

const Entries kNone;
const std::vector<std::string> kNoAudit;
// The audit entry a stored key for plugin `src` leaves; rows that store nothing expect no audit at
// all.
const std::vector<std::string> kSetAudit = {"plugin_key_set src"};
// What a command answers when its vault write fails. The rows expecting it also expect the vault
// unchanged.
const std::string kVaultWriteFailed =
    "error: vault operation failed: " + std::string(secrets::kSaveFailedRestored);
// Makes the write of `src`'s key fail, for rows that store a key before calling the core.
const MemoryBackend::Fault kKeyWriteFails{Op::set, "plugin/src", 1, StoreError::platform_failure("timeout")};
// Makes the removal of `src`'s pause marker fail, for rows that clear the marker after the core
// has already answered.
const MemoryBackend::Fault kMarkerRemoveFails{Op::remove, "plugin/src.disabled", 1,
                                              StoreError::platform_failure("timeout")};

TEST_F(CommandTable, Connect) {
  // Builds `plugin_connect` arguments. A discarded JSON value leaves `key` out entirely, so "no
  // key", a null key and an empty key can each be tested.
  auto args = [](json key, bool installed) {
    json a = {{"id", "src"}, {"installed", installed}};
    if (!key.is_discarded()) a["key"] = std::move(key);
    return a;
  };
  // A discarded value, passed to `args` only as the sign to omit the key.
  const json absent(json::value_t::discarded);
  // An empty, null or missing key is not stored and the command sends a bare probe. An installed
  // plugin with a key has the key stored verbatim (spaces kept) and its pause marker removed, then
  // gets a credentials probe. An uninstalled one is installed, with the key as `credential` if
  // given. A refused call keeps the stored key. A key that cannot be stored stops the command
  // before any call. The id `genka` stores its key under its own `fundamentals/` name.
  check({
      {"an empty key as null: nothing stored, a bare probe", app::plugin_connect, "plugin_connect", args("", true),
       kNone, {}, {}, "{}", {R"(plugins.probe {"id":"src"})"}, kNone, kNoAudit},
      {"a null key", app::plugin_connect, "plugin_connect", args(nullptr, true), kNone, {}, {}, "{}",
       {R"(plugins.probe {"id":"src"})"}, kNone, kNoAudit},
      {"no key at all", app::plugin_connect, "plugin_connect", args(absent, true), kNone, {}, {}, "{}",
       {R"(plugins.probe {"id":"src"})"}, kNone, kNoAudit},
      {"installed with a key: stored, then a credentials probe", app::plugin_connect, "plugin_connect",
       args(" k ", true), {{"plugin/src.disabled", "1"}}, {{"plugins.credentials", reply(200, R"({"ok":true})")}}, {},
       R"({"ok":true})", {R"(plugins.credentials {"credential":" k ","id":"src","probe":true})"},
       {{"plugin/src", " k "}}, kSetAudit},
      {"not installed, no key: an install without enabled", app::plugin_connect, "plugin_connect",
       args(nullptr, false), kNone, {}, {}, "{}", {R"(plugins.install {"id":"src"})"}, kNone, kNoAudit},
      {"not installed with a key", app::plugin_connect, "plugin_connect", args("k", false), kNone, {}, {}, "{}",
       {R"(plugins.install {"credential":"k","id":"src"})"}, {{"plugin/src", "k"}}, kSetAudit},
      {"a failed call keeps the stored key", app::plugin_connect, "plugin_connect", args("k", true), kNone,
       {{"plugins.credentials", reply(422, R"({"detail":"The key was refused."})")}}, {},
       "error: The key was refused.", {R"(plugins.credentials {"credential":"k","id":"src","probe":true})"},
       {{"plugin/src", "k"}}, kSetAudit},
      {"a key that cannot be stored: nothing sent", app::plugin_connect, "plugin_connect", args("k", true), kNone,
       {}, kKeyWriteFails, kVaultWriteFailed, {}, kNone, kNoAudit},
      {"a fundamentals plugin keeps its key as the credential", app::plugin_connect, "plugin_connect",
       json{{"id", "genka"}, {"installed", true}, {"key", "g"}}, kNone, {}, {}, "{}",
       {R"(plugins.credentials {"credential":"g","id":"genka","probe":true})"},
       {{"fundamentals/FUNDAMENTALS_GENKA_API_KEY", "g"}}, {"plugin_key_set genka"}},
      {"an invalid id", app::plugin_connect, "plugin_connect",
       json{{"id", "Src"}, {"installed", true}, {"key", "k"}}, kNone, {}, {}, "error: That plugin id is not valid.",
       {}, kNone, kNoAudit},
  });
}

TEST_F(CommandTable, Install) {
  // The manifest must reach the core as given, keys in sorted order as `dump()` prints them.
  const json manifest = {{"id", "src"}, {"entry", "x"}};
  // The preview must be an object with a `manifest` whose `id` is text, else "Invalid plugin
  // preview."; an id like "a/b" is rejected as invalid instead. Only `manifest` and `confirmation`
  // are forwarded (`extra` is dropped), a missing confirmation is sent as null, and an empty key
  // is neither stored nor sent. A key is stored and the marker cleared before the call, and both
  // changes stand when the core refuses the install.
  check({
      {"no manifest", app::plugin_install, "plugin_install",
       json{{"preview", {{"confirmation", "c"}}}, {"key", "k"}}, kNone, {}, {}, "error: Invalid plugin preview.", {},
       kNone, kNoAudit},
      {"a manifest id that is no text", app::plugin_install, "plugin_install",
       json{{"preview", {{"manifest", {{"id", 7}}}}}, {"key", "k"}}, kNone, {}, {},
       "error: Invalid plugin preview.", {}, kNone, kNoAudit},
      {"a preview that is no object", app::plugin_install, "plugin_install",
       json{{"preview", json::array({manifest})}}, kNone, {}, {}, "error: Invalid plugin preview.", {}, kNone,
       kNoAudit},
      {"an invalid manifest id", app::plugin_install, "plugin_install",
       json{{"preview", {{"manifest", {{"id", "a/b"}}}}}, {"key", "k"}}, kNone, {}, {},
       "error: That plugin id is not valid.", {}, kNone, kNoAudit},
      {"no confirmation is sent as null", app::plugin_install, "plugin_install",
       json{{"preview", {{"manifest", manifest}, {"extra", 1}}}}, kNone,
       {{"plugins.install", reply(200, R"({"ok":true,"plugin":{"id":"src"}})")}}, {},
       R"({"ok":true,"plugin":{"id":"src"}})",
       {R"(plugins.install {"confirmation":null,"manifest":{"entry":"x","id":"src"}})"}, kNone, kNoAudit},
      {"an empty key is neither stored nor sent", app::plugin_install, "plugin_install",
       json{{"preview", {{"manifest", manifest}, {"confirmation", {{"accepted", true}}}}}, {"key", ""}}, kNone, {}, {},
       "{}", {R"(plugins.install {"confirmation":{"accepted":true},"manifest":{"entry":"x","id":"src"}})"}, kNone,
       kNoAudit},
      {"a key is stored before the call and kept after a refused install", app::plugin_install, "plugin_install",
       json{{"preview", {{"manifest", manifest}, {"confirmation", "yes"}}}, {"key", "k"}},
       {{"plugin/src.disabled", "1"}}, {{"plugins.install", reply(200, R"({"ok":false})")}}, {},
       "error: The core refused this (HTTP 200).",
       {R"(plugins.install {"confirmation":"yes","credential":"k","manifest":{"entry":"x","id":"src"}})"},
       {{"plugin/src", "k"}}, kSetAudit},
      {"a key that cannot be stored: nothing sent", app::plugin_install, "plugin_install",
       json{{"preview", {{"manifest", manifest}}}, {"key", "k"}}, kNone, {}, kKeyWriteFails, kVaultWriteFailed, {},
       kNone, kNoAudit},
  });
}

TEST_F(CommandTable, Update) {
  const Entries paused = {{"plugin/src", "k"}, {"plugin/src.disabled", "1"}};
  const Entries stored = {{"plugin/src", "k"}};
  // Wraps changes in the shape `plugin_update` takes, always for id `src`.
  auto update = [](json fields) { return json{{"id", "src"}, {"fields", std::move(fields)}}; };
  // `credential` is removed from the fields and `id` is forced to the command's own. Only the
  // boolean `enabled: false` pauses: the marker is written before the call, it stays if the call
  // fails, and nothing is sent if it cannot be written. `enabled: true` sends the update, then on
  // success clears the marker and probes with the stored key, even an empty one. The answer is the
  // update's reply unless the probe fails. A refused update leaves the plugin paused, and a marker
  // that cannot be cleared answers the vault error after the update was already sent.
  check({
      {"the credential stripped and the id replaced", app::plugin_update, "plugin_update",
       update({{"credential", "secret"}, {"id", "other"}, {"label", "L"}}), stored, {}, {}, "{}",
       {R"(plugins.update {"id":"src","label":"L"})"}, stored, kNoAudit},
      {"enabled as the text false leaves the marker alone", app::plugin_update, "plugin_update",
       update({{"enabled", "false"}}), stored, {}, {}, "{}", {R"(plugins.update {"enabled":"false","id":"src"})"},
       stored, kNoAudit},
      {"enabled false pauses", app::plugin_update, "plugin_update", update({{"enabled", false}}), stored,
       {{"plugins.update", reply(200, R"({"enabled":false})")}}, {}, R"({"enabled":false})",
       {R"(plugins.update {"enabled":false,"id":"src"})"}, paused, kNoAudit},
      {"the pause stays when the update fails", app::plugin_update, "plugin_update", update({{"enabled", false}}),
       stored, {{"plugins.update", call_error("The core did not answer in time.")}}, {},
       "error: The core did not answer in time.", {R"(plugins.update {"enabled":false,"id":"src"})"}, paused,
       kNoAudit},
      {"a pause that cannot be written: nothing sent", app::plugin_update, "plugin_update",
       update({{"enabled", false}}), stored, {},
       MemoryBackend::Fault{Op::set, "plugin/src.disabled", 1, StoreError::platform_failure("timeout")},
       kVaultWriteFailed, {}, stored, kNoAudit},
      {"enabled true resumes and probes with the key, answering the update", app::plugin_update, "plugin_update",
       update({{"enabled", true}}), paused,
       {{"plugins.update", reply(200, R"({"updated":1})")}, {"plugins.credentials", reply(200, R"({"probed":1})")}},
       {}, R"({"updated":1})",
       {R"(plugins.update {"enabled":true,"id":"src"})",
        R"(plugins.credentials {"credential":"k","id":"src","probe":true})"},
       stored, kNoAudit},
      {"an empty stored key is probed too", app::plugin_update, "plugin_update", update({{"enabled", true}}),
       {{"plugin/src", ""}}, {}, {}, "{}",
       {R"(plugins.update {"enabled":true,"id":"src"})", R"(plugins.credentials {"credential":"","id":"src","probe":true})"},
       {{"plugin/src", ""}}, kNoAudit},
      {"no stored key: no probe", app::plugin_update, "plugin_update", update({{"enabled", true}}),
       {{"plugin/src.disabled", "1"}}, {}, {}, "{}", {R"(plugins.update {"enabled":true,"id":"src"})"}, kNone,
       kNoAudit},
      {"a failed probe is the answer", app::plugin_update, "plugin_update", update({{"enabled", true}}), stored,
       {{"plugins.credentials", reply(500, R"({"error":"Key expired."})")}}, {}, "error: Key expired.",
       {R"(plugins.update {"enabled":true,"id":"src"})", R"(plugins.credentials {"credential":"k","id":"src","probe":true})"},
       stored, kNoAudit},
      {"a refused update does not resume", app::plugin_update, "plugin_update", update({{"enabled", true}}), paused,
       {{"plugins.update", reply(409, R"({"detail":"Busy."})")}}, {}, "error: Busy.",
       {R"(plugins.update {"enabled":true,"id":"src"})"}, paused, kNoAudit},
      {"a resume that fails after the update", app::plugin_update, "plugin_update", update({{"enabled", true}}),
       paused, {}, kMarkerRemoveFails, kVaultWriteFailed, {R"(plugins.update {"enabled":true,"id":"src"})"}, paused,
       kNoAudit},
      {"fields that are no object", app::plugin_update, "plugin_update", update(json::array({1})), stored, {}, {},
       "error: Plugin changes must be an object.", {}, stored, kNoAudit},
      {"an invalid id is reported before the fields", app::plugin_update, "plugin_update",
       json{{"id", ".src"}, {"fields", "x"}}, stored, {}, {}, "error: That plugin id is not valid.", {}, stored,
       kNoAudit},
  });
}

TEST_F(CommandTable, PreviewRecheckAndRemove) {
  // Includes another plugin's key, so the removal rows can show that only `src`'s entries are
  // touched.
  const Entries kept = {{"plugin/src", "k"}, {"plugin/src.disabled", "1"}, {"plugin/other", "o"}};
  // Preview forwards its body as is, with no id check, even when it is a bare string. Recheck adds
  // `force: true` to a probe. Remove with `needsKey` deletes `src`'s key and marker only after the
  // core reports success, and audits the deletion. Without `needsKey`, or after a refusal, the
  // vault is left alone. A failed marker removal after a successful remove answers the vault
  // error, and both entries remain.
  check({
      {"preview relays the body unchanged", app::plugin_preview, "plugin_preview",
       json{{"body", {{"url", "https://example.invalid/api"}, {"id", "Not An Id"}}}}, kNone,
       {{"plugins.preview", reply(200, R"({"manifest":{"id":"src"}})")}}, {}, R"({"manifest":{"id":"src"}})",
       {R"(plugins.preview {"id":"Not An Id","url":"https://example.invalid/api"})"}, kNone, kNoAudit},
      {"preview of a body that is no object", app::plugin_preview, "plugin_preview", json{{"body", "text"}}, kNone,
       {}, {}, "{}", {R"(plugins.preview "text")"}, kNone, kNoAudit},
      {"recheck forces a probe", app::plugin_recheck, "plugin_recheck", json{{"id", "src"}}, kept, {}, {}, "{}",
       {R"(plugins.probe {"force":true,"id":"src"})"}, kept, kNoAudit},
      {"recheck of an invalid id", app::plugin_recheck, "plugin_recheck", json{{"id", "src "}}, kept, {}, {},
       "error: That plugin id is not valid.", {}, kept, kNoAudit},
      {"remove with needsKey deletes key and marker after the core's success", app::plugin_remove, "plugin_remove",
       json{{"id", "src"}, {"needsKey", true}}, kept, {{"plugins.remove", reply(200, R"({"removed":true})")}}, {},
       R"({"removed":true})", {R"(plugins.remove {"id":"src"})"}, {{"plugin/other", "o"}},
       {"plugin_key_delete src"}},
      {"remove without needsKey keeps both", app::plugin_remove, "plugin_remove",
       json{{"id", "src"}, {"needsKey", false}}, kept, {}, {}, "{}", {R"(plugins.remove {"id":"src"})"}, kept,
       kNoAudit},
      {"a refused remove leaves the vault alone", app::plugin_remove, "plugin_remove",
       json{{"id", "src"}, {"needsKey", true}}, kept, {{"plugins.remove", reply(200, R"({"ok":false,"error":"In use."})")}},
       {}, "error: In use.", {R"(plugins.remove {"id":"src"})"}, kept, kNoAudit},
      {"a deletion that fails after the core removed the plugin", app::plugin_remove, "plugin_remove",
       json{{"id", "src"}, {"needsKey", true}}, kept, {}, kMarkerRemoveFails, kVaultWriteFailed,
       {R"(plugins.remove {"id":"src"})"}, kept, kNoAudit},
  });
}

// The gate comes before the id: a user who is not signed in or whose core is
// not running learns that first.
TEST_F(PluginCommands, TheEndpointRefusalComesBeforeTheIdAndTheFields) {
  // Makes the fake's endpoint lookup fail, so every command below meets the gate before any id or
  // field check could answer.
  fakes_.core->endpoint = fail(std::string("The core is not running yet."));
  struct Row {
    CommandBodyFn body;
    const char* command;
    json args;
  };
  const Row rows[] = {
      {app::plugin_install, "plugin_install", json{{"preview", {{"manifest", {{"id", "Bad"}}}}}, {"key", "k"}}},
      {app::plugin_install, "plugin_install", json{{"preview", json::object()}}},
      {app::plugin_connect, "plugin_connect", json{{"id", "Bad"}, {"installed", true}, {"key", "k"}}},
      {app::plugin_update, "plugin_update", json{{"id", "Bad"}, {"fields", 1}}},
      {app::plugin_recheck, "plugin_recheck", json{{"id", "Bad"}}},
      {app::plugin_remove, "plugin_remove", json{{"id", "Bad"}, {"needsKey", true}}},
      {app::plugin_preview, "plugin_preview", json{{"body", json::object()}}},
  };
  // Each row carries a bad id or bad fields, yet each must answer the endpoint's failure.
  for (const Row& row : rows) {
    EXPECT_EQ(shown(run(row.body, row.command, row.args)), "error: The core is not running yet.") << row.command;
  }
  // The gate stops each command before any core call.
  EXPECT_TRUE(calls().empty());
  // It also stops them before any vault access, including reads.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(PluginCommands, ArgumentErrorsComeFirst) {
  // The gate is failing here too, so these errors prove that arguments are parsed before the gate
  // is consulted.
  fakes_.core->endpoint = fail(std::string("The core is not running yet."));
  struct Row {
    CommandBodyFn body;
    const char* command;
    json args;
    std::string error;
  };
  // Errors name the argument and command in one fixed form; a missing argument and a wrong JSON
  // type each give their own text.
  const Row rows[] = {
      {app::plugin_connect, "plugin_connect", json{{"id", "src"}, {"key", "k"}},
       "invalid args `installed` for command `plugin_connect`: missing required argument"},
      {app::plugin_connect, "plugin_connect", json{{"id", "src"}, {"installed", true}, {"key", 5}},
       "invalid args `key` for command `plugin_connect`: invalid type: a number, expected a string"},
      {app::plugin_install, "plugin_install", json{{"key", "k"}},
       "invalid args `preview` for command `plugin_install`: missing required argument"},
      {app::plugin_remove, "plugin_remove", json{{"id", "src"}, {"needsKey", "true"}},
       "invalid args `needsKey` for command `plugin_remove`: invalid type: a string, expected a boolean"},
      {app::plugin_update, "plugin_update", json{{"id", 1}, {"fields", json::object()}},
       "invalid args `id` for command `plugin_update`: invalid type: a number, expected a string"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shown(run(row.body, row.command, row.args)), "error: " + row.error) << row.command;
  }
}

// ---- the account-operation lock ----

TEST_F(PluginCommands, FiveCommandsHoldTheAccountOperationLockAcrossTheirCoreCall) {
  struct Row {
    CommandBodyFn body;
    const char* command;
    json args;
    const char* operation;
  };
  // Each command with the core operation it reaches first; the hold is placed on that operation.
  const Row rows[] = {
      {app::plugin_install, "plugin_install", json{{"preview", {{"manifest", {{"id", "src"}}}}}}, "plugins.install"},
      {app::plugin_connect, "plugin_connect", json{{"id", "src"}, {"installed", true}}, "plugins.probe"},
      {app::plugin_update, "plugin_update", json{{"id", "src"}, {"fields", json::object()}}, "plugins.update"},
      {app::plugin_recheck, "plugin_recheck", json{{"id", "src"}}, "plugins.probe"},
      {app::plugin_remove, "plugin_remove", json{{"id", "src"}, {"needsKey", false}}, "plugins.remove"},
  };
  for (const Row& row : rows) {
    reset_core();
    // A fresh core each row, so the hold, its recorded calls and its count belong to this row
    // alone.
    const auto hold = fakes_.core->hold_operation(row.operation);
    auto first = start(row.body, row.command, row.args);
    // Blocks until the first command's call has reached the fake, so the lock check below sees the
    // command mid-call.
    ASSERT_TRUE(hold->wait_arrived(1)) << row.command;
    EXPECT_TRUE(session().account_operation.is_locked()) << row.command;

    // A second command waits for the lock and so never reaches the core.
    auto second = start(app::plugin_remove, "plugin_remove", json{{"id", "other"}, {"needsKey", false}});
    // The 200 ms wait should run out while the second command is blocked on the lock.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << row.command;
    // Only the first command's call has reached the core: the second is stopped before sending
    // anything.
    EXPECT_EQ(fakes_.core->operation_calls().size(), 1u) << row.command;

    // Releasing the core's answer lets the first command finish and free the lock, after which the
    // second proceeds.
    hold->release();
    EXPECT_EQ(shown(first.get()), "{}") << row.command;
    EXPECT_EQ(shown(second.get()), "{}") << row.command;
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 2u) << row.command;
    // The second command's call comes only after the first one's.
    EXPECT_EQ(sent[1], R"(plugins.remove {"id":"other"})") << row.command;
    EXPECT_FALSE(session().account_operation.is_locked()) << row.command;
  }
}

TEST_F(PluginCommands, PreviewAndTheRearmRunBesideACommandThatHoldsTheLock) {
  // `plugin_recheck` takes the lock and is then held inside its core call.
  const auto hold = fakes_.core->hold_operation("plugins.probe");
  auto holder = start(app::plugin_recheck, "plugin_recheck", json{{"id", "src"}});
  ASSERT_TRUE(hold->wait_arrived(1));
  ASSERT_TRUE(session().account_operation.is_locked());

  auto preview = start(app::plugin_preview, "plugin_preview", json{{"body", {{"url", "u"}}}});
  // Preview must finish while the lock is held; a 10 s bound keeps the test from hanging if it
  // does not.
  ASSERT_EQ(preview.wait_for(10s), std::future_status::ready) << "preview takes no lock";
  EXPECT_EQ(shown(preview.get()), "{}");

  // A stored key for a plugin the core lists as uninstalled with API-key auth; the re-arm is
  // expected to install it with that key and `enabled: true`.
  put("plugin/kept", "k");
  fakes_.core->script("plugins.list",
                      reply(200, R"({"plugins":[{"id":"kept","installed":false,"auth":{"type":"api_key"}}]})"));
  auto rearm = start_rearm();
  // The re-arm must also finish while the recheck holds the lock, and it reports an empty
  // `failures` list.
  ASSERT_EQ(rearm.wait_for(10s), std::future_status::ready) << "the re-arm takes no lock of its own";
  EXPECT_EQ(events(), std::vector<std::string>{R"({"failures":[]})"});
  EXPECT_TRUE(session().account_operation.is_locked()) << "the recheck still holds it";

  hold->release();
  EXPECT_EQ(shown(holder.get()), "{}");
  // The order shows that both preview and the re-arm reached the core while the recheck's probe
  // was still unanswered.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"(plugins.probe {"force":true,"id":"src"})",
                                               R"(plugins.preview {"url":"u"})", "plugins.list -",
                                               R"(plugins.install {"credential":"k","enabled":true,"id":"kept"})"}));
}

// ---- through the program's dispatcher ----

// With the program's own services the core link's precheck refuses first:
// a new user meets the account gate before any core is looked for. The
// in-memory vault stands in for the keyring the gate would read.
class PluginDispatch : public PluginVault {};

TEST_F(PluginDispatch, WithTheProgramsServicesEachCommandAnswersThePrecheckRefusal) {
  // A bare app with the program's own services rather than the fakes, so the real precheck
  // decides.
  shell::App app(std::make_shared<shell::Core>());
  app.manage(app::make_app_state(std::chrono::seconds(10)));
  app.manage(std::make_shared<app::Services>(app::host_services(core::build_runtime_trust())));
  const std::pair<const char*, json> rows[] = {
      {"plugin_preview", json{{"body", {{"url", "u"}}}}},
      {"plugin_install", json{{"preview", {{"manifest", {{"id", "src"}}}}}, {"key", "k"}}},
      {"plugin_connect", json{{"id", "src"}, {"installed", true}, {"key", nullptr}}},
      {"plugin_update", json{{"id", "src"}, {"fields", {{"enabled", true}}}}},
      {"plugin_recheck", json{{"id", "src"}}},
      {"plugin_remove", json{{"id", "src"}, {"needsKey", true}}},
  };
  // Asks the gate directly, so the expected refusal is whatever it answers, not a fixed message.
  const auto gate = app::app_services(app).account->require_core_access(app);
  ASSERT_TRUE(gate.has_value()) << "the gate refuses a new user";
  for (const auto& [command, args] : rows) {
    // Through the dispatcher, every plugin command, preview included, answers that refusal in the
    // error envelope.
    EXPECT_EQ(test::dispatch_call(app, command, args), shell::err_envelope(*gate)) << command;
  }
}

}  // namespace
}  // namespace tarn::plugins
