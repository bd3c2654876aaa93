// Model-provider key slots over the in-memory vault: the ".env" fallback, the
// id rule, the index upkeep, adoption of a key stored before slots, and the
// provider-switch rules, each run inside a real vault transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory_vault.hpp"
#include "secrets/provider_slots.hpp"
#include "secrets/transaction.hpp"
#include "support/temp_env.hpp"

namespace tarn::secrets {
namespace {

using Vault = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// ---- ".env" ----

TEST(EnvProvider, ReadsTheLastAssignmentOfTheFile) {
  // A row's content is the whole .env text; expected is the provider read from it, or none.
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  };
  // An assignment of beta that begins exactly at the read limit, after a
  // first assignment of alpha and comment lines.
  std::string past_limit = "LLM_PROVIDER=alpha\n";
  while (past_limit.size() < kEnvFileLimit - 80) past_limit += "# " + std::string(76, 'x') + "\n";
  // This pads the text to exactly kEnvFileLimit bytes. The loop stops at some size s with s at
  // most the limit minus 2, because each line adds 79 bytes and it stops once s reaches the limit
  // minus 80. This line then adds 1 + (limit − s − 2) + 1 = limit − s bytes.
  past_limit += "#" + std::string(kEnvFileLimit - past_limit.size() - 2, 'y') + "\n";
  // The same, with a two-byte character whose second byte lies past the
  // limit: the whole file is UTF-8, the part read is not.
  const std::string cut = past_limit.substr(0, kEnvFileLimit - 1) + "\xC3\xA9\n";
  // Appended after cut was taken, so cut ends with the two-byte character instead and holds no
  // beta assignment.
  past_limit += "LLM_PROVIDER=beta\n";
  // These two asserts check the construction: beta starts exactly at the limit, and cut (limit − 1
  // bytes plus three) ends with a character whose first byte is the last one read.
  ASSERT_EQ(past_limit.find("LLM_PROVIDER=beta"), kEnvFileLimit);
  ASSERT_EQ(cut.size(), kEnvFileLimit + 2);

  // The last assignment wins, and an empty value, quoted or not, resets the answer to none. The
  // key must be exactly LLM_PROVIDER, optionally preceded by "export" and blanks. Blanks and CR
  // are trimmed. One pair of matching quotes is stripped, while unmatched quotes stay. Only whole
  // lines starting with a hash are comments. Invalid UTF-8 in the bytes read gives none, and bytes
  // past kEnvFileLimit are never read.
  const Row rows[] = {
      {"alpha then export beta", "LLM_PROVIDER=alpha\nexport LLM_PROVIDER='beta'\n", "beta"},
      {"a later empty value resets", "LLM_PROVIDER=alpha\nexport LLM_PROVIDER='beta'\nLLM_PROVIDER=\n", std::nullopt},
      {"an empty quoted value resets", "LLM_PROVIDER=alpha\nLLM_PROVIDER=\"\"\n", std::nullopt},
      {"a lower-case key is ignored", "LLM_PROVIDER=alpha\nllm_provider=beta\n", "alpha"},
      {"a quoted value keeps its equals sign", "LLM_PROVIDER=\"a=b\"\n", "a=b"},
      {"an unclosed quote is kept", "LLM_PROVIDER=\"alpha\n", "\"alpha"},
      {"mismatched quotes are kept", "LLM_PROVIDER='alpha\"\n", "'alpha\""},
      {"blanks around key and value", "  LLM_PROVIDER  =  beta  \n", "beta"},
      {"export with more blanks", "export   LLM_PROVIDER=beta", "beta"},
      {"export glued to the key", "exportLLM_PROVIDER=beta", std::nullopt},
      {"a comment line", "LLM_PROVIDER=alpha\n# LLM_PROVIDER=beta\n", "alpha"},
      {"a hash inside the value", "LLM_PROVIDER=alpha # main\n", "alpha # main"},
      {"a line without equals sign", "LLM_PROVIDER\n", std::nullopt},
      {"other keys only", "OPENAI_API_KEY=x\nLLM_MODEL=m\n", std::nullopt},
      {"CRLF line ends", "LLM_PROVIDER=alpha\r\nOTHER=1\r\n", "alpha"},
      {"no final line feed", "OTHER=1\nLLM_PROVIDER=gamma", "gamma"},
      {"no file", std::nullopt, std::nullopt},
      {"invalid UTF-8 anywhere", "LLM_PROVIDER=alpha\nNOTE=\xFF\n", std::nullopt},
      {"an assignment past the limit is not read", past_limit, "alpha"},
      {"the limit cuts a character", cut, std::nullopt},
  };
  for (const Row& row : rows) {
    tarn::testing::TempDir dir;
    // Each row has its own temporary directory, and no .env is written when content is none.
    if (row.content) tarn::testing::write_text(dir / ".env", *row.content);
    EXPECT_EQ(read_env_llm_provider(dir.path()), row.expected) << row.name;
  }

  tarn::testing::TempDir dir;
  // A directory in place of the file also reads as none, not as a failure.
  std::filesystem::create_directory(dir / ".env");
  EXPECT_EQ(read_env_llm_provider(dir.path()), std::nullopt) << "a folder named .env";
}

// ---- the vault ----

class ProviderSlots : public MemoryVault {
 protected:
  void seed(const Vault& entries) {
    for (const auto& [key, value] : entries) put(key, value);
    // Seeding counts as backend calls, so they are cleared; calls() then shows only what the code
    // under test did.
    backend_->clear_calls();
  }
  // The backend's writes (set and remove) since the last seed.
  std::size_t writes() const {
    std::size_t n = 0;
    // A bool adds 0 or 1, counting each set and remove call.
    for (const Call& call : backend_->calls()) n += call.op != Op::get;
    return n;
  }
};

TEST_F(ProviderSlots, TheIdRuleHoldsForEveryOperation) {
  struct Row {
    const char* name;
    std::string id;
    bool valid;
  };
  // The valid ids run from 1 to 40 bytes of lower-case ASCII letters, digits and underscores, and
  // may not start with an underscore. "_index" therefore can never name a slot, and it fails the
  // rule like any other.
  const Row rows[] = {
      {"40 bytes", "a" + std::string(39, '0'), true},
      {"41 bytes", "a" + std::string(40, '0'), false},
      {"digits and underscores", "0pen_ai_2", true},
      {"one letter", "x", true},
      {"empty", "", false},
      {"leading underscore", "_x", false},
      {"a dash", "a-b", false},
      {"a dot", "a.b", false},
      {"upper case", "OpenAI", false},
      {"a leading blank", " openai", false},
      {"a trailing blank", "openai ", false},
      {"non-ASCII", "caf\xC3\xA9", false},
      {"the index's own name", "_index", false},
  };
  // A real index entry is seeded, so reading the id "_index" as a slot would find a value if the
  // rule were not checked first.
  seed({{"llm-provider/_index", "keep"}});
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_provider_id(row.id), row.valid) << row.name;
    if (row.valid) continue;
    backend_->clear_calls();
    SecretVault vault_store;
    // An invalid id reads as ok-and-none without any backend call, while storing and deleting
    // refuse with the quoted id. Neither refusal writes anything, as writes() confirms.
    auto read = read_provider_key(read_through(vault_store), row.id);
    ASSERT_TRUE(read.ok()) << row.name;
    EXPECT_EQ(*read, std::nullopt) << row.name;
    EXPECT_TRUE(backend_->calls().empty()) << row.name << ": an invalid id is not read";

    const Status stored = commit_vault_transaction([&](CredentialStore& s) { return store_provider_key(s, row.id, "k"); });
    ASSERT_FALSE(stored.ok()) << row.name;
    EXPECT_EQ(stored.error(), "'" + row.id + "' is not a provider id.") << row.name;
    const Status deleted = commit_vault_transaction([&](CredentialStore& s) { return delete_provider_slot(s, row.id); });
    ASSERT_FALSE(deleted.ok()) << row.name;
    EXPECT_EQ(deleted.error(), "'" + row.id + "' is not a provider id.") << row.name;
    EXPECT_EQ(writes(), 0u) << row.name;
  }
}

TEST_F(ProviderSlots, TheIndexIsReadAsItsDistinctValidIdsAndWrittenOnlyWhenItChanges) {
  // Empty pieces, a leading blank, a dash, upper case and repeats.
  const std::string messy = ",openai,, groq,a-b,openai,Mistral,groq,";
  struct Row {
    const char* name;
    std::string index;
    Names ids;
    std::function<Status(CredentialStore&)> stage;
    Vault after;
  };
  // Storing for a listed id leaves even a messy index text untouched, and the stored key is
  // trimmed ("  sk-new  " becomes "sk-new"). Storing for an unlisted id rewrites the index
  // normalised, with the new id appended. Deleting an unlisted id still normalises the index.
  // Deleting the last listed id removes the index entry together with the slot.
  const Row rows[] = {
      {"storing for a listed provider leaves the text untouched", messy, {"openai", "groq"},
       [](CredentialStore& s) { return store_provider_key(s, "groq", "  sk-new  "); },
       {{"llm-provider/_index", messy}, {"llm-provider/groq", "sk-new"}, {"llm-provider/openai", "sk-o"}}},
      {"storing for an unlisted provider rewrites it normalised", messy, {"openai", "groq"},
       [](CredentialStore& s) { return store_provider_key(s, "mistral", "sk-m"); },
       {{"llm-provider/_index", "openai,groq,mistral"}, {"llm-provider/mistral", "sk-m"}, {"llm-provider/openai", "sk-o"}}},
      {"deleting an unlisted provider normalises", messy, {"openai", "groq"},
       [](CredentialStore& s) { return delete_provider_slot(s, "zeta"); },
       {{"llm-provider/_index", "openai,groq"}, {"llm-provider/openai", "sk-o"}}},
      {"deleting the last listed provider deletes the index", " groq,openai,,openai", {"openai"},
       [](CredentialStore& s) { return delete_provider_slot(s, "openai"); }, {}},
  };
  for (const Row& row : rows) {
    // Each row starts from a new backend, because rows change the index and slots.
    backend_ = std::make_shared<MemoryBackend>();
    set_default_backend(backend_);
    seed({{"llm-provider/_index", row.index}, {"llm-provider/openai", "sk-o"}});
    SecretVault vault_store;
    auto ids = read_provider_index(read_through(vault_store));
    ASSERT_TRUE(ids.ok()) << row.name;
    EXPECT_EQ(*ids, row.ids) << row.name;

    const Status done = commit_vault_transaction(row.stage);
    ASSERT_TRUE(done.ok()) << row.name << ": " << done.error();
    EXPECT_EQ(vault(), row.after) << row.name;
  }
}

TEST_F(ProviderSlots, EmptyOrMissingSlotsReadAsNone) {
  // An empty slot and a missing slot both read as none; a stored key is answered untrimmed,
  // although storing trims. A vault with no index entry lists no ids rather than failing.
  seed({{"llm-provider/openai", ""}, {"llm-provider/groq", " sk "}});
  SecretVault vault_store;
  const VaultGetter get = read_through(vault_store);
  EXPECT_EQ(*read_provider_key(get, "openai"), std::nullopt);
  EXPECT_EQ(*read_provider_key(get, "mistral"), std::nullopt);
  EXPECT_EQ(*read_provider_key(get, "groq"), " sk ") << "answered as stored";
  EXPECT_EQ(*read_provider_index(get), Names{}) << "no index entry";
}

TEST_F(ProviderSlots, TheActiveProviderIsTheStoredOneElseTheEnvironmentOne) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> env;
    std::optional<std::string> active;
  };
  // The stored LLM_PROVIDER is trimmed and checked against the id rule; if it is empty or invalid,
  // the environment value is used, trimmed the same way (tabs too). An invalid environment value
  // gives none, not an error.
  const Row rows[] = {
      {"stored, with blanks", " openai ", "groq", "openai"},
      {"stored upper case: the environment decides", "OpenAI", "groq", "groq"},
      {"stored empty: the environment decides", "", " groq\t", "groq"},
      {"nothing stored", std::nullopt, "groq", "groq"},
      {"invalid environment value", std::nullopt, "Gr oq", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    backend_ = std::make_shared<MemoryBackend>();
    set_default_backend(backend_);
    if (row.stored) put("llm/LLM_PROVIDER", *row.stored);
    SecretVault vault_store;
    auto active = resolve_active_provider(read_through(vault_store), row.env);
    ASSERT_TRUE(active.ok()) << row.name;
    EXPECT_EQ(*active, row.active) << row.name;
  }
  // Only a backend read failure is an error, and its text carries one "vault operation failed: "
  // wrapper.
  backend_->inject({Op::get, "llm/LLM_PROVIDER", std::nullopt, StoreError::bad_encoding()});
  SecretVault vault_store;
  auto failed = resolve_active_provider(read_through(vault_store), "groq");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "vault operation failed: Data is not UTF-8 encoded");
}

TEST_F(ProviderSlots, AdoptionCopiesALegacyKeyIntoAnEmptySlot) {
  struct Row {
    const char* name;
    Vault before;
    std::optional<std::string> env;
    Vault after;  // equal to `before` when nothing is adopted
    std::optional<std::string> error;
  };
  // Adoption copies the trimmed legacy llm/LLM_API_KEY into the active provider's slot and appends
  // that id to the index. It runs only when the slot is empty, the legacy key is not empty and the
  // active provider is not codex. A blank-only key is refused with "empty key", and nothing is
  // written.
  const Row rows[] = {
      {"stored provider without a slot",
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", " sk-o "}},
       std::nullopt,
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", " sk-o "}, {"llm-provider/openai", "sk-o"},
        {"llm-provider/_index", "openai"}}},
      {"environment provider without a slot",
       {{"llm/LLM_API_KEY", "sk-g"}, {"llm-provider/_index", "openai"}},
       "groq",
       {{"llm/LLM_API_KEY", "sk-g"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "openai,groq"}}},
      {"codex active", {{"llm/LLM_PROVIDER", "codex"}, {"llm/LLM_API_KEY", "sk"}}, std::nullopt,
       {{"llm/LLM_PROVIDER", "codex"}, {"llm/LLM_API_KEY", "sk"}}},
      {"empty legacy key", {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", ""}}, std::nullopt,
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", ""}}},
      {"no active provider", {{"llm/LLM_API_KEY", "sk"}}, std::nullopt, {{"llm/LLM_API_KEY", "sk"}}},
      {"slot already filled",
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-new"}, {"llm-provider/openai", "sk-old"}},
       std::nullopt,
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", "sk-new"}, {"llm-provider/openai", "sk-old"}}},
      {"blank legacy key", {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", " \t "}}, std::nullopt,
       {{"llm/LLM_PROVIDER", "openai"}, {"llm/LLM_API_KEY", " \t "}}, "empty key"},
  };
  for (const Row& row : rows) {
    backend_ = std::make_shared<MemoryBackend>();
    set_default_backend(backend_);
    seed(row.before);
    const Status done = commit_vault_transaction([&](CredentialStore& s) { return adopt_legacy_provider_key(s, row.env); });
    // Success is mapped to nullopt so one comparison covers both kinds of row.
    EXPECT_EQ(done.ok() ? std::nullopt : std::optional<std::string>(done.error()), row.error) << row.name;
    EXPECT_EQ(vault(), row.after) << row.name;
    // When the vault is unchanged, no write at all may have happened, not even a rewrite of an
    // equal value.
    if (row.after == row.before) {
      EXPECT_EQ(writes(), 0u) << row.name << ": nothing staged, nothing written";
    }
  }
}

// The provider-switch rules: what each change set stages, what it drops, and
// that a refusal abandons everything, adoption included.
TEST_F(ProviderSlots, SwitchRules) {
  // openai is active with a key and base URL but has no slot yet, so every change set below also
  // adopts sk-o into llm-provider/openai.
  const Vault openai_active = {{"llm/LLM_PROVIDER", "openai"},
                               {"llm/LLM_API_KEY", "sk-o"},
                               {"llm/LLM_BASE_URL", "https://o.example/"}};
  struct Row {
    const char* name;
    Vault before;
    std::optional<std::string> env;
    LlmChangeSet changes;
    std::variant<Names, std::string> outcome;  // the dropped names, or the refusal
    Vault after;                               // unused for a refusal: the vault must stay as before
  };
  // A switch needs the target's own key. It drops LLM_BASE_URL unless a new one is given. Choosing
  // codex drops the key, and the base URL too when codex was not already active. A key with no
  // provider anywhere goes only to llm/LLM_API_KEY, while one for the environment provider also
  // fills its slot and index. Invalid ids and blank keys are refused.
  const Row rows[] = {
      {"a switch without a key", openai_active, std::nullopt, {{"LLM_PROVIDER", "groq"}},
       std::string("A provider switch requires that provider's own key."), {}},
      {"a switch with a key",
       openai_active,
       std::nullopt,
       {{"LLM_PROVIDER", "groq"}, {"LLM_API_KEY", "sk-g"}},
       Names{"LLM_BASE_URL"},
       {{"llm/LLM_PROVIDER", "groq"},
        {"llm/LLM_API_KEY", "sk-g"},
        {"llm-provider/openai", "sk-o"},
        {"llm-provider/groq", "sk-g"},
        {"llm-provider/_index", "openai,groq"}}},
      {"a switch with a key and a base URL",
       openai_active,
       std::nullopt,
       {{"LLM_PROVIDER", "groq"}, {"LLM_API_KEY", "sk-g"}, {"LLM_BASE_URL", "https://g.example/"}},
       Names{},
       {{"llm/LLM_PROVIDER", "groq"},
        {"llm/LLM_API_KEY", "sk-g"},
        {"llm/LLM_BASE_URL", "https://g.example/"},
        {"llm-provider/openai", "sk-o"},
        {"llm-provider/groq", "sk-g"},
        {"llm-provider/_index", "openai,groq"}}},
      {"the active provider again, with a key",
       openai_active,
       std::nullopt,
       {{"LLM_PROVIDER", "openai"}, {"LLM_API_KEY", "sk-o2"}},
       Names{},
       {{"llm/LLM_PROVIDER", "openai"},
        {"llm/LLM_API_KEY", "sk-o2"},
        {"llm/LLM_BASE_URL", "https://o.example/"},
        {"llm-provider/openai", "sk-o2"},
        {"llm-provider/_index", "openai"}}},
      {"codex with no active provider",
       {{"llm/LLM_API_KEY", "sk"}, {"llm/LLM_BASE_URL", "https://x.example/"}},
       std::nullopt,
       {{"LLM_PROVIDER", "codex"}},
       Names{"LLM_API_KEY", "LLM_BASE_URL"},
       {{"llm/LLM_PROVIDER", "codex"}}},
      {"codex already active",
       {{"llm/LLM_PROVIDER", "codex"}, {"llm/LLM_API_KEY", "sk"}, {"llm/LLM_BASE_URL", "https://x.example/"}},
       std::nullopt,
       {{"LLM_PROVIDER", "codex"}, {"LLM_API_KEY", "sk-new"}},
       Names{"LLM_API_KEY"},
       {{"llm/LLM_PROVIDER", "codex"}, {"llm/LLM_BASE_URL", "https://x.example/"}}},
      {"a key with no provider anywhere", {}, std::nullopt, {{"LLM_API_KEY", "sk"}}, Names{},
       {{"llm/LLM_API_KEY", "sk"}}},
      {"a key for the environment provider",
       {},
       "groq",
       {{"LLM_API_KEY", "sk-g"}},
       Names{},
       {{"llm/LLM_API_KEY", "sk-g"}, {"llm-provider/groq", "sk-g"}, {"llm-provider/_index", "groq"}}},
      {"a model only", openai_active, std::nullopt, {{"LLM_MODEL", "m-1"}}, Names{},
       {{"llm/LLM_PROVIDER", "openai"},
        {"llm/LLM_API_KEY", "sk-o"},
        {"llm/LLM_BASE_URL", "https://o.example/"},
        {"llm/LLM_MODEL", "m-1"},
        {"llm-provider/openai", "sk-o"},
        {"llm-provider/_index", "openai"}}},
      {"an upper-case provider after adoption", openai_active, std::nullopt,
       {{"LLM_PROVIDER", "Groq"}, {"LLM_API_KEY", "sk-g"}}, std::string("Unknown provider."), {}},
      {"a provider with a blank", openai_active, std::nullopt, {{"LLM_PROVIDER", "groq "}, {"LLM_API_KEY", "sk-g"}},
       std::string("Unknown provider."), {}},
      {"a blank key for the target's slot", openai_active, std::nullopt,
       {{"LLM_PROVIDER", "groq"}, {"LLM_API_KEY", "  "}}, std::string("empty key"), {}},
  };
  for (const Row& row : rows) {
    backend_ = std::make_shared<MemoryBackend>();
    set_default_backend(backend_);
    seed(row.before);
    Names dropped;
    // apply_llm_changes answers the dropped names or a refusal; the lambda turns a refusal into a
    // failed Status, and dropped is filled only on success.
    const Status done = commit_vault_transaction([&](CredentialStore& s) -> Status {
      auto names = apply_llm_changes(s, row.changes, row.env);
      if (!names) return fail(names.error());
      dropped = *names;
      return Ok{};
    });
    // A refusal abandons the whole transaction, so the adoption staged before it is lost too and
    // the backend sees no write.
    if (const auto* refusal = std::get_if<std::string>(&row.outcome)) {
      ASSERT_FALSE(done.ok()) << row.name;
      EXPECT_EQ(done.error(), *refusal) << row.name;
      EXPECT_EQ(vault(), row.before) << row.name;
      EXPECT_EQ(writes(), 0u) << row.name << ": the backend is left byte for byte as it was";
    } else {
      ASSERT_TRUE(done.ok()) << row.name << ": " << done.error();
      // Dropped names are scope-free, in the order apply_llm_changes gives them.
      EXPECT_EQ(dropped, std::get<Names>(row.outcome)) << row.name;
      EXPECT_EQ(vault(), row.after) << row.name;
    }
  }
}

}  // namespace
}  // namespace tarn::secrets
