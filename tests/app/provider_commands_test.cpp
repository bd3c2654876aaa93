// The model-provider commands through the program's dispatcher, over the
// in-memory vault, a recording audit port and the fake core link: the exact
// answers, the vault entries after each command, the audit lines, the
// documents pushed to a running core, the approval status of "codex", and
// which commands wait for the account-operation lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/provider_commands.hpp"
#include "app/state.hpp"
#include "core/runtime_trust.hpp"
#include "paths/paths.hpp"
#include "secrets/provider_slots.hpp"
#include "secrets/transaction.hpp"
#include "support/temp_env.hpp"
#include "support/vault_app.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using secrets::MemoryBackend;
using secrets::StoreError;
using Vault = std::map<std::string, std::string>;
using OperationAnswer = test::FakeCoreLink::OperationAnswer;

// The data directory, and with it ".env", lies in a folder of this process.
const tarn::testing::PrivateDataHome data_home;

// Exact answer strings from the test helpers; rows compare whole answers as text, so any extra
// member or change of order fails.
std::string ok_null() { return test::ok_answer(nullptr); }
std::string err(std::string_view text) { return test::err_answer(text); }

// The credential payload a running core receives for these llm values.
std::string payload(const Vault& llm_values, std::optional<std::vector<std::string>> dropped = std::nullopt) {
  json doc = json::object();
  if (dropped) doc["drop"] = json{{"llm", *dropped}};
  doc["set"] = json::array();
  if (!llm_values.empty()) doc["set"].push_back(json{{"scope", "llm"}, {"values", llm_values}});
  return doc.dump();
}

// openai is active with its key in its slot; groq has a slot too.
const Vault kTwoProviders = {
    {"llm/LLM_PROVIDER", "openai"},       {"llm/LLM_API_KEY", "sk-o"},          {"llm/LLM_MODEL", "m-o"},
    {"llm/LLM_BASE_URL", "https://o.example/"}, {"llm-provider/openai", "sk-o"}, {"llm-provider/groq", "sk-g"},
    {"llm-provider/_index", "openai,groq"},
};

// script_status makes the fake core answer llm.codexStatus with HTTP 200 and the given body;
// listing calls llm_provider_keys with no arguments.
class ProviderCommands : public test::VaultApp {
 protected:
  void script_status(const std::string& body) { fakes_.core->script("llm.codexStatus", core::CoreReply{200, body}); }
  std::string listing() { return call("llm_provider_keys"); }
};

// Checks run in the order of the test name: the key first, then the codex rule, then the provider
// id. Codex with an empty key gets the paste-key error and not the codex error, which shows the
// key check comes first. Keys are trimmed of blanks, including a multi-byte one, before the
// 16,384-byte limit applies, and control characters inside are refused. A successful write on an
// empty vault stores only the slot and the index.
TEST_F(ProviderCommands, KeySetChecksTheKeyThenCodexThenTheId) {
  struct Row {
    const char* name;
    std::string provider;
    std::string key;
    std::string answer;
    Vault after;  // empty: nothing written
  };
  // Exactly at the limit: the first row pads it with two spaces and a line feed, which trimming
  // removes, and the second row adds one more byte.
  const std::string longest(16'384, 'k');
  const Row rows[] = {
      {"16,384 bytes after trimming", "openai", "  " + longest + "\n", ok_null(),
       {{"llm-provider/openai", longest}, {"llm-provider/_index", "openai"}}},
      {"16,385 bytes", "openai", longest + "k", err(kPasteProviderKey), {}},
      {"blanks only", "openai", " \t\xE3\x80\x80 ", err(kPasteProviderKey), {}},
      {"a tab inside", "openai", "sk\tx", err(kPasteProviderKey), {}},
      {"DEL inside", "openai", "sk\x7Fx", err(kPasteProviderKey), {}},
      {"U+0085 inside", "openai", "sk\xC2\x85x", err(kPasteProviderKey), {}},
      {"codex with an empty key", "codex", "", err(kPasteProviderKey), {}},
      {"codex with a key", "codex", "sk", err(kCodexTakesNoKey), {}},
      {"not a provider id", "Open-AI", "sk", err("'Open-AI' is not a provider id."), {}},
  };
  for (const Row& row : rows) {
    // Each row starts from an empty vault and an empty audit, so no row sees another row's writes.
    reset();
    EXPECT_EQ(call("llm_provider_key_set", {{"provider", row.provider}, {"key", row.key}}), row.answer) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
    const bool written = !row.after.empty();
    // The audit line has nothing after the bar; it is written only when the vault changed.
    EXPECT_EQ(audit(), written ? std::vector<std::string>{"llm_provider_key_set|"} : std::vector<std::string>{})
        << row.name;
  }
  // This test never starts the core, so no document may have been pushed.
  EXPECT_TRUE(fakes_.core->pushed().empty()) << "no core runs";
}

// A new key for the active provider replaces both its slot and llm/LLM_API_KEY, and the whole llm
// scope is pushed with an extra "rehydrated|" audit line; a key for another provider only adds its
// slot and appends it to the index, with no push.
TEST_F(ProviderCommands, KeySetRehydratesOnlyForTheActiveProvider) {
  core_running();
  struct Row {
    const char* name;
    std::string provider;
    Vault after;
    std::vector<std::string> pushed;
  };
  const Row rows[] = {
      {"the active provider", "openai",
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-new"}, {"llm/LLM_MODEL", "m-o"},
        {"llm/LLM_BASE_URL", "https://o.example/"}, {"llm-provider/openai", "sk-new"}, {"llm-provider/groq", "sk-g"},
        {"llm-provider/_index", "openai,groq"}},
       {payload({{"LLM_API_KEY", "sk-new"}, {"LLM_BASE_URL", "https://o.example/"}, {"LLM_MODEL", "m-o"},
                 {"LLM_PROVIDER", "openai"}})}},
      {"another provider", "mistral",
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-o"}, {"llm/LLM_MODEL", "m-o"},
        {"llm/LLM_BASE_URL", "https://o.example/"}, {"llm-provider/openai", "sk-o"}, {"llm-provider/groq", "sk-g"},
        {"llm-provider/mistral", "sk-new"}, {"llm-provider/_index", "openai,groq,mistral"}},
       {}},
  };
  for (const Row& row : rows) {
    reset(kTwoProviders);
    // Counting pushes before the call lets each row compare only its own pushes, since the fake
    // core keeps every push of the test.
    const auto pushes_before = fakes_.core->pushed().size();
    EXPECT_EQ(call("llm_provider_key_set", {{"provider", row.provider}, {"key", " sk-new "}}), ok_null()) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
    const auto pushed = fakes_.core->pushed();
    EXPECT_EQ(std::vector<std::string>(pushed.begin() + static_cast<std::ptrdiff_t>(pushes_before), pushed.end()),
              row.pushed)
        << row.name;
    std::vector<std::string> expected_audit = {"llm_provider_key_set|"};
    if (!row.pushed.empty()) expected_audit.push_back("rehydrated|");
    EXPECT_EQ(audit(), expected_audit) << row.name;
  }
}

// Activation normalises the base URL: scheme and host to lower case, a slash after a bare host,
// http's port 80 dropped, any other port kept, blanks trimmed. URLs with a user or password, a
// scheme other than http or https, no host, no scheme or an opaque path are refused. A null or
// blank URL clears the stored one, and the push then names LLM_BASE_URL under "drop". The model is
// trimmed, so " m-2 " is stored as "m-2".
TEST_F(ProviderCommands, ActivationChecksAndStoresTheBaseUrl) {
  core_running();
  struct Row {
    const char* name;
    json base_url;
    std::string answer;
    std::optional<std::string> stored;  // the base URL after; unused on a refusal
    std::optional<std::vector<std::string>> dropped;
  };
  const std::string invalid = err(kInvalidBaseUrl);
  const Row rows[] = {
      {"a bare host gains a slash", "https://api.example.com", ok_null(), "https://api.example.com/", std::nullopt},
      {"upper-case scheme and host", "HTTPS://API.Example.COM/v1", ok_null(), "https://api.example.com/v1", std::nullopt},
      {"the default port is dropped", "http://h.example:80/x?y=1", ok_null(), "http://h.example/x?y=1", std::nullopt},
      {"another port stays", "https://h.example:8443", ok_null(), "https://h.example:8443/", std::nullopt},
      {"blanks around", "\t https://h.example \n", ok_null(), "https://h.example/", std::nullopt},
      {"the stored URL again", "https://o.example/", ok_null(), "https://o.example/", std::nullopt},
      {"a user name", "https://user@h.example", invalid, {}, {}},
      {"a password", "https://:pw@h.example", invalid, {}, {}},
      {"ftp", "ftp://h.example/", invalid, {}, {}},
      {"no host", "http://", invalid, {}, {}},
      {"no scheme", "h.example/v1", invalid, {}, {}},
      {"an opaque path", "mailto:a@h.example", invalid, {}, {}},
      {"null clears it", nullptr, ok_null(), std::nullopt, std::vector<std::string>{"LLM_BASE_URL"}},
      {"blank clears it", "  ", ok_null(), std::nullopt, std::vector<std::string>{"LLM_BASE_URL"}},
  };
  for (const Row& row : rows) {
    reset(kTwoProviders);
    const auto pushes_before = fakes_.core->pushed().size();
    // baseUrl is passed as json so that the null row sends JSON null instead of a string.
    EXPECT_EQ(call("llm_provider_activate", {{"provider", "openai"}, {"model", " m-2 "}, {"baseUrl", row.base_url}}),
              row.answer)
        << row.name;
    // A refusal must leave the vault, the audit and the push count exactly as they were.
    if (row.answer != ok_null()) {
      EXPECT_EQ(vault(), kTwoProviders) << row.name;
      EXPECT_TRUE(audit().empty()) << row.name;
      EXPECT_EQ(fakes_.core->pushed().size(), pushes_before) << row.name;
      continue;
    }
    // The expected state derives from kTwoProviders: the model becomes "m-2", and the base URL is
    // replaced or erased; the pushed values mirror the llm entries.
    Vault after = kTwoProviders;
    after["llm/LLM_MODEL"] = "m-2";
    Vault core_values = {{"LLM_API_KEY", "sk-o"}, {"LLM_MODEL", "m-2"}, {"LLM_PROVIDER", "openai"}};
    if (row.stored) {
      after["llm/LLM_BASE_URL"] = *row.stored;
      core_values["LLM_BASE_URL"] = *row.stored;
    } else {
      after.erase("llm/LLM_BASE_URL");
    }
    EXPECT_EQ(vault(), after) << row.name;
    EXPECT_EQ(audit(), (std::vector<std::string>{"llm_provider_activated|", "rehydrated|"})) << row.name;
    const auto pushed = fakes_.core->pushed();
    // With the core running, every successful activation pushes exactly one document.
    ASSERT_EQ(pushed.size(), pushes_before + 1) << row.name << ": activation always rehydrates";
    EXPECT_EQ(pushed.back(), payload(core_values, row.dropped)) << row.name;
  }
}

// All of these checks precede any write: a model over 160 bytes, blank or holding a line feed is
// refused, the provider id must match exactly, and a provider without a stored key is refused with
// a sentence that names it.
TEST_F(ProviderCommands, ActivationRefusesBeforeWriting) {
  struct Row {
    const char* name;
    std::string provider;
    std::string model;
    std::string answer;
  };
  const Row rows[] = {
      {"a model of 160 bytes", "groq", std::string(160, 'm'), ok_null()},
      {"a model of 161 bytes", "groq", std::string(161, 'm'), err(kChooseModel)},
      {"a blank model", "groq", " \t ", err(kChooseModel)},
      {"a model with a line feed", "groq", "m\n2", err(kChooseModel)},
      {"an upper-case provider", "Groq", "m", err(secrets::kUnknownProvider)},
      {"a provider with a blank", "groq ", "m", err(secrets::kUnknownProvider)},
      {"a provider without a key", "mistral", "m", err("Connect mistral with its own key first.")},
  };
  for (const Row& row : rows) {
    // openai is active with a legacy key only, which adoption would copy.
    reset({{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-o"}, {"llm-provider/groq", "sk-g"},
           {"llm-provider/_index", "groq"}});
    EXPECT_EQ(call("llm_provider_activate", {{"provider", row.provider}, {"model", row.model}, {"baseUrl", nullptr}}),
              row.answer)
        << row.name;
    if (row.answer == ok_null()) {
      EXPECT_EQ(vault(), (Vault{{"llm/LLM_PROVIDER", "groq"}, {"llm/LLM_API_KEY", "sk-g"}, {"llm/LLM_MODEL", row.model},
                                {"llm-provider/openai", "sk-o"}, {"llm-provider/groq", "sk-g"},
                                {"llm-provider/_index", "groq,openai"}}))
          << row.name << ": adopted, switched, and the key taken from the slot";
      // The core is not running in this test, so there is no rehydration and only one audit line.
      EXPECT_EQ(audit(), std::vector<std::string>{"llm_provider_activated|"}) << row.name << ": no core to rehydrate";
    } else {
      EXPECT_EQ(vault(), (Vault{{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-o"},
                                {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "groq"}}))
          << row.name << ": adoption abandoned too";
      EXPECT_TRUE(audit().empty()) << row.name;
    }
  }
}

// With the core stopped the answer comes before the core is asked. A pending approval refuses
// without writing. Once approved, codex becomes active with its model, the API key and base URL
// entries are removed, and the push drops both.
TEST_F(ProviderCommands, CodexActivationNeedsTheApproval) {
  const json args = {{"provider", "codex"}, {"model", "gpt-x"}, {"baseUrl", nullptr}};
  reset(kTwoProviders);
  EXPECT_EQ(call("llm_provider_activate", args), err("The core is not running yet.")) << "core stopped";
  EXPECT_TRUE(fakes_.core->operation_calls().empty());

  core_running();
  // A pending status must carry a numeric deadline, or CodexStatusAnswers shows it would be
  // refused for that reason instead.
  script_status(R"({"ok":true,"status":"pending","expires_at":1700000000})");
  EXPECT_EQ(call("llm_provider_activate", args), err(kCompleteCodexApproval)) << "pending";
  EXPECT_EQ(vault(), kTwoProviders);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(fakes_.core->pushed().empty());

  script_status(R"({"ok":true,"status":"approved"})");
  EXPECT_EQ(call("llm_provider_activate", args), ok_null()) << "approved";
  EXPECT_EQ(vault(), (Vault{{"llm/LLM_PROVIDER", "codex"}, {"llm/LLM_MODEL", "gpt-x"}, {"llm-provider/openai", "sk-o"},
                            {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "openai,groq"}}));
  EXPECT_EQ(audit(), (std::vector<std::string>{"llm_provider_activated|", "rehydrated|"}));
  EXPECT_EQ(fakes_.core->pushed(),
            std::vector<std::string>{payload({{"LLM_MODEL", "gpt-x"}, {"LLM_PROVIDER", "codex"}},
                                             std::vector<std::string>{"LLM_API_KEY", "LLM_BASE_URL"})});
  // Two status calls, the pending and the approved one, each as the host and without query or
  // body; the stopped-core attempt made none.
  const test::FakeCoreLink::OperationCall asked{"llm.codexStatus", std::nullopt, std::nullopt, true};
  EXPECT_EQ(fakes_.core->operation_calls(), std::vector<test::FakeCoreLink::OperationCall>(2, asked))
      << "asked as the host, without query or body";
}

// The active provider comes first, even codex with no key, followed by every provider whose slot
// holds a key, in index order; an empty slot such as mistral's is left out, and the active
// provider is never listed twice.
TEST_F(ProviderCommands, TheListingPutsTheActiveProviderFirst) {
  struct Row {
    const char* name;
    Vault before;
    std::optional<std::string> env;
    std::string answer;
    Vault after;
  };
  const Row rows[] = {
      {"neither an active provider nor keys", {}, std::nullopt, R"({"ok":[]})", {}},
      {"codex active and two keyed providers",
       {{"llm/LLM_PROVIDER", "codex"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/openai", "sk-o"},
        {"llm-provider/mistral", ""}, {"llm-provider/_index", "groq,mistral,openai"}},
       std::nullopt,
       R"({"ok":[{"provider":"codex","stored":false,"active":true},{"provider":"groq","stored":true,"active":false},)"
       R"({"provider":"openai","stored":true,"active":false}]})",
       {}},
      {"the active provider is not listed twice",
       {{"llm/LLM_PROVIDER", "openai"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/openai", "sk-o"},
        {"llm-provider/_index", "groq,openai"}},
       std::nullopt,
       R"({"ok":[{"provider":"openai","stored":true,"active":true},{"provider":"groq","stored":true,"active":false}]})",
       {}},
      {"the environment provider, after adoption",
       {{"llm/LLM_API_KEY", "sk-g"}},
       "LLM_PROVIDER=groq\n",
       R"({"ok":[{"provider":"groq","stored":true,"active":true}]})",
       {{"llm/LLM_API_KEY", "sk-g"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "groq"}}},
  };
  for (const Row& row : rows) {
    reset(row.before);
    // The environment file is removed before every row so that only the row that writes one sees
    // it.
    std::filesystem::remove(env_file());
    if (row.env) tarn::testing::write_text(env_file(), *row.env);
    EXPECT_EQ(listing(), row.answer) << row.name;
    // An empty after means the listing must leave the vault untouched.
    EXPECT_EQ(vault(), row.after.empty() ? row.before : row.after) << row.name;
    EXPECT_TRUE(audit().empty()) << row.name;
  }
  EXPECT_TRUE(fakes_.core->pushed().empty());
}

// Removing the active provider deletes its slot and llm/LLM_API_KEY but keeps provider, model and
// base URL, and pushes a drop of the key; removing another provider touches only its slot and
// index entry. Removing an unknown provider still rewrites the index without empty entries,
// non-ids and repeats, so ",groq,,Groq,groq" becomes "groq". Removing codex while it is active
// drops a leftover API key.
TEST_F(ProviderCommands, RemovalAndTheListingAfterIt) {
  core_running();
  const Vault codex_active = {{"llm/LLM_PROVIDER", "codex"}, {"llm/LLM_API_KEY", "stale"}, {"llm-provider/groq", "sk-g"},
                              {"llm-provider/_index", "groq"}};
  struct Row {
    const char* name;
    Vault before;
    std::string provider;
    std::string answer;
    Vault after;
    bool rehydrated;
    std::string listing;
  };
  const Row rows[] = {
      {"the active provider",
       kTwoProviders,
       "openai",
       ok_null(),
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_MODEL", "m-o"}, {"llm/LLM_BASE_URL", "https://o.example/"},
        {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "groq"}},
       true,
       R"({"ok":[{"provider":"openai","stored":false,"active":true},{"provider":"groq","stored":true,"active":false}]})"},
      {"another provider",
       kTwoProviders,
       "groq",
       ok_null(),
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-o"}, {"llm/LLM_MODEL", "m-o"},
        {"llm/LLM_BASE_URL", "https://o.example/"}, {"llm-provider/openai", "sk-o"}, {"llm-provider/_index", "openai"}},
       false,
       R"({"ok":[{"provider":"openai","stored":true,"active":true}]})"},
      {"an unknown provider normalises the index",
       {{"llm-provider/groq", "sk-g"}, {"llm-provider/_index", ",groq,,Groq,groq"}},
       "mistral",
       ok_null(),
       {{"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "groq"}},
       false,
       R"({"ok":[{"provider":"groq","stored":true,"active":false}]})"},
      {"codex while active", codex_active, "codex", ok_null(),
       {{"llm/LLM_PROVIDER", "codex"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "groq"}}, true,
       R"({"ok":[{"provider":"codex","stored":false,"active":true},{"provider":"groq","stored":true,"active":false}]})"},
      {"not a provider id", kTwoProviders, "Open.AI", err("'Open.AI' is not a provider id."), kTwoProviders, false,
       ""},
  };
  for (const Row& row : rows) {
    reset(row.before);
    const auto pushes_before = fakes_.core->pushed().size();
    EXPECT_EQ(call("llm_provider_remove", {{"provider", row.provider}}), row.answer) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
    const auto pushed = fakes_.core->pushed();
    if (row.rehydrated) {
      ASSERT_EQ(pushed.size(), pushes_before + 1) << row.name;
      // Only the drop part of the pushed document is checked, as a substring.
      EXPECT_NE(pushed.back().find(R"("drop":{"llm":["LLM_API_KEY"]})"), std::string::npos) << row.name << pushed.back();
      EXPECT_EQ(audit(), (std::vector<std::string>{"llm_provider_removed|", "rehydrated|"})) << row.name;
    } else {
      EXPECT_EQ(pushed.size(), pushes_before) << row.name;
      // A successful answer is audited even when there was nothing to remove, as in the mistral
      // row; an invalid id leaves no audit line.
      EXPECT_EQ(audit(), row.answer == ok_null() ? std::vector<std::string>{"llm_provider_removed|"}
                                                 : std::vector<std::string>{})
          << row.name;
    }
    // The invalid-id row has no listing to compare, marked by an empty string.
    if (!row.listing.empty()) {
      EXPECT_EQ(listing(), row.listing) << row.name;
    }
  }
}

TEST_F(ProviderCommands, AFailedTransactionIsAnsweredWithoutAuditOrPush) {
  core_running();
  reset(kTwoProviders);
  // The first write of the key fails; putting the previous values back works.
  backend_->inject({MemoryBackend::Op::set, "llm/LLM_API_KEY", 1, StoreError::no_storage_access("locked")});
  EXPECT_EQ(call("llm_provider_key_set", {{"provider", "openai"}, {"key", "sk-new"}}),
            err(secrets::kSaveFailedRestored));
  EXPECT_EQ(vault(), kTwoProviders) << "the previous values are back";
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(fakes_.core->pushed().empty());
}

// The core's refusal is passed on after a fixed prefix, yet the vault change is kept and both the
// removal and the failed rehydration, with its reason, are audited.
TEST_F(ProviderCommands, ARefusedPushIsAnsweredWhileTheChangeStays) {
  core_running();
  reset(kTwoProviders);
  fakes_.core->push_answer = fail(std::string("runtime config rejected (HTTP 500)"));
  EXPECT_EQ(call("llm_provider_remove", {{"provider", "openai"}}),
            err("the running core rejected the new credentials: runtime config rejected (HTTP 500)"));
  EXPECT_FALSE(vault().contains("llm/LLM_API_KEY"));
  EXPECT_FALSE(vault().contains("llm-provider/openai"));
  EXPECT_EQ(audit(), (std::vector<std::string>{"llm_provider_removed|",
                                               "rehydrate_failed|runtime config rejected (HTTP 500)"}));
}

// The deadline is always reported as a floating-point number or null; a text deadline becomes
// null, except for pending, which needs a numeric one. Expired and failed gain a fixed detail
// sentence, and extra members are ignored. Anything else is answered with kApprovalUnavailable: a
// status in another case, a missing status, an ok that is not the boolean true, a body that is not
// a JSON object, a repeated member, an HTTP status other than 200, or a failed call.
TEST_F(ProviderCommands, CodexStatusAnswers) {
  core_running();
  struct Row {
    const char* name;
    OperationAnswer reply;
    std::string answer;
  };
  const auto body = [](std::string text) { return OperationAnswer(core::CoreReply{200, std::move(text)}); };
  const std::string unavailable = err(kApprovalUnavailable);
  const Row rows[] = {
      {"an integer deadline", body(R"({"ok":true,"status":"pending","expires_at":1700000000})"),
       R"({"ok":{"status":"pending","detail":null,"expires_at":1700000000.0}})"},
      {"a float deadline", body(R"({"ok":true,"status":"pending","expires_at":1700000000.25})"),
       R"({"ok":{"status":"pending","detail":null,"expires_at":1700000000.25}})"},
      {"a text deadline", body(R"({"ok":true,"status":"approved","expires_at":"1700000000"})"),
       R"({"ok":{"status":"approved","detail":null,"expires_at":null}})"},
      {"pending with a text deadline", body(R"({"ok":true,"status":"pending","expires_at":"1700000000"})"),
       err(kApprovalDeadlineUnavailable)},
      {"pending without a deadline", body(R"({"ok":true,"status":"pending"})"), err(kApprovalDeadlineUnavailable)},
      // The JSON reader refuses a number beyond a double, so no deadline
      // can arrive unbounded.
      {"a deadline beyond a double", body(R"({"ok":true,"status":"pending","expires_at":1e999})"), unavailable},
      {"signed out", body(R"({"status":"signed_out","ok":true,"extra":[1]})"),
       R"({"ok":{"status":"signed_out","detail":null,"expires_at":null}})"},
      {"expired", body(R"({"ok":true,"status":"expired","expires_at":-5})"),
       R"({"ok":{"status":"expired","detail":"Approval expired or needs renewal. Sign in again.","expires_at":-5.0}})"},
      {"failed", body(R"({"ok":true,"status":"failed"})"),
       R"({"ok":{"status":"failed","detail":"Approval could not be completed or saved. Try again.","expires_at":null}})"},
      {"an unknown status", body(R"({"ok":true,"status":"Approved"})"), unavailable},
      {"no status", body(R"({"ok":true})"), unavailable},
      {"ok false", body(R"({"ok":false,"status":"approved"})"), unavailable},
      {"ok as text", body(R"({"ok":"true","status":"approved"})"), unavailable},
      {"not an object", body(R"([{"ok":true,"status":"approved"}])"), unavailable},
      {"not JSON", body("approved"), unavailable},
      {"a repeated member", body(R"({"ok":true,"status":"pending","status":"approved"})"), unavailable},
      {"HTTP 503", OperationAnswer(core::CoreReply{503, R"({"ok":true,"status":"approved"})"}), unavailable},
      {"a failed call", OperationAnswer(Failure{core::CoreCallError{"transport", "The core did not answer.", {}}}),
       unavailable},
  };
  for (const Row& row : rows) {
    fakes_.core->script("llm.codexStatus", row.reply);
    EXPECT_EQ(call("codex_auth_status"), row.answer) << row.name;
  }
  // Each row made exactly one core call.
  EXPECT_EQ(fakes_.core->operation_calls().size(), std::size(rows));

  fakes_.account->gate = "Sign in before using the research core.";
  EXPECT_EQ(call("codex_auth_status"), err("Sign in before using the research core."));
  // The account gate answers first, so the core is not asked again; an endpoint failure is then
  // answered with its own text.
  EXPECT_EQ(fakes_.core->operation_calls().size(), std::size(rows)) << "the gate comes first";
  fakes_.account->gate.reset();
  fakes_.core->endpoint = fail(std::string("The research core is still starting."));
  EXPECT_EQ(call("codex_auth_status"), err("The research core is still starting."));
  // Across the whole test, the vault backend saw no call at all.
  EXPECT_TRUE(backend_->calls().empty()) << "the status reads nothing from the vault";
}

TEST_F(ProviderCommands, CodexStatusRefusesWhenTheAccountChangedDuringTheRequest) {
  core_running();
  script_status(R"({"ok":true,"status":"approved"})");
  // The core call is held open so that the account generation can move while the request is in
  // flight; the answer must then be kAccountChanged, not the status.
  const auto hold = fakes_.core->hold_operation("llm.codexStatus");
  auto reply = start("codex_auth_status");
  ASSERT_TRUE(hold->wait_arrived());
  app_state(app_).session->account_generation.fetch_add(1);
  hold->release();
  EXPECT_EQ(reply->wait(), err(kAccountChanged));

  // Unmoved, the same request answers the status.
  EXPECT_EQ(call("codex_auth_status"), R"({"ok":{"status":"approved","detail":null,"expires_at":null}})");
}

// One changing command holds the account-operation lock through its
// rehydration; a second waits for it, the listing and the status do not.
TEST_F(ProviderCommands, ChangingCommandsRunOneAtATime) {
  // The first command holds the lock while its push is held; the second, a removal, must queue on
  // the lock, which is polled for up to about a second. Meanwhile the listing and the status
  // answer at once, and groq's slot is still there. After release both succeed in order; removing
  // groq, which is not active, pushes nothing, so the audit ends with a single removal line.
  core_running();
  reset(kTwoProviders);
  script_status(R"({"ok":true,"status":"signed_out"})");
  const auto hold = fakes_.core->hold_pushes();
  auto first = start("llm_provider_key_set", {{"provider", "openai"}, {"key", "sk-new"}});
  ASSERT_TRUE(hold->wait_arrived()) << "the first command reached its push";
  auto second = start("llm_provider_remove", {{"provider", "groq"}});
  auth::SessionContext& session = *app_state(app_).session;
  for (int i = 0; i < 200 && session.account_operation.waiter_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session.account_operation.waiter_count(), 1u) << "the second waits for the lock";

  EXPECT_EQ(call("llm_provider_keys"),
            R"({"ok":[{"provider":"openai","stored":true,"active":true},{"provider":"groq","stored":true,"active":false}]})");
  EXPECT_EQ(call("codex_auth_status"), R"({"ok":{"status":"signed_out","detail":null,"expires_at":null}})");
  EXPECT_FALSE(first->answered());
  EXPECT_FALSE(second->answered());
  EXPECT_TRUE(vault().contains("llm-provider/groq")) << "the second has not begun";

  hold->release();
  EXPECT_EQ(first->wait(), ok_null());
  EXPECT_EQ(second->wait(), ok_null());
  EXPECT_FALSE(vault().contains("llm-provider/groq"));
  EXPECT_EQ(audit(), (std::vector<std::string>{"llm_provider_key_set|", "rehydrated|", "llm_provider_removed|"}));
}

// With the program's own services every command reaches its body, which
// answers the gate's sentence before it reads anything.
TEST_F(ProviderCommands, TheProgramsServicesAnswerTheGatesSentence) {
  // An app with the program's real host services and a fresh state; its account gate refuses a new
  // user, and every provider command must be accepted by the dispatcher and answered with exactly
  // that gate sentence.
  shell::App app(std::make_shared<shell::Core>());
  app.manage(make_app_state(10s));
  app.manage(std::make_shared<Services>(host_services(core::build_runtime_trust())));
  const auto gate = app_services(app).account->require_core_access(app);
  ASSERT_TRUE(gate.has_value()) << "the gate refuses a new user";
  const std::pair<std::string, json> calls[] = {
      {"llm_provider_key_set", {{"provider", "openai"}, {"key", "sk"}}},
      {"llm_provider_remove", {{"provider", "openai"}}},
      {"llm_provider_activate", {{"provider", "openai"}, {"model", "m"}, {"baseUrl", nullptr}}},
      {"llm_provider_keys", json::object()},
      {"codex_auth_status", json::object()},
  };
  for (const auto& [command, args] : calls) {
    auto reply = std::make_shared<test::WaitedReply>();
    ASSERT_TRUE(command_dispatcher().dispatch(app, shell::Invocation(command, json(args), "main", reply))) << command;
    EXPECT_EQ(reply->wait(), err(*gate)) << command;
  }
}

}  // namespace
}  // namespace tarn::app
