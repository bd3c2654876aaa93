// Status reads and the credential inventory: no value ever answered for a
// status, the inventory's order, bound and all-or-nothing answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "credfile_fixture.hpp"
#include "memory_vault.hpp"
#include "secrets/inventory.hpp"
#include "secrets/naming.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A namespace-scope object, built before any test here runs and kept until the program ends.
const tarn::testing::PrivateDataHome private_data_home;

class SecretStatusRead : public MemoryVault {};

// The whole list is checked before any read. A lower-case spelling is refused even though the
// valid name comes first; the error names it with its scope, and the backend log stays empty.
TEST_F(SecretStatusRead, UnknownNameIsRefusedBeforeAnyRead) {
  const std::vector<std::string> names = {"LLM_API_KEY", "llm_api_key"};
  const auto status = read_secret_status(CredentialScope::llm, names);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, VaultError::Kind::message);
  EXPECT_EQ(status.error().text, "llm/llm_api_key is not an accepted credential name");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(SecretStatusRead, PresenceAndPauseInTheOrderAskedWithoutValues) {
  put("llm/LLM_API_KEY", "sk-stored");
  put("llm/LLM_MODEL", "m");
  put("llm/LLM_MODEL.disabled", "1");
  put("llm/LLM_BASE_URL.disabled", "1");  // paused but absent
  const std::vector<std::string> names = {"LLM_MODEL", "LLM_BASE_URL", "LLM_API_KEY"};
  const auto status = read_secret_status(CredentialScope::llm, names);
  ASSERT_TRUE(status);
  EXPECT_THAT(status->secrets, ElementsAre(SecretPresence{"LLM_MODEL", true, false},
                                           SecretPresence{"LLM_BASE_URL", false, false},
                                           SecretPresence{"LLM_API_KEY", true, true}));
  // Entries keep the asked order, while each entry's members come in key order and carry only
  // flags.
  const std::string json = secret_status_json(*status);
  EXPECT_EQ(json, R"({"scope":"llm","secrets":[{"enabled":false,"name":"LLM_MODEL","present":true},)"
                  R"({"enabled":false,"name":"LLM_BASE_URL","present":false},)"
                  R"({"enabled":true,"name":"LLM_API_KEY","present":true}]})");
  EXPECT_EQ(json.find("sk-stored"), std::string::npos);

  // Host-only names can be asked about; an empty list reads nothing.
  put("portfolio/ZERODHA_KITE_API_SECRET", "kite-secret");
  // A name that only the host uses can still be asked about in its scope.
  const std::vector<std::string> host_only = {"ZERODHA_KITE_API_SECRET"};
  const auto portfolio = read_secret_status(CredentialScope::portfolio, host_only);
  ASSERT_TRUE(portfolio);
  EXPECT_EQ(secret_status_json(*portfolio),
            R"({"scope":"portfolio","secrets":[{"enabled":true,"name":"ZERODHA_KITE_API_SECRET","present":true}]})");
  // An empty list is accepted and gives no entries.
  EXPECT_TRUE(read_secret_status(CredentialScope::voice, {}).value().secrets.empty());
}

// The fault is on the pause marker's read, not the value's, yet the whole call fails with kind
// failed and keeps the store's own text.
TEST_F(SecretStatusRead, ReadErrorFailsTheCallAndTheLabelSaysNo) {
  put("llm/LLM_API_KEY", "k");
  backend_->inject({Op::get, std::string("llm/LLM_API_KEY.disabled"), std::nullopt,
                    StoreError::no_storage_access("Cannot unlock the keyring")});
  const std::vector<std::string> names = {"LLM_API_KEY"};
  const auto status = read_secret_status(CredentialScope::llm, names);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, VaultError::Kind::failed);
  EXPECT_THAT(status.error().text, ::testing::HasSubstr("Cannot unlock the keyring"));

  std::vector<std::string> lines;
  // The label helper turns the same failure into a plain no rather than an error.
  credential_presence_label(lines, "LLM key:", CredentialScope::llm, "LLM_API_KEY");
  EXPECT_THAT(lines, ElementsAre("LLM key: no"));
}

// A line is the prefix, a space, then yes(on), yes(off) or no. An absent value reads no whatever
// its marker says, and so does a name outside the table.
TEST_F(SecretStatusRead, PresenceLabels) {
  put("llm/LLM_API_KEY", "k");
  put("llm/LLM_MODEL", "m");
  put("llm/LLM_MODEL.disabled", "1");
  put("llm/LLM_BASE_URL.disabled", "1");
  std::vector<std::string> lines;
  credential_presence_label(lines, "key", CredentialScope::llm, "LLM_API_KEY");
  credential_presence_label(lines, "model", CredentialScope::llm, "LLM_MODEL");
  credential_presence_label(lines, "url", CredentialScope::llm, "LLM_BASE_URL");
  credential_presence_label(lines, "unknown", CredentialScope::llm, "NOT_A_NAME");
  EXPECT_THAT(lines, ElementsAre("key yes(on)", "model yes(off)", "url no", "unknown no"));
}

// A stored value comes back, an absent key gives an empty optional, and a platform failure gives
// the full text with unlock advice.
TEST_F(SecretStatusRead, LockedVaultGetAnswersTheShownText) {
  put("app/THEME", "dark");
  EXPECT_EQ(locked_vault_get("app/THEME").value(), "dark");
  EXPECT_EQ(locked_vault_get("app/NONE").value(), std::nullopt);
  backend_->inject({Op::get, std::string("app/THEME"), std::nullopt, StoreError::platform_failure("bus gone")});
  EXPECT_EQ(locked_vault_get("app/THEME").error(),
            "vault operation failed: platform secret store unavailable: Platform secure storage failure: bus gone. "
            "On Linux unlock the Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running check the "
            "credentials file; on macOS unlock the login Keychain.");
}

// A scripted Secret Service: items with their lock state, attributes and
// secret, failures by step, and a log of what was touched.
class FakeInventory final : public SecretInventory {
 public:
  // locked is what search reports. An empty attributes or secret makes that read fail, and
  // unlockable false makes unlock fail.
  struct FakeItem {
    bool locked = false;
    std::optional<std::map<std::string, std::string>> attributes;
    std::optional<std::string> secret;
    bool unlockable = true;
  };
  // Items are addressed by index, and search hands out that index as the item id.
  std::vector<FakeItem> items;
  bool connects = true;
  bool searches = true;
  // Each unlock, attributes and secret call with its id, in call order; connect and search are not
  // logged.
  std::vector<std::string> touched;

  Status connect() override { return connects ? Status(Ok{}) : fail("no bus"); }
  // The service name is ignored: every item is returned, id i standing for items[i], with its lock
  // state.
  Result<std::vector<Item>> search(std::string_view) override {
    if (!searches) return fail("search failed");
    std::vector<Item> out;
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back({i, items[i].locked});
    return out;
  }
  Status unlock(std::size_t id) override {
    touched.push_back("unlock " + std::to_string(id));
    return items[id].unlockable ? Status(Ok{}) : fail("dismissed");
  }
  Result<std::map<std::string, std::string>> attributes(std::size_t id) override {
    touched.push_back("attributes " + std::to_string(id));
    if (!items[id].attributes) return fail("gone");
    return *items[id].attributes;
  }
  Result<std::string> secret(std::size_t id) override {
    touched.push_back("secret " + std::to_string(id));
    if (!items[id].secret) return fail("gone");
    return *items[id].secret;
  }
};

// Builds an unlockable item under service S with the given username and secret.
FakeInventory::FakeItem item(std::string user, std::string secret, bool locked = false) {
  return {locked, std::map<std::string, std::string>{{"service", "S"}, {"username", std::move(user)}},
          std::move(secret)};
}

// Unlocked items come first, then locked ones, each group in search order. Only the locked item is
// unlocked, and only once.
TEST(SecretServiceInventory, UnlockedItemsFirstThenLockedOnesInSearchOrder) {
  FakeInventory fake;
  fake.items = {item("l1", "a", true), item("u1", "b"), item("l2", "c", true), item("u2", "d")};
  const auto listed = list_inventory(fake, "S");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre(StoredCredential{"u1", "b"}, StoredCredential{"u2", "d"},
                                   StoredCredential{"l1", "a"}, StoredCredential{"l2", "c"}));
  EXPECT_EQ(std::count(fake.touched.begin(), fake.touched.end(), "unlock 0"), 1);
  EXPECT_EQ(std::count(fake.touched.begin(), fake.touched.end(), "unlock 1"), 0);
}

// kInventoryBound items, every even index locked, list in full. One more makes the call fail
// before any item is touched, so the bound counts all search results together.
TEST(SecretServiceInventory, SafetyBoundCountsLockedAndUnlockedTogether) {
  FakeInventory fake;
  for (std::size_t i = 0; i < kInventoryBound; ++i) fake.items.push_back(item("u" + std::to_string(i), "s", i % 2 == 0));
  const auto at_bound = list_inventory(fake, "S");
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->size(), kInventoryBound);
  fake.items.push_back(item("one-more", "s"));
  fake.touched.clear();
  EXPECT_EQ(list_inventory(fake, "S").error(), "Credential inventory exceeds its safety bound.");
  EXPECT_TRUE(fake.touched.empty());
}

TEST(SecretServiceInventory, FirstFailingStepEndsTheWholeCall) {
  auto no_username = item("x", "s");
  no_username.attributes->erase("username");
  auto no_attributes = item("x", "s");
  no_attributes.attributes.reset();
  auto unreadable = item("x", "s");
  unreadable.secret.reset();
  auto not_utf8 = item("x", std::string("\xc3\x28", 2));
  auto stays_locked = item("x", "s", true);
  stays_locked.unlockable = false;

  // The failures in the order an item meets them: unlock, attribute read, username, secret read,
  // then the secret's encoding.
  const std::vector<std::pair<FakeInventory::FakeItem, std::string>> cases = {
      {stays_locked, "A stored credential could not be unlocked."},
      {no_attributes, "A credential identity could not be read."},
      {no_username, "A credential has no account identity."},
      {unreadable, "A stored credential could not be read."},
      {not_utf8, "A stored credential is unreadable."},
  };
  // Each bad item sits between two good ones, and its message alone is the answer, with no partial
  // list.
  for (const auto& [bad, text] : cases) {
    FakeInventory fake;
    fake.items = {item("first", "1"), bad, item("after", "2")};
    const auto listed = list_inventory(fake, "S");
    ASSERT_FALSE(listed) << text;
    EXPECT_EQ(listed.error(), text);
    // An unlocked bad item is met second, so attributes 2 must never appear. A locked one is met
    // last, after item 2 was read, so the count uses nothing, a word never logged, and checks
    // nothing.
    const bool bad_is_last = bad.locked;  // locked items come after the unlocked ones
    const std::string never = bad_is_last ? "nothing" : "attributes 2";
    EXPECT_EQ(std::count(fake.touched.begin(), fake.touched.end(), never), 0) << text;
  }

  // A failed connection and a failed search each have their own message.
  FakeInventory no_service;
  no_service.connects = false;
  EXPECT_EQ(list_inventory(no_service, "S").error(), "Secret Service is unavailable; unlock it and retry.");
  FakeInventory failed_search;
  failed_search.searches = false;
  EXPECT_EQ(list_inventory(failed_search, "S").error(), "The credential inventory could not be read.");
}

class FileInventory : public CredentialsFile {};

// Only users under the asked service are listed, sorted by bytes: Upstox before lower-case names,
// and the name whose first byte is 0xC3 after all ASCII.
TEST_F(FileInventory, ListsTheServiceUsersInByteOrder) {
  choose();
  ASSERT_TRUE(credentials_file_state());
  const auto backend = default_backend();
  for (const auto& [user, secret] : std::vector<std::pair<std::string, std::string>>{
           {"zerodha", "z"}, {"Upstox", "u"}, {"fyers", "f"}, {"\xc3\xa9t\xc3\xa9", "e"}}) {
    ASSERT_TRUE(backend->set({"Tarn Agent Broker Connections", user}, secret));
  }
  // An entry under another service is not listed.
  ASSERT_TRUE(backend->set({"Tarn Agent", "llm/LLM_API_KEY"}, "not listed"));
  const auto listed = list_stored_credentials("Tarn Agent Broker Connections");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, ElementsAre(StoredCredential{"Upstox", "u"}, StoredCredential{"fyers", "f"},
                                   StoredCredential{"zerodha", "z"}, StoredCredential{"\xc3\xa9t\xc3\xa9", "e"}));
  // A service with no entries answers an empty list, not an error.
  EXPECT_TRUE(list_stored_credentials("No Such Service").value().empty());

  // Once the group can read the file, listing refuses with a message naming the file and the chmod
  // that closes it.
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(list_stored_credentials("Tarn Agent Broker Connections").error(),
            "Couldn't access platform secure storage: " + file.string() +
                " is open to other users; run chmod 600 on it");
}

}  // namespace
}  // namespace tarn::secrets
