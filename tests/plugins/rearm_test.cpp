// The re-arm task: which catalogue entries it picks, what it sends for each,
// and the failures it logs and announces, always with one event per run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace tarn::plugins {
namespace {

using secrets::MemoryBackend;
using secrets::Op;
using secrets::StoreError;

// A catalogue entry becomes a target only if it has a text id that passes the plugin id rule and
// an object auth whose type is the text "api_key", and it is not removed. The target keeps the
// name when it is text and the id otherwise. Its third field is true only when installed is the
// boolean true, and an entry both installed and explicitly disabled is skipped.
TEST(RearmTargets, WhichEntriesTakeAStoredKey) {
  const json key_auth = {{"type", "api_key"}};
  struct Row {
    const char* name;
    json entry;
    std::optional<RearmTarget> target;
  };
  const Row rows[] = {
      {"an installed plugin with a key of ours", {{"id", "a"}, {"name", "Alpha"}, {"installed", true}, {"auth", key_auth}},
       RearmTarget{"a", "Alpha", true}},
      {"not installed, no name", {{"id", "a"}, {"auth", key_auth}}, RearmTarget{"a", "a", false}},
      {"a name that is no text", {{"id", "a"}, {"name", 5}, {"auth", key_auth}}, RearmTarget{"a", "a", false}},
      {"installed as the text true", {{"id", "a"}, {"installed", "true"}, {"enabled", false}, {"auth", key_auth}},
       RearmTarget{"a", "a", false}},
      {"installed and enabled", {{"id", "a"}, {"installed", true}, {"enabled", true}, {"auth", key_auth}},
       RearmTarget{"a", "a", true}},
      {"not installed and disabled", {{"id", "a"}, {"installed", false}, {"enabled", false}, {"auth", key_auth}},
       RearmTarget{"a", "a", false}},
      {"installed and disabled", {{"id", "a"}, {"installed", true}, {"enabled", false}, {"auth", key_auth}},
       std::nullopt},
      {"removed", {{"id", "a"}, {"removed", true}, {"auth", key_auth}}, std::nullopt},
      {"an invalid id", {{"id", "A"}, {"auth", key_auth}}, std::nullopt},
      {"an id that is no text", {{"id", 1}, {"auth", key_auth}}, std::nullopt},
      {"no id", {{"auth", key_auth}}, std::nullopt},
      {"auth type none", {{"id", "a"}, {"auth", {{"type", "none"}}}}, std::nullopt},
      {"auth type broker", {{"id", "a"}, {"auth", {{"type", "broker"}}}}, std::nullopt},
      {"no auth", {{"id", "a"}}, std::nullopt},
      {"an auth type that is no text", {{"id", "a"}, {"auth", {{"type", 1}}}}, std::nullopt},
      {"auth that is no object", {{"id", "a"}, {"auth", "api_key"}}, std::nullopt},
      {"an entry that is no object", json::array({"a"}), std::nullopt},
  };
  for (const Row& row : rows) {
    // Each row is the single entry of a plugins array, so an empty result means that one entry was
    // dropped.
    const auto targets = rearm_targets(json{{"plugins", json::array({row.entry})}});
    if (row.target) {
      EXPECT_EQ(targets, std::vector<RearmTarget>{*row.target}) << row.name;
    } else {
      EXPECT_TRUE(targets.empty()) << row.name;
    }
  }
  // A plugins member that is an object, and a catalogue that is itself an array, both give no
  // targets.
  EXPECT_TRUE(rearm_targets(json{{"plugins", {{"id", "a"}, {"auth", key_auth}}}}).empty()) << "plugins not an array";
  EXPECT_TRUE(rearm_targets(json::array()).empty());
}

using Rearm = PluginApp;

// The vault and the catalogue cover each branch. An installed plugin's key is probed through
// plugins.credentials, and a key of a plugin not installed is sent to plugins.install with enabled
// true. A paused, missing, empty or unreadable key sends nothing, and so does a broker plugin. The
// indianapi entry is found through its fundamentals vault key.
TEST_F(Rearm, HandsEveryStoredKeyOverAndReportsEachFailure) {
  reset_vault({{"plugin/installed", "k1"},
               {"plugin/fresh", "k2"},
               {"plugin/paused", "k3"},
               {"plugin/paused.disabled", "1"},
               {"plugin/empty", ""},
               {"plugin/unreadable", "k4"},
               {"plugin/refused", "k5"},
               {"plugin/timeout", "k6"},
               {"fundamentals/FUNDAMENTALS_INDIANAPI_API_KEY", "k7"},
               {"plugin/broker", "k8"}});
  // The read of plugin/unreadable fails, and that failure is reported under the entry's name while
  // the run goes on to the other entries.
  backend_->inject(MemoryBackend::Fault{Op::get, "plugin/unreadable", std::nullopt, StoreError::bad_encoding()});
  const json key = {{"type", "api_key"}};
  const json catalogue = {
      {"plugins",
       {{{"id", "installed"}, {"installed", true}, {"enabled", true}, {"auth", key}},
        {{"id", "fresh"}, {"installed", false}, {"auth", key}},
        {{"id", "paused"}, {"installed", true}, {"auth", key}},
        {{"id", "nokey"}, {"installed", true}, {"auth", key}},
        {{"id", "empty"}, {"installed", true}, {"auth", key}},
        {{"id", "unreadable"}, {"name", "Unreadable"}, {"installed", true}, {"auth", key}},
        {{"id", "refused"}, {"name", "Refused Source"}, {"installed", true}, {"auth", key}},
        {{"id", "timeout"}, {"installed", false}, {"auth", key}},
        {{"id", "indianapi"}, {"installed", true}, {"auth", key}},
        {{"id", "broker"}, {"installed", true}, {"auth", {{"type", "broker"}}}}}}};
  fakes_.core->script("plugins.list", reply(200, catalogue.dump()));
  // The credential probes in order: installed, refused, indianapi.
  fakes_.core->script("plugins.credentials",
                      std::vector<OperationAnswer>{reply(200, R"({"ok":true})"),
                                                   reply(200, R"({"ok":false,"detail":"The key was refused."})"),
                                                   reply(200, R"({"ok":true})")});
  // The scripted answers are used in call order, so the second install, for "timeout", gets the
  // call error.
  fakes_.core->script("plugins.install", std::vector<OperationAnswer>{reply(200, "{}"), call_error("Request timed out.")});

  // The task's future is waited on, so every call, event and warning is in place before the
  // checks.
  start_rearm().get();

  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "plugins.list -",
                         R"(plugins.credentials {"credential":"k1","id":"installed","probe":true})",
                         R"(plugins.install {"credential":"k2","enabled":true,"id":"fresh"})",
                         R"(plugins.credentials {"credential":"k5","id":"refused","probe":true})",
                         R"(plugins.install {"credential":"k6","enabled":true,"id":"timeout"})",
                         R"(plugins.credentials {"credential":"k7","id":"indianapi","probe":true})",
                     }));
  // A failure names the plugin by its catalogue name when one is given ("Refused Source") and by
  // its id otherwise ("timeout"). It then appends the core's detail or the call error text.
  const std::vector<std::string> failures = {
      "Could not read the stored key for unreadable.",
      "Could not reconnect Refused Source. The key was refused.",
      "Could not reconnect timeout. Request timed out.",
  };
  // All failures of one run go out as a single event holding the list, and each failure is also
  // logged as a WARN line.
  EXPECT_EQ(events(), (std::vector<std::string>{json{{"failures", failures}}.dump()}));
  std::vector<std::string> logged;
  for (const auto& failure : failures) logged.push_back("WARN plugin rearm: " + failure);
  EXPECT_EQ(warnings(), logged);
  EXPECT_TRUE(audit_->events().empty()) << "re-arming changes nothing in the vault";
}

// When plugins.list fails, the run stops there and no stored key is sent. The one failure is the
// catalogue message followed by the call error, the answer's detail or the HTTP status. An ok of
// false counts as a failure even when a plugins array comes with it.
TEST_F(Rearm, AnUnreadableCatalogueIsTheOnlyFailure) {
  struct Row {
    const char* name;
    OperationAnswer answer;
    std::string failure;
  };
  const Row rows[] = {
      {"a failed call", call_error("The core is not running yet."),
       "Could not read the plugin catalogue. The core is not running yet."},
      {"ok false with a detail", reply(200, R"({"ok":false,"detail":"Catalogue offline.","plugins":[]})"),
       "Could not read the plugin catalogue. Catalogue offline."},
      {"a refusing status", reply(503, R"({})"), "Could not read the plugin catalogue. The core refused this (HTTP 503)."},
  };
  for (const Row& row : rows) {
    reset_core();
    reset_vault({{"plugin/a", "k"}});
    fakes_.core->script("plugins.list", row.answer);
    start_rearm().get();
    // Only the catalogue call is made, even though plugin/a holds a key.
    EXPECT_EQ(calls(), std::vector<std::string>{"plugins.list -"}) << row.name;
    EXPECT_EQ(events(), (std::vector<std::string>{json{{"failures", {row.failure}}}.dump()})) << row.name;
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARN plugin rearm: " + row.failure}) << row.name;
  }
}

// A catalogue with nothing to re-arm still announces one event with an empty failures list. A
// malformed answer counts as having no plugins rather than as a failure. plugin/a is never sent,
// because no entry names it.
TEST_F(Rearm, NothingToRearmStillAnnouncesAnEmptyList) {
  const std::pair<const char*, std::string> rows[] = {
      {"an empty catalogue", R"({"plugins":[]})"},
      {"no plugins member", R"({"ok":true})"},
      {"plugins that are no array", R"({"plugins":{"id":"a"}})"},
      {"an answer that is no object", R"([{"id":"a","auth":{"type":"api_key"}}])"},
      {"only entries without a stored key", R"({"plugins":[{"id":"b","auth":{"type":"api_key"}}]})"},
  };
  for (const auto& [name, catalogue] : rows) {
    reset_core();
    reset_vault({{"plugin/a", "k"}});
    fakes_.core->script("plugins.list", reply(200, catalogue));
    start_rearm().get();
    EXPECT_EQ(calls(), std::vector<std::string>{"plugins.list -"}) << name;
    EXPECT_EQ(events(), std::vector<std::string>{R"({"failures":[]})"}) << name;
    EXPECT_TRUE(warnings().empty()) << name;
  }
}

}  // namespace
}  // namespace tarn::plugins
