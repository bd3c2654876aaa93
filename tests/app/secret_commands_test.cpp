// The secret commands through the program's dispatcher, over the in-memory
// vault, a recording audit port and the fake core link: the scope texts and
// the name policy with their precedence, the limits of a save, the Zerodha
// guards, llm saves under the provider rules and the codex approval, what a
// running core is sent after a removal or a pause, and which commands wait
// for the account-operation lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/provider_commands.hpp"
#include "app/secret_commands.hpp"
#include "core/runtime_trust.hpp"
#include "paths/paths.hpp"
#include "secrets/gateway.hpp"
#include "secrets/provider_slots.hpp"
#include "secrets/secret_policy.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::err_answer;
using test::ok_answer;

// The data directory, and with it ".env", lies in a folder of this process.
const tarn::testing::PrivateDataHome data_home;

// The answer of a command that succeeds with no value; the table rows below compare against it to
// tell a write that went through from a refusal that must leave the vault as it was.
const std::string kNull = ok_answer(nullptr);
// What the fake core link answers while no core runs.
constexpr std::string_view kCoreNotRunning = "The core is not running yet.";

// The credential payload of a vault without core-visible values.
const std::string kEmptyPayload = R"({"set":[]})";

// Builds the drop document expected for one scope as the same text the core link records, so
// pushed entries compare as strings: drop("llm", {"LLM_MODEL"}) gives
// {"drop":{"llm":["LLM_MODEL"]}}.
std::string drop(std::string_view scope, std::vector<std::string> names) {
  return json{{"drop", {{std::string(scope), names}}}}.dump();
}

// The fixture comes from test::VaultApp, which supplies call, start, reset, vault, audit,
// pushed_since, core_running, env_file and fakes_ as used throughout.
class SecretCommands : public test::VaultApp {
 protected:
  // Scripts the core link's llm.codexStatus reply as an HTTP 200 body with the given status
  // spliced in, so each codex row picks pending, approved, signed_out or expired.
  void script_approval(std::string_view status) {
    fakes_.core->script("llm.codexStatus",
                        core::CoreReply{200, R"({"ok":true,"expires_at":1700000000,"status":")" + std::string(status) +
                                                 R"("})"});
  }
};

// ---- scopes ----

TEST_F(SecretCommands, AliasesActAsTheirScopesAndAreNeverWritten) {
  // With a running core every change is followed by pushes the core link records, which the end of
  // this test counts.
  core_running();
  reset({{"llm/LLM_MODEL", "m"}, {"gateway/EMAIL_ADDRESS", "a@example.com"}});

  // The alias answers under its real scope, "llm". Names are listed in the order asked, and one
  // never stored reports present false but enabled true.
  EXPECT_EQ(call("secret_status", {{"scope", "llm-audit"}, {"names", {"LLM_MODEL", "LLM_API_KEY"}}}),
            R"({"ok":{"scope":"llm","secrets":[{"enabled":true,"name":"LLM_MODEL","present":true},)"
            R"({"enabled":true,"name":"LLM_API_KEY","present":false}]}})");
  EXPECT_EQ(call("secret_status", {{"scope", "connections"}, {"names", {"EMAIL_ADDRESS"}}}),
            R"({"ok":{"scope":"gateway","secrets":[{"enabled":true,"name":"EMAIL_ADDRESS","present":true}]}})");

  // Only pushes after this mark belong to the commands below; the status calls above push nothing.
  auto mark = fakes_.core->pushed().size();
  EXPECT_EQ(call("secret_set", {{"scope", "connections"}, {"name", "EMAIL_SMTP_PORT"}, {"value", "587"}}), kNull);
  EXPECT_EQ(call("secret_set_many", {{"scope", "llm-audit"}, {"values", {{"LLM_AUDIT_MODEL", "am"}}}}), kNull);
  EXPECT_EQ(call("secret_delete", {{"scope", "llm-audit"}, {"name", "LLM_MODEL"}}), ok_answer(true));
  EXPECT_EQ(call("secret_set_enabled", {{"scope", "connections"}, {"name", "EMAIL_ADDRESS"}, {"enabled", false}}),
            kNull);
  // No key carries an alias prefix. The removal took llm/LLM_MODEL away, and the pause added the
  // ".disabled" marker with value "1" beside the kept value.
  EXPECT_EQ(vault(), (Vault{{"gateway/EMAIL_ADDRESS", "a@example.com"}, {"gateway/EMAIL_ADDRESS.disabled", "1"},
                            {"gateway/EMAIL_SMTP_PORT", "587"}, {"llm/LLM_AUDIT_MODEL", "am"}}));
  // Each save logs config_saved then rehydrated, a removal logs only rehydrated, and a pause logs
  // key_paused before its rehydration: seven entries for four commands.
  EXPECT_EQ(audit(), (std::vector<std::string>{"config_saved|gateway", "rehydrated|", "config_saved|llm", "rehydrated|",
                                               "rehydrated|", "key_paused|gateway/EMAIL_ADDRESS", "rehydrated|"}));
  const auto pushed = pushed_since(mark);
  // Each save pushes one rehydration, while the removal and the pause each push a drop document
  // and then a rehydration. That gives 1+1+2+2 = 6, so the drops sit at indices 2 and 4.
  ASSERT_EQ(pushed.size(), 6u);
  EXPECT_EQ(pushed[2], drop("llm", {"LLM_MODEL"})) << "the removal's drop document";
  EXPECT_EQ(pushed[4], drop("gateway", {"EMAIL_ADDRESS"})) << "the pause's drop document";
}

// The scope text is matched exactly: other case, a leading or trailing space, the empty text, the
// underscore spelling and unknown scopes are all refused with the text quoted as sent.
TEST_F(SecretCommands, OtherScopeTextsAreRefusedByEveryCommand) {
  core_running();
  for (const std::string text : {"LLM", " llm", "llm ", "", "Connections", "llm_audit", "plugin"}) {
    // Each text starts from the same one-key vault, so any write by a refused command would show
    // in the comparison below.
    reset({{"llm/LLM_MODEL", "m"}});
    const std::string refused = err_answer("unknown secret scope '" + text + "'");
    EXPECT_EQ(call("secret_status", {{"scope", text}, {"names", {"LLM_MODEL"}}}), refused) << "'" << text << "'";
    EXPECT_EQ(call("secret_set", {{"scope", text}, {"name", "LLM_MODEL"}, {"value", "x"}}), refused) << text;
    EXPECT_EQ(call("secret_set_many", {{"scope", text}, {"values", {{"LLM_MODEL", "x"}}}}), refused) << text;
    EXPECT_EQ(call("secret_delete", {{"scope", text}, {"name", "LLM_MODEL"}}), refused) << text;
    EXPECT_EQ(call("secret_set_enabled", {{"scope", text}, {"name", "LLM_MODEL"}, {"enabled", false}}), refused)
        << text;
    EXPECT_EQ(vault(), (Vault{{"llm/LLM_MODEL", "m"}})) << text;
    EXPECT_TRUE(audit().empty()) << text;
  }
  // Refusals happen before any push, even with the core running.
  EXPECT_TRUE(fakes_.core->pushed().empty());
}

// ---- the name policy ----

TEST_F(SecretCommands, NamePolicyPrecedence) {
  // One row per case: the command, its scope and credential name, and the exact answer expected.
  struct Row {
    const char* name;
    std::string command;
    std::string scope;
    std::string credential;
    std::string answer;
  };
  // Refusals shared by several rows, built from the library's own texts so the rows follow any
  // change in wording.
  const std::string upper = err_answer(secrets::not_upper_case_name("llm_api_key"));
  const std::string auth = err_answer(secrets::kAuthManagedByApp);
  const std::string binding = err_answer(secrets::kBrokerBindingsManaged);
  // Read in order, the rows give the precedence. Save, save-many and removal apply the case rule
  // before the AUTH_ and binding rules, while pause and status skip it and call the name
  // unaccepted. Status may read an AUTH_ name. Binding names are refused for save and removal in
  // any scope, yet can be paused.
  const Row rows[] = {
      {"lower case, save", "secret_set", "llm", "llm_api_key", upper},
      {"lower case, save of many", "secret_set_many", "llm", "llm_api_key", upper},
      {"lower case, removal", "secret_delete", "llm", "llm_api_key", upper},
      {"lower case, pause", "secret_set_enabled", "llm", "llm_api_key",
       err_answer("llm/llm_api_key is not an accepted credential name")},
      {"lower case, status", "secret_status", "llm", "llm_api_key",
       err_answer("llm/llm_api_key is not an accepted credential name")},
      {"one lower-case letter quoted as sent", "secret_set", "llm", "LLM_API_KEy",
       err_answer("secret name must be the exact upper-case credential name (got 'LLM_API_KEy')")},
      {"case before AUTH_", "secret_delete", "app", "auth_email",
       err_answer(secrets::not_upper_case_name("auth_email"))},
      {"non-ASCII letters pass the case rule", "secret_set", "llm", "LLM_MOD\xC3\xA9L",
       err_answer("llm/LLM_MOD\xC3\xA9L is not an accepted credential name")},
      {"AUTH_ save", "secret_set", "app", "AUTH_EMAIL", auth},
      {"AUTH_ removal", "secret_delete", "app", "AUTH_EMAIL", auth},
      {"AUTH_ unknown in app", "secret_set", "app", "AUTH_NOTHING", auth},
      {"AUTH_ in another scope", "secret_set", "llm", "AUTH_EMAIL",
       err_answer("llm/AUTH_EMAIL is not an accepted credential name")},
      {"AUTH_ status", "secret_status", "app", "AUTH_EMAIL",
       R"({"ok":{"scope":"app","secrets":[{"enabled":true,"name":"AUTH_EMAIL","present":true}]}})"},
      {"app binding, save", "secret_set", "app", "KITE_PINNED_USER_ID", binding},
      {"app binding, removal", "secret_delete", "app", "KITE_PINNED_USER_ID", binding},
      {"portfolio binding, removal", "secret_delete", "portfolio", "ZERODHA_KITE_PINNED_USER_ID", binding},
      {"issued-at, removal", "secret_delete", "portfolio", "ZERODHA_KITE_ISSUED_AT", binding},
      {"a binding in any scope", "secret_set", "llm", "LLM_PINNED_USER_ID", binding},
      {"a binding is pausable", "secret_set_enabled", "app", "KITE_PINNED_USER_ID", kNull},
      {"a name of another scope", "secret_set", "llm", "VOICE_GEMINI_MODEL",
       err_answer("llm/VOICE_GEMINI_MODEL is not an accepted credential name")},
      {"an unknown name, removal", "secret_delete", "voice", "VOICE_OTHER",
       err_answer("voice/VOICE_OTHER is not an accepted credential name")},
      {"an unknown name, pause", "secret_set_enabled", "gateway", "NTFY_OTHER",
       err_answer("gateway/NTFY_OTHER is not an accepted credential name")},
  };
  for (const Row& row : rows) {
    // Every row starts from a vault holding one AUTH_ entry and one binding, so the AUTH_ status
    // row finds its value and the binding pause finds a key.
    const Vault before = {{"app/AUTH_EMAIL", "me@example.com"}, {"app/KITE_PINNED_USER_ID", "AB1234"}};
    reset(before);
    json args = {{"scope", row.scope}};
    // The arguments follow each command's shape: a name and value, a values map, a name with
    // enabled false, a names array, or, for a removal, just the name.
    if (row.command == "secret_set") {
      args["name"] = row.credential;
      args["value"] = "v";
    } else if (row.command == "secret_set_many") {
      args["values"] = {{row.credential, "v"}};
    } else if (row.command == "secret_set_enabled") {
      args["name"] = row.credential;
      args["enabled"] = false;
    } else if (row.command == "secret_status") {
      args["names"] = {row.credential};
    } else {
      args["name"] = row.credential;
    }
    EXPECT_EQ(call(row.command, args), row.answer) << row.name;
    // A kNull row, the binding pause, writes its marker, so only refused rows must leave the vault
    // untouched.
    if (row.answer != kNull) {
      EXPECT_EQ(vault(), before) << row.name;
    }
  }
  // The pausable rows wrote their marker.
  reset({{"app/AUTH_EMAIL", "me@example.com"}});
  // An AUTH_ name can be paused as well. With no core running this test logs only key_paused, with
  // no rehydrated entry after it.
  EXPECT_EQ(call("secret_set_enabled", {{"scope", "app"}, {"name", "AUTH_EMAIL"}, {"enabled", false}}), kNull);
  EXPECT_EQ(vault(), (Vault{{"app/AUTH_EMAIL", "me@example.com"}, {"app/AUTH_EMAIL.disabled", "1"}}));
  EXPECT_EQ(audit(), std::vector<std::string>{"key_paused|app/AUTH_EMAIL"});
}

TEST_F(SecretCommands, SaveLimits) {
  // Builds count entries named X00, X01 and onward, each with value "v". X00 comes first in the
  // object's key order, which is why the 64-entry row is refused by name on X00.
  const auto names = [](int count) {
    json values = json::object();
    for (int i = 0; i < count; ++i) values["X" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "v";
    return values;
  };
  const std::string empty_name_or_value = err_answer(secrets::kEmptySecretNameOrValue);
  struct Row {
    const char* name;
    std::string command;
    json args;
    std::string answer;
  };
  // Sixty-four entries pass the count and 65 fail it before any name is checked. Every portfolio
  // save is refused with the same form text, even an empty map or a binding name, but an empty
  // value is refused before that. Wrong types name the argument and the command.
  const Row rows[] = {
      {"64 entries pass the count", "secret_set_many", {{"scope", "voice"}, {"values", names(64)}},
       err_answer("voice/X00 is not an accepted credential name")},
      {"65 entries", "secret_set_many", {{"scope", "voice"}, {"values", names(65)}},
       err_answer(secrets::kTooManySecrets)},
      {"no entries", "secret_set_many", {{"scope", "voice"}, {"values", json::object()}},
       err_answer(secrets::kEmptySecretMap)},
      {"portfolio without entries", "secret_set_many", {{"scope", "portfolio"}, {"values", json::object()}},
       err_answer(secrets::kZerodhaForm)},
      {"portfolio key", "secret_set", {{"scope", "portfolio"}, {"name", "PORTFOLIO_KITE_API_KEY"}, {"value", "k"}},
       err_answer(secrets::kZerodhaForm)},
      {"portfolio binding", "secret_set_many", {{"scope", "portfolio"}, {"values", {{"ZERODHA_KITE_ISSUED_AT", "1"}}}},
       err_answer(secrets::kZerodhaForm)},
      {"an empty name", "secret_set", {{"scope", "voice"}, {"name", ""}, {"value", "v"}}, empty_name_or_value},
      {"an empty value", "secret_set", {{"scope", "voice"}, {"name", "VOICE_GEMINI_MODEL"}, {"value", ""}},
       empty_name_or_value},
      {"an empty value before the portfolio rule", "secret_set",
       {{"scope", "portfolio"}, {"name", "PORTFOLIO_KITE_API_KEY"}, {"value", ""}}, empty_name_or_value},
      {"an empty name among many", "secret_set_many", {{"scope", "voice"}, {"values", {{"", "v"}}}},
       empty_name_or_value},
      {"an empty value among many", "secret_set_many",
       {{"scope", "voice"}, {"values", {{"VOICE_GEMINI_API_KEY", "k"}, {"VOICE_GEMINI_MODEL", ""}}}},
       empty_name_or_value},
      {"values not an object", "secret_set_many", {{"scope", "voice"}, {"values", json::array({"a"})}},
       err_answer("invalid args `values` for command `secret_set_many`: invalid type: an array, expected a map of "
                  "strings")},
      {"a value not a text", "secret_set_many", {{"scope", "voice"}, {"values", {{"VOICE_GEMINI_MODEL", 3}}}},
       err_answer("invalid args `values` for command `secret_set_many`: invalid type: a number, expected a map of "
                  "strings")},
  };
  for (const Row& row : rows) {
    // With no arguments, reset leaves the vault empty, and every row must leave it and the audit
    // so.
    reset();
    EXPECT_EQ(call(row.command, row.args), row.answer) << row.name;
    EXPECT_TRUE(vault().empty()) << row.name;
    EXPECT_TRUE(audit().empty()) << row.name;
  }
}

TEST_F(SecretCommands, SavesStoreValuesAsReceived) {
  core_running();
  // A paused marker with no value shows that a save does not clear an existing ".disabled" flag.
  reset({{"gateway/EMAIL_ADDRESS.disabled", "1"}, {"voice/VOICE_GEMINI_API_KEY", "old"}});
  const auto mark = fakes_.core->pushed().size();
  EXPECT_EQ(call("secret_set_many", {{"scope", "gateway"},
                                     {"values", {{"EMAIL_ADDRESS", " Me@Example.com "}, {"DISCORD_ENABLED", "1"}}}}),
            kNull);
  EXPECT_EQ(call("secret_set", {{"scope", "voice"}, {"name", "VOICE_GEMINI_API_KEY"}, {"value", "\tnew key "}}), kNull);
  // Values are kept byte for byte, with their leading and trailing spaces and tabs.
  EXPECT_EQ(vault(), (Vault{{"gateway/EMAIL_ADDRESS", " Me@Example.com "}, {"gateway/EMAIL_ADDRESS.disabled", "1"},
                            {"gateway/DISCORD_ENABLED", "1"}, {"voice/VOICE_GEMINI_API_KEY", "\tnew key "}}))
      << "untrimmed, and a paused setting stays paused";
  EXPECT_EQ(audit(), (std::vector<std::string>{"config_saved|gateway", "rehydrated|", "config_saved|voice",
                                               "rehydrated|"}));
  const auto pushed = pushed_since(mark);
  ASSERT_EQ(pushed.size(), 2u);
  // The second push follows the voice save and carries voice, then gateway. The voice entry adds a
  // VOICE_GEMINI_MODEL that is not in the vault, and the gateway entry leaves out the paused
  // EMAIL_ADDRESS. Both sides are parsed, so key order inside objects does not matter, but the
  // array order does.
  EXPECT_EQ(json::parse(pushed[1])["set"],
            json::parse(R"([{"scope":"voice","values":{"VOICE_GEMINI_API_KEY":"\tnew key ",)"
                        R"("VOICE_GEMINI_MODEL":"gemini-3.5-transcribe-live"}},)"
                        R"({"scope":"gateway","values":{"DISCORD_ENABLED":"1"}}])"))
      << pushed[1];
}

// ---- the gateway pairs in a save ----

TEST_F(SecretCommands, TheGatewayPairCheckComesFirst) {
  // A stored host and password pair. Changing the host without sending the password again is
  // refused with secret_needed_again, naming both.
  const Vault before = {{"gateway/EMAIL_IMAP_HOST", "mail.example.com"}, {"gateway/EMAIL_PASSWORD", "pw"}};
  const std::string refusal = err_answer(secrets::secret_needed_again("EMAIL_IMAP_HOST", "EMAIL_PASSWORD"));
  struct Row {
    const char* name;
    std::string command;
    json args;
    std::string answer;
  };
  // The pair check works through the alias and runs before the name rule and the 64-entry count.
  // Sending the password along lets the save through. An empty value is still refused first,
  // whether it is the host or the password.
  const Row rows[] = {
      {"through the alias", "secret_set", {{"scope", "connections"}, {"name", "EMAIL_IMAP_HOST"}, {"value", "m.other"}},
       refusal},
      {"before the name rule", "secret_set_many",
       {{"scope", "gateway"}, {"values", {{"EMAIL_IMAP_HOST", "m.other"}, {"email_enabled", "1"}}}}, refusal},
      {"before the count", "secret_set_many",
       {{"scope", "gateway"}, {"values", [] {
          json values = {{"EMAIL_IMAP_HOST", "m.other"}};
          // Seventy Z names plus the host make 71 entries, well over the 64 allowed, yet the pair
          // refusal comes back instead of the count's.
          for (int i = 0; i < 70; ++i) values["Z" + std::to_string(100 + i)] = "v";
          return values;
        }()}},
       refusal},
      {"the secret sent again", "secret_set_many",
       {{"scope", "gateway"}, {"values", {{"EMAIL_IMAP_HOST", "m.other"}, {"EMAIL_PASSWORD", "pw2"}}}}, kNull},
      {"the secret sent empty is the save's own refusal", "secret_set_many",
       {{"scope", "gateway"}, {"values", {{"EMAIL_IMAP_HOST", "m.other"}, {"EMAIL_PASSWORD", ""}}}},
       err_answer(secrets::kEmptySecretNameOrValue)},
      {"an empty value before the pairs", "secret_set",
       {{"scope", "gateway"}, {"name", "EMAIL_IMAP_HOST"}, {"value", ""}}, err_answer(secrets::kEmptySecretNameOrValue)},
  };
  for (const Row& row : rows) {
    reset(before);
    EXPECT_EQ(call(row.command, row.args), row.answer) << row.name;
    if (row.answer != kNull) {
      EXPECT_EQ(vault(), before) << row.name;
    }
  }
}

// ---- llm saves ----

TEST_F(SecretCommands, AProviderSwitchHandsItsDropsToTheRehydration) {
  core_running();
  // One rehydration push carries both the new values and a drop list naming LLM_BASE_URL, which
  // the switch also removed from the vault.
  reset({{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-o"}, {"llm/LLM_BASE_URL", "https://o.example/"},
         {"llm-provider/openai", "sk-o"}, {"llm-provider/_index", "openai"}});
  const auto mark = fakes_.core->pushed().size();
  EXPECT_EQ(call("secret_set_many", {{"scope", "llm"}, {"values", {{"LLM_PROVIDER", "groq"}, {"LLM_API_KEY", "sk-g"}}}}),
            kNull);
  // The groq key gets its own slot and is appended to the index ("openai,groq"), and the openai
  // slot stays.
  EXPECT_EQ(vault(), (Vault{{"llm/LLM_PROVIDER", "groq"}, {"llm/LLM_API_KEY", "sk-g"}, {"llm-provider/openai", "sk-o"},
                            {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "openai,groq"}}));
  EXPECT_EQ(pushed_since(mark),
            std::vector<std::string>{json::parse(R"({"drop":{"llm":["LLM_BASE_URL"]},"set":[{"scope":"llm",)"
                                                 R"("values":{"LLM_API_KEY":"sk-g","LLM_PROVIDER":"groq"}}]})")
                                         .dump()});
  EXPECT_EQ(audit(), (std::vector<std::string>{"config_saved|llm", "rehydrated|"}));
  // operation_calls records approval requests to the core. It stays empty because neither the
  // stored nor the new provider is codex.
  EXPECT_TRUE(fakes_.core->operation_calls().empty()) << "no approval asked outside codex";

  // A save that drops nothing hands no drop list on.
  EXPECT_EQ(call("secret_set", {{"scope", "llm"}, {"name", "LLM_MODEL"}, {"value", "m"}}), kNull);
  // The last push is the LLM_MODEL save's rehydration.
  EXPECT_EQ(json::parse(fakes_.core->pushed().back()).contains("drop"), false);
}

TEST_F(SecretCommands, CodexAsTargetNeedsTheApprovalFirst) {
  // One row per case: the vault and optional .env contents, the values sent, whether a core runs,
  // the approval status scripted, and whether an approval request is expected.
  struct Row {
    const char* name;
    Vault before;
    std::optional<std::string> env;
    json values;
    bool core;
    std::optional<std::string> approval;  // scripted status
    std::string answer;
    bool asked;  // the approval was asked for
  };
  const Vault codex = {{"llm/LLM_PROVIDER", "codex"}};
  const Vault openai = {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-o"}};
  const std::string complete = err_answer(kCompleteCodexApproval);
  // The approval is asked whenever codex is the current provider (read trimmed from the vault, or
  // from .env) or the target. Only "approved" lets the save through. Leaving codex asks nothing,
  // and with no core running nothing is asked. A sent " codex" is not trimmed, so it is an unknown
  // provider and is refused before any request.
  const Row rows[] = {
      {"codex stored, pending", codex, std::nullopt, {{"LLM_MODEL", "m"}}, true, "pending", complete, true},
      {"codex stored, approved", codex, std::nullopt, {{"LLM_MODEL", "m"}}, true, "approved", kNull, true},
      {"codex stored, no core", codex, std::nullopt, {{"LLM_MODEL", "m"}}, false, std::nullopt,
       err_answer(kCoreNotRunning), false},
      {"codex stored with spaces", {{"llm/LLM_PROVIDER", " codex "}}, std::nullopt, {{"LLM_MODEL", "m"}}, true,
       "signed_out", complete, true},
      {"codex from .env", {}, "LLM_PROVIDER=codex\n", {{"LLM_MODEL", "m"}}, true, "expired", complete, true},
      {"switching to codex", openai, std::nullopt, {{"LLM_PROVIDER", "codex"}}, true, "pending", complete, true},
      {"switching away from codex", codex, std::nullopt, {{"LLM_PROVIDER", "openai"}, {"LLM_API_KEY", "sk"}}, true,
       "pending", kNull, false},
      {"a sent provider is taken untrimmed", openai, std::nullopt, {{"LLM_PROVIDER", " codex"}}, true, "pending",
       err_answer(secrets::kUnknownProvider), false},
  };
  for (const Row& row : rows) {
    reset(row.before);
    // .env is removed on every row so only the row with env text sees a provider from the file.
    std::filesystem::remove(env_file());
    if (row.env) tarn::testing::write_text(env_file(), *row.env);
    if (row.core) {
      core_running();
    } else {
      // Both the endpoint's failure and an emptied supervisor handle are set, so the command finds
      // no live core.
      fakes_.core->endpoint = fail(std::string(kCoreNotRunning));
      app_state(app_).supervisor->live.lock()->reset();
    }
    if (row.approval) script_approval(*row.approval);
    const auto asked_before = fakes_.core->operation_calls().size();
    EXPECT_EQ(call("secret_set_many", {{"scope", "llm"}, {"values", row.values}}), row.answer) << row.name;
    // Exactly one approval request when asked, none otherwise, counted against the mark just
    // taken.
    EXPECT_EQ(fakes_.core->operation_calls().size() - asked_before, row.asked ? 1u : 0u) << row.name;
    if (row.answer != kNull) {
      EXPECT_EQ(vault(), row.before) << row.name;
      EXPECT_TRUE(audit().empty()) << row.name;
    }
  }
}

TEST_F(SecretCommands, RemovingTheApiKeyRemovesTheActiveProvidersSlot) {
  // The stored provider has spaces around it, and the key is paused, to show the slot is found
  // from the trimmed name.
  reset({{"llm/LLM_PROVIDER", " openai "}, {"llm/LLM_API_KEY", "sk-o"}, {"llm/LLM_API_KEY.disabled", "1"},
         {"llm-provider/openai", "sk-o"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "openai,groq"}});
  // Removing LLM_API_KEY also drops its ".disabled" marker and the openai slot, and the index
  // shrinks to "groq". LLM_PROVIDER keeps its stored spacing.
  EXPECT_EQ(call("secret_delete", {{"scope", "llm"}, {"name", "LLM_API_KEY"}}), ok_answer(true));
  EXPECT_EQ(vault(), (Vault{{"llm/LLM_PROVIDER", " openai "}, {"llm-provider/groq", "sk-g"},
                            {"llm-provider/_index", "groq"}}));

  // Another llm name leaves the slots alone.
  reset({{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_MODEL", "m"}, {"llm-provider/openai", "sk-o"},
         {"llm-provider/_index", "openai"}});
  // Removing any other llm name changes no slot and no index.
  EXPECT_EQ(call("secret_delete", {{"scope", "llm"}, {"name", "LLM_MODEL"}}), ok_answer(true));
  EXPECT_EQ(vault(), (Vault{{"llm/LLM_PROVIDER", "openai"}, {"llm-provider/openai", "sk-o"},
                            {"llm-provider/_index", "openai"}}));
}

// ---- Zerodha guards ----

TEST_F(SecretCommands, ZerodhaKeysStayWhileASessionIsHeld) {
  struct Row {
    const char* name;
    std::optional<std::string> token;
    std::string credential;
    std::string answer;
  };
  const std::string disconnect_first = err_answer(secrets::kDisconnectZerodhaFirst);
  // The token itself is always refused with kUseDisconnect, even when stored empty. The key and
  // the secret are refused only while a non-empty token is stored, so an empty token counts as no
  // session for them.
  const Row rows[] = {
      {"the token itself", "tok", "PORTFOLIO_KITE_ACCESS_TOKEN", err_answer(secrets::kUseDisconnect)},
      {"the token itself, stored empty", "", "PORTFOLIO_KITE_ACCESS_TOKEN", err_answer(secrets::kUseDisconnect)},
      {"the key with a token", "tok", "PORTFOLIO_KITE_API_KEY", disconnect_first},
      {"the secret with a token", "tok", "ZERODHA_KITE_API_SECRET", disconnect_first},
      {"the key with an empty token", "", "PORTFOLIO_KITE_API_KEY", ok_answer(true)},
      {"the secret without a token", std::nullopt, "ZERODHA_KITE_API_SECRET", ok_answer(true)},
  };
  for (const Row& row : rows) {
    Vault before = {{"portfolio/PORTFOLIO_KITE_API_KEY", "k"}, {"portfolio/ZERODHA_KITE_API_SECRET", "s"}};
    if (row.token) before["portfolio/PORTFOLIO_KITE_ACCESS_TOKEN"] = *row.token;
    reset(before);
    EXPECT_EQ(call("secret_delete", {{"scope", "portfolio"}, {"name", row.credential}}), row.answer) << row.name;
    Vault after = before;
    // Only a successful removal may change the vault, and then just the one named key.
    if (row.answer == ok_answer(true)) after.erase("portfolio/" + row.credential);
    EXPECT_EQ(vault(), after) << row.name;
  }
}

// ---- what a running core is told ----

TEST_F(SecretCommands, RemovalsAndPausesTellARunningCore) {
  core_running();
  struct Row {
    const char* name;
    Vault before;
    std::string command;
    std::string scope;
    std::string credential;
    // push_answer is what the core link returns for every push of the row, so a refused row fails
    // its first push.
    Status push;  // every push's answer
    std::string answer;
    std::vector<std::string> pushed;
    std::vector<std::string> audit;
    Vault after;
  };
  // The voice key is stored paused, so a removal must take its marker as well.
  const Vault voice = {{"voice/VOICE_GEMINI_API_KEY", "k"}, {"voice/VOICE_GEMINI_API_KEY.disabled", "1"}};
  const Vault secret = {{"portfolio/ZERODHA_KITE_API_SECRET", "s"}};
  const Status refused = fail(std::string("runtime config rejected (HTTP 500)"));
  // A voice key removal drops the key together with VOICE_GEMINI_MODEL, then rehydrates with the
  // empty payload. A refused drop still deletes locally but skips the rehydration and logs
  // drop_failed. A host-only name is not dropped on removal, yet is dropped on a pause. A
  // never-stored name answers false but is still dropped. A resume pushes the key with its model,
  // and a refused rehydration is logged as rehydrate_failed.
  const Row rows[] = {
      {"removal of the voice key", voice, "secret_delete", "voice", "VOICE_GEMINI_API_KEY", Ok{}, ok_answer(true),
       {drop("voice", {"VOICE_GEMINI_API_KEY", "VOICE_GEMINI_MODEL"}), kEmptyPayload}, {"rehydrated|"}, {}},
      {"a refused drop after a removal", voice, "secret_delete", "voice", "VOICE_GEMINI_API_KEY", refused,
       err_answer("credential deleted locally but the running core" + std::string(30, ' ') +
                  "refused to release it: runtime config rejected (HTTP 500)"),
       {drop("voice", {"VOICE_GEMINI_API_KEY", "VOICE_GEMINI_MODEL"})},
       {"drop_failed|voice/VOICE_GEMINI_API_KEY"}, {}},
      {"removal of a host-only name", secret, "secret_delete", "portfolio", "ZERODHA_KITE_API_SECRET", Ok{},
       ok_answer(true), {kEmptyPayload}, {"rehydrated|"}, {}},
      {"removal of a name never stored", {}, "secret_delete", "voice", "VOICE_GEMINI_MODEL", Ok{}, ok_answer(false),
       {drop("voice", {"VOICE_GEMINI_MODEL"}), kEmptyPayload}, {"rehydrated|"}, {}},
      {"pause of a host-only name", secret, "pause", "portfolio", "ZERODHA_KITE_API_SECRET", Ok{}, kNull,
       {drop("portfolio", {"ZERODHA_KITE_API_SECRET"}), kEmptyPayload},
       {"key_paused|portfolio/ZERODHA_KITE_API_SECRET", "rehydrated|"},
       {{"portfolio/ZERODHA_KITE_API_SECRET", "s"}, {"portfolio/ZERODHA_KITE_API_SECRET.disabled", "1"}}},
      {"pause of the voice key", {{"voice/VOICE_GEMINI_API_KEY", "k"}}, "pause", "voice", "VOICE_GEMINI_API_KEY", Ok{},
       kNull, {drop("voice", {"VOICE_GEMINI_API_KEY", "VOICE_GEMINI_MODEL"}), kEmptyPayload},
       {"key_paused|voice/VOICE_GEMINI_API_KEY", "rehydrated|"},
       {{"voice/VOICE_GEMINI_API_KEY", "k"}, {"voice/VOICE_GEMINI_API_KEY.disabled", "1"}}},
      {"a refused drop after a pause", {{"voice/VOICE_GEMINI_MODEL", "m"}}, "pause", "voice", "VOICE_GEMINI_MODEL",
       refused,
       err_answer("paused here, but the running core kept the key until it restarts: runtime config rejected (HTTP "
                  "500)"),
       {drop("voice", {"VOICE_GEMINI_MODEL"})}, {"key_paused|voice/VOICE_GEMINI_MODEL"},
       {{"voice/VOICE_GEMINI_MODEL", "m"}, {"voice/VOICE_GEMINI_MODEL.disabled", "1"}}},
      {"resume", voice, "resume", "voice", "VOICE_GEMINI_API_KEY", Ok{}, kNull,
       {R"({"set":[{"scope":"voice","values":{"VOICE_GEMINI_API_KEY":"k","VOICE_GEMINI_MODEL":"gemini-3.5-transcribe-live"}}]})"},
       {"key_resumed|voice/VOICE_GEMINI_API_KEY", "rehydrated|"}, {{"voice/VOICE_GEMINI_API_KEY", "k"}}},
      {"a refused rehydration after a resume", voice, "resume", "voice", "VOICE_GEMINI_API_KEY", refused,
       err_answer("the running core rejected the new credentials: runtime config rejected (HTTP 500)"),
       {R"({"set":[{"scope":"voice","values":{"VOICE_GEMINI_API_KEY":"k","VOICE_GEMINI_MODEL":"gemini-3.5-transcribe-live"}}]})"},
       {"key_resumed|voice/VOICE_GEMINI_API_KEY", "rehydrate_failed|runtime config rejected (HTTP 500)"},
       {{"voice/VOICE_GEMINI_API_KEY", "k"}}},
  };
  for (const Row& row : rows) {
    reset(row.before);
    fakes_.core->push_answer = row.push;
    const auto mark = fakes_.core->pushed().size();
    json args = {{"scope", row.scope}, {"name", row.credential}};
    std::string command = row.command;
    // "pause" and "resume" are shorthands for secret_set_enabled, with enabled true only for
    // resume.
    if (command != "secret_delete") {
      args["enabled"] = command == "resume";
      command = "secret_set_enabled";
    }
    EXPECT_EQ(call(command, args), row.answer) << row.name;
    EXPECT_EQ(pushed_since(mark), row.pushed) << row.name;
    EXPECT_EQ(audit(), row.audit) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
  }
}

TEST_F(SecretCommands, WithNoCoreRunningNothingIsPushed) {
  // Without core_running the pause and the removal still change the vault and the audit, but log
  // no rehydrated entry and push nothing.
  reset({{"voice/VOICE_GEMINI_API_KEY", "k"}});
  EXPECT_EQ(call("secret_set_enabled", {{"scope", "voice"}, {"name", "VOICE_GEMINI_API_KEY"}, {"enabled", false}}),
            kNull);
  EXPECT_EQ(vault(), (Vault{{"voice/VOICE_GEMINI_API_KEY", "k"}, {"voice/VOICE_GEMINI_API_KEY.disabled", "1"}}));
  EXPECT_EQ(audit(), std::vector<std::string>{"key_paused|voice/VOICE_GEMINI_API_KEY"});
  EXPECT_EQ(call("secret_delete", {{"scope", "voice"}, {"name", "VOICE_GEMINI_API_KEY"}}), ok_answer(true));
  EXPECT_TRUE(vault().empty()) << "the marker goes with the key";
  EXPECT_TRUE(fakes_.core->pushed().empty());
}

// ---- the account-operation lock ----

// A save holds the lock through its rehydration; a second save waits for it
// and asks the gate only once it has the lock. The status and the gateway
// settings do not wait.
TEST_F(SecretCommands, ChangingCommandsRunOneAtATime) {
  core_running();
  reset({{"gateway/EMAIL_ADDRESS", "a@example.com"}});
  // hold_pushes holds every push until release, so the first save waits inside its rehydration
  // while holding the account-operation lock.
  const auto hold = fakes_.core->hold_pushes();
  auto first = start("secret_set", {{"scope", "gateway"}, {"name", "DISCORD_ENABLED"}, {"value", "1"}});
  ASSERT_TRUE(hold->wait_arrived()) << "the first save reached its push";
  auto second = start("secret_set", {{"scope", "gateway"}, {"name", "SLACK_ENABLED"}, {"value", "1"}});
  auth::SessionContext& session = *app_state(app_).session;
  // Polls for up to 400 × 5 ms = 2 s until the second save is queued on the lock.
  for (int i = 0; i < 400 && session.account_operation.waiter_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session.account_operation.waiter_count(), 1u) << "the second waits for the lock";

  // Reads do not take the lock. gateway_values already shows DISCORD_ENABLED, which the held save
  // stored before its push.
  EXPECT_EQ(call("gateway_values"), R"({"ok":{"DISCORD_ENABLED":"1","EMAIL_ADDRESS":"a@example.com"}})");
  EXPECT_EQ(call("secret_status", {{"scope", "gateway"}, {"names", {"SLACK_ENABLED"}}}),
            R"({"ok":{"scope":"gateway","secrets":[{"enabled":true,"name":"SLACK_ENABLED","present":false}]}})");
  EXPECT_FALSE(first->answered());
  EXPECT_FALSE(second->answered());

  // Were the second to ask the gate before the lock, it would have passed.
  fakes_.account->gate = "Sign in before using the research core.";
  hold->release();
  EXPECT_EQ(first->wait(), kNull);
  // The second save asked the gate only after the lock, so the gate's sentence refuses it, its
  // value is never stored, and the audit holds just the first save's two entries.
  EXPECT_EQ(second->wait(), err_answer("Sign in before using the research core."));
  EXPECT_FALSE(vault().contains("gateway/SLACK_ENABLED"));
  EXPECT_EQ(audit(), (std::vector<std::string>{"config_saved|gateway", "rehydrated|"}));

  // Both go through once the gate lets them: one after the other.
  fakes_.account->gate.reset();
  // A new hold catches the removal at its drop document, so the removal is the one holding the
  // lock this time.
  const auto second_hold = fakes_.core->hold_pushes();
  auto third = start("secret_delete", {{"scope", "gateway"}, {"name", "DISCORD_ENABLED"}});
  ASSERT_TRUE(second_hold->wait_arrived()) << "the removal reached its drop document";
  auto fourth = start("secret_set", {{"scope", "gateway"}, {"name", "DISCORD_ENABLED"}, {"value", "2"}});
  for (int i = 0; i < 400 && session.account_operation.waiter_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session.account_operation.waiter_count(), 1u);
  EXPECT_FALSE(fourth->answered());
  second_hold->release();
  EXPECT_EQ(third->wait(), ok_answer(true));
  EXPECT_EQ(fourth->wait(), kNull);
  // The final "2" shows the save waited for the removal and ran after it.
  EXPECT_EQ(vault().at("gateway/DISCORD_ENABLED"), "2") << "the save ran after the removal";
}

// With the program's own services every command reaches its body, which
// answers the gate's sentence before it reads anything.
TEST_F(SecretCommands, TheProgramsServicesAnswerTheGatesSentence) {
  // Builds an App with the program's real services from host_services and build_runtime_trust
  // instead of the fixture's, over a fresh app state.
  shell::App app(std::make_shared<shell::Core>());
  app.manage(make_app_state(10s));
  app.manage(std::make_shared<Services>(host_services(core::build_runtime_trust())));
  // require_core_access returns the refusal text for a user who has not signed in, so a value is
  // expected here.
  const auto gate = app_services(app).account->require_core_access(app);
  ASSERT_TRUE(gate.has_value()) << "the gate refuses a new user";
  reset({{"llm/LLM_MODEL", "m"}});
  const std::pair<std::string, json> calls[] = {
      {"secret_status", {{"scope", "llm"}, {"names", {"LLM_MODEL"}}}},
      {"secret_set", {{"scope", "llm"}, {"name", "LLM_MODEL"}, {"value", "x"}}},
      {"secret_set_many", {{"scope", "llm"}, {"values", {{"LLM_MODEL", "x"}}}}},
      {"secret_delete", {{"scope", "llm"}, {"name", "LLM_MODEL"}}},
      {"secret_set_enabled", {{"scope", "llm"}, {"name", "LLM_MODEL"}, {"enabled", false}}},
      {"gateway_values", json::object()},
  };
  for (const auto& [command, args] : calls) {
    auto reply = std::make_shared<test::WaitedReply>();
    // dispatch returns true when it finds the command, and the answer then arrives on the waited
    // reply.
    ASSERT_TRUE(command_dispatcher().dispatch(app, shell::Invocation(command, json(args), "main", reply))) << command;
    EXPECT_EQ(reply->wait(), err_answer(*gate)) << command;
  }
  // No command wrote anything, since each answered the gate before reading the vault.
  EXPECT_EQ(vault(), (Vault{{"llm/LLM_MODEL", "m"}}));
}

}  // namespace
}  // namespace tarn::app
