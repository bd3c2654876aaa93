// The vault and the credential payload hand their secrets to the scrubbers'
// held values, and only their secrets: what the vault keeps besides (a
// model, an address, a server, a date, the provider index) stays readable.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "memory_vault.hpp"
#include "secrets/held_secrets.hpp"
#include "secrets/payload.hpp"
#include "support/fake_services.hpp"

namespace tarn::secrets {
namespace {

bool is_held(const std::string& value) {
  std::string out;
  return logs::hide_held_secrets("seen: " + value, "#", out) && out.find(value) == std::string::npos;
}

class HeldSecrets : public MemoryVault {
 protected:
  void SetUp() override {
    MemoryVault::SetUp();
    logs::testing::forget_held_secrets();
  }
  void TearDown() override {
    logs::testing::forget_held_secrets();
    MemoryVault::TearDown();
  }
};

enum class Through { write, read };

TEST_F(HeldSecrets, TheVaultHoldsItsSecretsAndNothingElse) {
  const struct {
    const char* key;
    std::string value;
    Through through;
    bool held;
  } rows[] = {
      {"llm/LLM_API_KEY", "Kq7Lm2Xp9Rt4", Through::write, true},
      {"llm/LLM_API_KEY", "Kq7Lm2X", Through::write, false},  // shorter than any held value
      {"llm/LLM_MODEL", "gemini-2.5-flash-lite", Through::write, false},
      {"llm/LLM_BASE_URL", "https://llm.example.org/v1", Through::write, false},
      {"fundamentals/FUNDAMENTALS_GENKA_API_KEY", "Fd3Gh8Jk2Lm5", Through::read, true},
      {"gateway/EMAIL_PASSWORD", "correct horse battery", Through::write, true},
      {"gateway/EMAIL_ADDRESS", "ada@example.org", Through::write, false},
      {"gateway/IRC_SERVER", "irc.example.org", Through::read, false},
      {"gateway/MATRIX_ACCESS_TOKEN", "syt_Mx4Nb7Vc1Zq", Through::read, true},
      {"app/AUTH_SESSION_TOKEN", "Ss8Dd3Ff6Gg9Hh", Through::write, true},
      {"app/AUTH_EMAIL", "ada@example.org", Through::read, false},
      {"app/AUTH_SINCE", "1765432100", Through::write, false},
      {"llm-provider/openai", "sk-proj-Pq4Wr8Et2Yu6", Through::write, true},
      {"llm-provider/_index", R"(["openai","anthropic-main"])", Through::write, false},
      {"plugin/weather", "Pw3Ke9Lz2Xc7", Through::read, true},
      // The transaction journal names settings beside secrets; its secrets
      // are held as they are written.
      {"host/credential-transaction-v1", R"({"writes":{"llm/LLM_MODEL":"model-of-the-day"}})", Through::read, false},
  };
  for (const auto& row : rows) {
    logs::testing::forget_held_secrets();
    if (row.through == Through::write) {
      ASSERT_TRUE(vault_set(row.key, row.value).ok()) << row.key;
    } else {
      put(row.key, row.value);
      const auto read = vault_get(row.key);
      ASSERT_TRUE(read.ok() && read.value() == row.value) << row.key;
    }
    EXPECT_EQ(is_held(row.value), row.held) << row.key << " = " << row.value;
  }
}

// A broker's session record: the members under a credential's name are held,
// at any depth; its broker and its expiry stay readable.
TEST_F(HeldSecrets, AStoredRecordHoldsTheMembersUnderASecretsName) {
  const nlohmann::json record = {
      {"broker_id", "zerodha-kite"},
      {"credentials", {{"access_token", "At8Yh3Uj6Ik9"}, {"api_key", "Ak3Sd7Fg1Hj4"}, {"user_id", "AB12345XY"}}},
      {"refresh", {{"token", "Rf6Tg2Yh8Uj3"}, {"issued_at", "2026-12-16T09:00:00Z"}}},
      {"expires_at", "2026-12-17T00:00:00Z"},
  };
  auto entry = open_entry("Tarn Agent brokers", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry->set(record.dump()).ok());
  for (const char* value : {"At8Yh3Uj6Ik9", "Ak3Sd7Fg1Hj4", "AB12345XY", "Rf6Tg2Yh8Uj3"}) {
    EXPECT_TRUE(is_held(value)) << value;
  }
  for (const char* value : {"zerodha-kite", "2026-12-16T09:00:00Z", "2026-12-17T00:00:00Z"}) {
    EXPECT_FALSE(is_held(value)) << value;
  }
  // Read back by another process's start, the same.
  logs::testing::forget_held_secrets();
  ASSERT_TRUE(entry->get().ok());
  EXPECT_TRUE(is_held("At8Yh3Uj6Ik9"));
  EXPECT_FALSE(is_held("2026-12-17T00:00:00Z"));
}

TEST_F(HeldSecrets, ThePayloadHoldsTheSecretsItCarries) {
  put("llm/LLM_API_KEY", "Lk5Mn8Bv2Cx6");
  put("llm/LLM_MODEL", "model-of-the-day");
  put("gateway/SLACK_BOT_TOKEN", "xoxb-Sl4Kd8Jf2");
  put("gateway/SLACK_OPERATOR_ID", "U0123456789");
  logs::testing::forget_held_secrets();
  test::FakeBrokers brokers;
  const auto payload = build_credential_payload(brokers);
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(is_held("Lk5Mn8Bv2Cx6"));
  // Held by the payload alone, not by the reads that built it.
  logs::testing::forget_held_secrets();
  hold_payload_secrets(*payload);
  EXPECT_TRUE(is_held("Lk5Mn8Bv2Cx6"));
  EXPECT_TRUE(is_held("xoxb-Sl4Kd8Jf2"));
  EXPECT_FALSE(is_held("model-of-the-day"));
  EXPECT_FALSE(is_held("U0123456789"));
}

}  // namespace
}  // namespace tarn::secrets
