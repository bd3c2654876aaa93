// The vault over a real Secret Service: gnome-keyring in the private session
// that scripts/with-keyring starts. Never run against a user's own keyring.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "secrets/libsecret_backend.hpp"
#include "secrets/naming.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"
#include "util/encoding.hpp"
#include "child.hpp"
#include "keyring.hpp"

extern char** environ;

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using keyring::lock_login_keyring;
using keyring::unlock_login_keyring;
using namespace std::chrono_literals;

// Prefix that marks a locked or unreachable store as distinct from an absent entry; tests match it
// with starts_with because the rest of the text comes from the platform layer.
const std::string kUnavailable = "platform secret store unavailable: ";

using testing::Child;

// Runs a command through testing::run_child with the given environment entries and returns the
// output it captured.
std::string run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  return testing::run_child(std::move(argv), env);
}

// Puts the VAULT_PROBE program in front of the arguments, so each call runs vault work in a
// separate process with its own environment, as a fresh run of the program would.
std::string probe(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), VAULT_PROBE);
  return run(std::move(args), env);
}

// secret-tool's view: the items of a service and user, as it prints them
// (the attributes go to its standard error).
std::string search(const std::string& service, const std::string& user) {
  // Service and user are passed as $1 and $2 after the "sh" placeholder, so names containing
  // spaces reach secret-tool intact without shell quoting. 2>&1 merges the attribute lines into
  // the captured text, and timeout 20 bounds a stuck D-Bus call.
  return run({"sh", "-c", "timeout 20 secret-tool search --all service \"$1\" username \"$2\" 2>&1", "sh", service, user});
}

// Wrapping the text in newlines lets the first and last lines match too, and only whole lines
// count: "secret = a" does not match inside "secret = ab".
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

std::string lookup(const std::string& service, const std::string& user) {
  // secret-tool lookup prints only the secret itself, so a test can compare it exactly, for
  // instance against the journal's JSON.
  return run({"timeout", "20", "secret-tool", "lookup", "service", service, "username", user});
}

// A random hex suffix keeps keys from separate tests and runs apart in the shared private keyring.
std::string unique_name(const std::string& stem) { return stem + "_" + random_hex(4); }

class SecretService : public ::testing::Test {
 protected:
  // Refuses to run unless TARN_PRIVATE_KEYRING is exactly "1". Vault calls made in-process then
  // use a default RunProfile, which TearDown removes again.
  void SetUp() override {
    const char* isolated = std::getenv("TARN_PRIVATE_KEYRING");
    ASSERT_TRUE(isolated && std::string(isolated) == "1")
        << "run these tests through scripts/with-keyring, never against a real keyring";
    testing::set_run_profile_source([] { return paths::RunProfile{}; });
  }
  void TearDown() override { testing::set_run_profile_source({}); }
};

TEST_F(SecretService, RoundTripWithServiceAndUsernameAttributes) {
  const std::string key = unique_name("llm/ROUND_TRIP");
  // Probing first makes a missing Secret Service fail the test at once instead of surfacing as odd
  // read results.
  ASSERT_TRUE(probe_secret_service().ok());

  // An absent entry reads as success holding an empty optional, and deleting an absent entry also
  // succeeds.
  EXPECT_FALSE(vault_get(key).value().has_value());
  EXPECT_TRUE(vault_delete(key).ok());

  ASSERT_TRUE(vault_set(key, "sk-first").ok());
  ASSERT_TRUE(vault_set(key, "sk-zweite-ü").ok());  // replaces, never adds
  EXPECT_EQ(vault_get(key)->value_or("-"), "sk-zweite-ü");
  // secret-tool's listing shows that the stored item carries both the service and the username
  // attribute, and that the second value replaced the first: "sk-first" appears nowhere.
  const std::string items = search("Tarn Agent", key);
  EXPECT_TRUE(has_line(items, "attribute.service = Tarn Agent")) << items;
  EXPECT_TRUE(has_line(items, "attribute.username = " + key)) << items;
  EXPECT_TRUE(has_line(items, "secret = sk-zweite-ü")) << items;
  EXPECT_EQ(items.find("sk-first"), std::string::npos) << items;

  ASSERT_TRUE(vault_delete(key).ok());
  EXPECT_FALSE(vault_get(key).value().has_value());
  EXPECT_EQ(search("Tarn Agent", key), "");

  // A transaction leaves its value and no journal behind.
  ASSERT_TRUE(vault_transaction_set(key, "via-transaction").ok());
  EXPECT_EQ(guarded_vault_get(key)->value_or("-"), "via-transaction");
  // After a transaction commits, its journal item is gone from the service.
  EXPECT_EQ(search("Tarn Agent", std::string(kTransactionJournalKey)), "");
  ASSERT_TRUE(vault_transaction_delete(key).ok());
  EXPECT_EQ(search("Tarn Agent", key), "");
}

// An item written by secret-tool with matching service and username attributes is read like one of
// the vault's own. A second item with an extra attribute still matches both attributes, so reads
// and deletes fail rather than choose one; secret-tool clear then removes both.
TEST_F(SecretService, ItemsStoredByOtherToolsAreFoundAndTwoMatchesAreAmbiguous) {
  const std::string key = unique_name("gateway/SEEDED");
  run({"sh", "-c", "printf seeded | timeout 20 secret-tool store --label seeded service 'Tarn Agent' username " + key});
  EXPECT_EQ(vault_get(key)->value_or("-"), "seeded");

  run({"sh", "-c", "printf other | timeout 20 secret-tool store --label other service 'Tarn Agent' username " + key +
                       " extra 1"});
  const auto read = vault_get(key);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with("vault operation failed: Entry is matched by 2 credentials: ")) << read.error();
  const auto removed = vault_delete(key);
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().starts_with("vault operation failed: Entry is matched by 2 credentials: "));
  run({"timeout", "20", "secret-tool", "clear", "service", "Tarn Agent", "username", key});
}

// A probe started with the acceptance variables and a namespace file in its data directory works
// under its own service name, "<service>.acceptance.<namespace>", so the ordinary entry with the
// same key keeps its value throughout.
TEST_F(SecretService, AcceptanceRunKeepsToItsOwnService) {
  const std::string key = unique_name("app/AUTH_EMAIL");
  ASSERT_TRUE(vault_set(key, "normal@example.com").ok());

  const std::string ns = random_hex(16);
  const fs::path dir = fs::temp_directory_path() / ("tarnagent-acceptance-" + ns);
  fs::create_directories(dir);
  std::ofstream(dir / ".acceptance-namespace") << ns;
  const std::vector<std::string> env = {"TARNAGENT_ACCEPTANCE=1", "TARNAGENT_ACCEPTANCE_NAMESPACE=" + ns,
                                        "TARNAGENT_DATA_DIR=" + dir.string()};
  auto in_run = [&](std::vector<std::string> args) {
    args.push_back("--acceptance=full");
    return probe(std::move(args), env);
  };

  EXPECT_EQ(in_run({"get", key}), "absent");
  EXPECT_EQ(in_run({"set", key, "run@example.com"}), "ok");
  EXPECT_EQ(in_run({"guarded-get", key}), "value:run@example.com");
  const std::string own = "Tarn Agent.acceptance." + ns;
  EXPECT_TRUE(has_line(search(own, key), "attribute.service = " + own));
  EXPECT_EQ(vault_get(key)->value_or("-"), "normal@example.com");

  EXPECT_EQ(in_run({"delete", key}), "ok");
  // Deleting an entry that is already gone still reports ok.
  EXPECT_EQ(in_run({"delete", key}), "ok");
  EXPECT_EQ(search(own, key), "");
  EXPECT_EQ(vault_get(key)->value_or("-"), "normal@example.com");

  // A refused configuration refuses vault work with its own sentence.
  EXPECT_EQ(probe({"get", key}, {"TARNAGENT_ACCEPTANCE=1"}),
            "error:Acceptance requires one phase, TARNAGENT_ACCEPTANCE=1 and an isolated namespace.");
  EXPECT_EQ(vault_get(key)->value_or("-"), "normal@example.com");

  EXPECT_TRUE(vault_delete(key).ok());
  fs::remove_all(dir);
}

// While the login collection is locked, every operation must fail with the unavailable prefix;
// none may report an absent entry or a completed write.
TEST_F(SecretService, LockedCollectionIsUnavailableNeverAbsent) {
  const std::string key = unique_name("llm/LOCKED");
  const std::string missing = unique_name("llm/NEVER_STORED");
  ASSERT_TRUE(vault_set(key, "kept").ok());
  lock_login_keyring();

  keyring::within(std::chrono::seconds(30), "the locked collection", [&] {
    const auto read = vault_get(key);
    ASSERT_FALSE(read.ok()) << "a locked item must not read as " << (read.ok() && read->has_value() ? "a value" : "absent");
    EXPECT_TRUE(read.error().starts_with(kUnavailable)) << read.error();
    const auto written = vault_set(missing, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(kUnavailable)) << written.error();
    const auto deleted = vault_delete(key);
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.error().starts_with(kUnavailable)) << deleted.error();
    // Guarded work finds no journal item (none is stored), then meets the
    // locked item itself.
    const auto guarded = guarded_vault_get(key);
    ASSERT_FALSE(guarded.ok());
    // Guarded reads return a VaultError with a kind and a text, unlike plain reads, whose errors
    // are strings.
    EXPECT_EQ(guarded.error().kind, VaultError::Kind::failed);
    EXPECT_TRUE(guarded.error().text.starts_with(kUnavailable)) << guarded.error().text;
    const auto transaction = vault_transaction_set(key, "changed");
    ASSERT_FALSE(transaction.ok());
    EXPECT_TRUE(transaction.error().starts_with(kUnavailable)) << transaction.error();
  });

  // After unlocking, the stored value is intact and the never-stored key is still absent, which
  // shows that the refused write left nothing behind.
  unlock_login_keyring();
  EXPECT_EQ(vault_get(key)->value_or("-"), "kept");
  EXPECT_FALSE(vault_get(missing)->has_value());
  EXPECT_TRUE(vault_delete(key).ok());
}

TEST_F(SecretService, NoSecretServiceIsUnavailable) {
  // Pointing the session bus at a socket that does not exist makes the probe fail with the
  // unavailable prefix; the final probe without that override shows the private service still
  // answers.
  const std::vector<std::string> nobus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  const std::string read = probe({"get", "llm/LLM_API_KEY"}, nobus);
  EXPECT_TRUE(read.starts_with("error:" + kUnavailable + "Platform secure storage failure: ")) << read;
  EXPECT_TRUE(probe({"probe-service"}, nobus).starts_with("error:")) << read;
  EXPECT_EQ(probe({"probe-service"}), "ok");
}

// The child stages b=b1 and a=a1 but applies them in key order, so a (…CRASH_A_…) goes before b
// (…CRASH_B_…). SIGKILL after the first change leaves a journal holding the values from before:
// "a0" for a, and null for b, which did not exist.
TEST_F(SecretService, KilledTransactionLeavesAJournalThatTheNextRunReplays) {
  const std::string a = unique_name("llm/CRASH_A");
  const std::string b = unique_name("llm/CRASH_B");
  const std::string journal_key(kTransactionJournalKey);
  ASSERT_TRUE(vault_set(a, "a0").ok());

  {
    Child child({VAULT_PROBE, "hang-in-commit", b + "=b1", a + "=a1"});
    // The child prints "journaled" once the journal is stored, so the kill can only land after
    // that point.
    ASSERT_EQ(child.read_line(), "journaled");
    const int status = child.kill_hard();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Journal written, first change applied in key order, the second not.
  EXPECT_EQ(lookup("Tarn Agent", journal_key), "{\"" + a + "\":\"a0\",\"" + b + "\":null}");
  EXPECT_EQ(lookup("Tarn Agent", a), "a1");
  EXPECT_EQ(search("Tarn Agent", b), "");

  // The next run's first guarded read puts everything back.
  EXPECT_EQ(probe({"guarded-get", a}), "value:a0");
  EXPECT_EQ(search("Tarn Agent", journal_key), "");
  EXPECT_EQ(lookup("Tarn Agent", a), "a0");
  EXPECT_EQ(search("Tarn Agent", b), "");
  EXPECT_TRUE(vault_delete(a).ok());
}

}  // namespace
}  // namespace tarn::secrets
