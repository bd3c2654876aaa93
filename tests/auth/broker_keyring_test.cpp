// A broker session record on a real Secret Service (the private keyring of
// scripts/with-keyring): saved through the registry, then found by the
// listing that the retirement and the credential status use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/broker_attempt.hpp"
#include "auth/broker_cleanup.hpp"
#include "secrets/inventory.hpp"
#include "secrets/keyring.hpp"
#include "secrets/store.hpp"
#include "secrets/vault.hpp"
#include "util/encoding.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;

// Runs against a real Secret Service, so SetUp refuses to continue unless the private keyring is
// in use.
class BrokerKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* isolated = std::getenv("TARN_PRIVATE_KEYRING");
    ASSERT_TRUE(isolated && std::string(isolated) == "1")
        << "run these tests through scripts/with-keyring, never against a real keyring";
    // Resets the run profile source and the default backend, and clears the attempt registry so no
    // attempt from another test is live.
    secrets::testing::set_run_profile_source([] { return paths::RunProfile{}; });
    secrets::set_default_backend(nullptr);
    testing::reset_broker_attempt_registry();
  }
  void TearDown() override {
    testing::reset_broker_attempt_registry();
    secrets::testing::set_run_profile_source({});
  }
};

TEST_F(BrokerKeyring, ASavedSessionIsListedUnderItsConnection) {
  // A random connection id keeps repeated runs on the same keyring from finding each other's
  // records.
  const std::string connection = random_hex(16);
  // A session is saved through a registered attempt, so one is registered first.
  auto attempt = register_broker_attempt(1);
  ASSERT_TRUE(attempt);
  auto entry = open_broker_vault_entry(connection);
  ASSERT_TRUE(entry) << entry.error();
  const BrokerSession session{"upstox", nlohmann::json{{"access_token", "t"}}, nullptr};
  // within bounds each keyring call to 60 seconds and names the step in its error.
  const Status saved = secrets::keyring::within(60s, "the save", [&] { return save_broker_session(*attempt, *entry, session); });
  ASSERT_TRUE(saved) << saved.error();

  const auto listed =
      secrets::keyring::within(60s, "the listing", [] { return secrets::list_stored_credentials(kBrokerVaultService); });
  ASSERT_TRUE(listed) << listed.error();
  const auto found = std::find_if(listed->begin(), listed->end(),
                                  [&](const secrets::StoredCredential& c) { return c.account == connection; });
  ASSERT_NE(found, listed->end()) << "the record is listed under its connection id";
  // The listed secret is the same serialization save_broker_session stored.
  EXPECT_EQ(found->secret, broker_session_record(session));

  // Removes the record so the keyring holds nothing after the test.
  EXPECT_TRUE(entry->remove());
}

}  // namespace
}  // namespace tarn::auth
