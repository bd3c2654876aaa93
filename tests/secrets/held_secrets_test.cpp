// The vault and the credential payload hand their secrets to the scrubbers'
// held values, and only their secrets: what the vault keeps besides (a
// model, an address, a server, a date, the provider index) stays readable.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "memory_vault.hpp"
#include "secrets/held_secrets.hpp"
#include "secrets/payload.hpp"
#include "support/fake_services.hpp"
#include "util/encoding.hpp"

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
// at any depth, and inside "credentials" those whose names say nothing (a
// pin); its broker, the user's id and its expiry stay readable.
TEST_F(HeldSecrets, AStoredRecordHoldsTheMembersUnderASecretsName) {
  const nlohmann::json record = {
      {"broker_id", "zerodha-kite"},
      {"credentials",
       {{"access_token", "At8Yh3Uj6Ik9"}, {"api_key", "Ak3Sd7Fg1Hj4"}, {"user_id", "AB12345XY"}, {"pin", "Pn5Rt8Wq"}}},
      {"refresh", {{"token", "Rf6Tg2Yh8Uj3"}, {"issued_at", "2026-12-16T09:00:00Z"}}},
      {"expires_at", "2026-12-17T00:00:00Z"},
  };
  auto entry = open_entry("Tarn Agent brokers", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry->set(record.dump()).ok());
  for (const char* value : {"At8Yh3Uj6Ik9", "Ak3Sd7Fg1Hj4", "Pn5Rt8Wq", "Rf6Tg2Yh8Uj3"}) {
    EXPECT_TRUE(is_held(value)) << value;
  }
  for (const char* value : {"zerodha-kite", "AB12345XY", "2026-12-16T09:00:00Z", "2026-12-17T00:00:00Z"}) {
    EXPECT_FALSE(is_held(value)) << value;
  }
  // Read back by another process's start, the same.
  logs::testing::forget_held_secrets();
  ASSERT_TRUE(entry->get().ok());
  EXPECT_TRUE(is_held("At8Yh3Uj6Ik9"));
  EXPECT_FALSE(is_held("2026-12-17T00:00:00Z"));
}

// Each shape a stored value takes gives its secrets alone: the members under
// secret names, inside "credentials" and a key slot's record too, arrays
// element by element under their name, a list of records under a readable
// name member by member; the readable members (an id, an address, a kind, a
// date, a model) never, so an ordinary word among them is not held.
TEST_F(HeldSecrets, EachShapeOfAStoredValueGivesItsSecretsAlone) {
  const struct {
    const char* row;
    const char* key;
    std::string value;
    std::vector<std::string> held;
    std::vector<std::string> readable;
  } rows[] = {
      {"a list of records under a readable name", "gateway/ACCOUNTS",
       R"([{"name": "desk-bot", "token": "Tk4Rb8Yw2Qz"}, {"name": "ops-bot", "token": "Tk9Lm3Xc5Vn"}])",
       {"Tk4Rb8Yw2Qz", "Tk9Lm3Xc5Vn"},
       {"desk-bot"}},
      {"a list of secrets under its name", "gateway/PLUGINS",
       R"({"api_keys": ["Ak2Sd6Fg9Hj", "Ak7Qw3Er5Ty"], "endpoint": "plugins.example.org:8443"})",
       {"Ak2Sd6Fg9Hj", "Ak7Qw3Er5Ty"},
       {"plugins.example.org:8443"}},
      {"readable members beside credentials", "brokers/upstox",
       R"({"credentials": {"client_id": "up-client-0042", "client_secret": "Cs5Vb8Nm2Lk",
           "redirect_uri": "http://127.0.0.1:5000/callback", "scope": "orders.read", "type": "password",
           "expires": "2026-12-31", "region": "ap-south-1"}})",
       {"Cs5Vb8Nm2Lk"},
       {"up-client-0042", "http://127.0.0.1:5000/callback", "orders.read", "password", "2026-12-31", "ap-south-1"}},
      {"a key slot's record", "llm-provider/openai",
       R"({"api_key": "sk-proj-Pq4Wr8Et2Yu6", "model": "gpt-4o-mini-2024", "base_url": "https://llm.example.org/v1",
           "label": "work account", "org": "Org7Hn2Kd4"})",
       {"sk-proj-Pq4Wr8Et2Yu6", "Org7Hn2Kd4"},
       {"gpt-4o-mini-2024", "https://llm.example.org/v1", "work account"}},
      {"a key slot's plain value", "plugin/weather", "Pw3Ke9Lz2Xc7", {"Pw3Ke9Lz2Xc7"}, {}},
      {"a readable name's plain value", "llm/LLM_MODEL", "gemini-2.5-flash-lite", {}, {"gemini-2.5-flash-lite"}},
  };
  for (const auto& row : rows) {
    logs::testing::forget_held_secrets();
    ASSERT_TRUE(vault_set(row.key, row.value).ok()) << row.row;
    for (const std::string& value : row.held) EXPECT_TRUE(is_held(value)) << row.row << ": " << value;
    for (const std::string& value : row.readable) EXPECT_FALSE(is_held(value)) << row.row << ": " << value;
  }
}

// A name is read as its words: a secret's word standing as a word of its
// own, or glued to the end of one, holds the value wherever the name stands
// (a vault entry, a stored record, the payload, a document handed to the
// core, under a request's headers); a word that merely holds a secret's word
// inside it, an ordinary word ending like one, and a readable last word after
// one never do. Inside a secret's record ("credentials") a name that says
// nothing is held too, a readable name still not.
TEST_F(HeldSecrets, EveryRoadReadsANameAsItsWords) {
  enum Held { never, inside_a_secret, everywhere };
  const struct {
    const char* name;
    Held held;
  } rows[] = {
      // Names of secrets, in every spelling.
      {"api_key", everywhere},
      {"apiKey", everywhere},
      {"LLM_API_KEY", everywhere},
      {"APIkey", everywhere},
      {"X-Api-Key", everywhere},
      {"passwd", everywhere},
      {"password", everywhere},
      {"Passwort", everywhere},
      {"PASSword", everywhere},
      {"passwordHash", everywhere},
      {"secretvalue", everywhere},
      {"SECRETVALUE", everywhere},
      {"tokenvalue", everywhere},
      {"TOKENDATA", everywhere},
      {"mot_de_passe", everywhere},
      {"client_secret", everywhere},
      {"SECRET_ID", everywhere},
      {"client_secret_id", everywhere},
      {"session_cookie", everywhere},
      {"Set-Cookie", everywhere},
      {"x-auth-token", everywhere},
      {"access_token", everywhere},
      {"accessToken", everywhere},
      {"refresh_tokens", everywhere},
      {"credentials", everywhere},
      {"privkey", everywhere},
      {"sessionkey", everywhere},
      {"dbpass", everywhere},
      {"pwd", everywhere},
      {"auth", everywhere},
      {"authorization", everywhere},
      {"Proxy-Authorization", everywhere},
      {"headers.authorization", everywhere},
      {"sid", everywhere},
      {"pat", everywhere},
      {"session_id", everywhere},
      {"sessionId", everywhere},
      {"JSESSIONID", everywhere},
      {"PHPSESSID", everywhere},
      // A sign-in's user and password: "auth" after a kind of sign-in.
      {"basic_auth", everywhere},
      {"http_auth", everywhere},
      {"proxy_auth", everywhere},
      {"digest_auth", everywhere},
      {"httpAuth", everywhere},
      {"BASIC_AUTH", everywhere},
      {"basicauth", everywhere},
      {"http_basic_auth", everywhere},
      // ...glued, with a number, with a trailing "value", or "authentication".
      {"httpbasicauth", everywhere},
      {"socks5_auth", everywhere},
      {"basic_auth2", everywhere},
      {"basic_auth_value", everywhere},
      {"basicAuthValue", everywhere},
      {"authorization_header_value", everywhere},
      {"basic_authentication", everywhere},
      {"proxyAuthentication", everywhere},
      // A bearer's token, a header kept under its own name, a form's
      // anti-forgery token, a wallet's words.
      {"bearer", everywhere},
      {"authorization_header", everywhere},
      {"AUTH_HEADER", everywhere},
      {"csrf", everywhere},
      {"_csrf", everywhere},
      {"xsrf", everywhere},
      {"X-XSRF", everywhere},
      {"mnemonic", everywhere},
      {"seed_phrase", everywhere},
      {"seedPhrase", everywhere},
      {"recovery_phrase", everywhere},
      {"mnemonics", everywhere},
      {"wallet_mnemonic", everywhere},
      {"seed_mnemonic", everywhere},
      // A secret's word before a last word that is not readable: hiding
      // more wins.
      {"api_key_value", everywhere},
      {"AUTH_TOKEN_V2", everywhere},
      // "list" and "in" after a secret's word: that word decides.
      {"api_keys_list", everywhere},
      {"apiKeyList", everywhere},
      {"token_list", everywhere},
      {"tokens_list", everywhere},
      {"secret_list", everywhere},
      {"password_list", everywhere},
      {"cookie_list", everywhere},
      {"key_list", everywhere},
      {"credentials_list", everywhere},
      {"password_in", everywhere},
      {"passwordIn", everywhere},
      {"api_key_in", everywhere},
      {"token_in", everywhere},
      {"secret_id_list", everywhere},
      // Ordinary words that hold or end like a secret's word, and names
      // that merely begin like one: held only inside a secret's record.
      {"keywords", inside_a_secret},
      {"passenger", inside_a_secret},
      {"passport", inside_a_secret},
      {"session", inside_a_secret},
      {"author", inside_a_secret},
      {"authority", inside_a_secret},
      {"oauth_provider", inside_a_secret},
      {"date_pat", inside_a_secret},
      {"account_sid", inside_a_secret},
      {"smtp_auth", inside_a_secret},
      {"smtp_auth2", inside_a_secret},
      {"smtp_auth_value", inside_a_secret},
      {"authentication", inside_a_secret},
      {"two_factor_authentication", inside_a_secret},
      {"auth_method", inside_a_secret},
      {"auth_provider", inside_a_secret},
      {"basic", inside_a_secret},
      {"phrase", inside_a_secret},
      {"csrf_protection_mode", inside_a_secret},
      {"proxyBypass", inside_a_secret},
      {"hotkeys", inside_a_secret},
      {"secretary", inside_a_secret},
      {"Secretariat", inside_a_secret},
      {"tokenizer", inside_a_secret},
      {"TOKENIZE", inside_a_secret},
      {"authorization_code", inside_a_secret},
      // A menu's mnemonics and a bearer of things other than a token.
      {"use_mnemonic", inside_a_secret},
      {"show_mnemonics", inside_a_secret},
      {"mnemonic_modifier", inside_a_secret},
      {"cupbearer", inside_a_secret},
      {"ring_bearer", inside_a_secret},
      // Readable last words, after a secret's word too: never held.
      {"keyboard_layout", never},
      {"bypass_list", never},
      {"compassHeading", never},
      {"token_expires_at", never},
      {"accessTokenExpiresAt", never},
      {"api_key_id", never},
      {"key_id", never},
      {"token_url", never},
      {"TokenURL", never},
      {"cookie_domain", never},
      {"bearer_type", never},
      {"bearer_format", never},
      {"token_type", never},
      {"basic_auth_url", never},
      {"password_changed_at", never},
      {"secret_name", never},
      {"api_key_IDs", never},
      // An acronym ends before a capitalised word (APIKEY Id), keeping a
      // plural "s" (Token URLs).
      {"APIKEYId", never},
      {"TokenURLs", never},
      // ...and alone, or after a readable word, they are readable.
      {"expires_in", never},
      {"keywords_list", never},
      {"token_expires_in", never},
      {"api_key_id_list", never},
  };
  const std::string value = "Vq8Wr3Et6Yu1";
  for (const auto& row : rows) {
    const nlohmann::json alone = {{row.name, value}};
    const struct {
      const char* road;
      std::function<void()> hold;
      bool held;
    } roads[] = {
        {"a vault entry",
         [&] { ASSERT_TRUE(vault_set(std::string("gateway/") + row.name, value).ok()); },
         row.held == everywhere},
        {"a stored record", [&] { ASSERT_TRUE(vault_set("gateway/SETTINGS", alone.dump()).ok()); },
         row.held == everywhere},
        {"the payload",
         [&] { hold_payload_secrets({{"set", {{{"scope", "gateway"}, {"values", alone}}}}}); },
         row.held == everywhere},
        {"a request's headers handed to the core",
         [&] { hold_handed_secrets({{"request", {{"headers", alone}}}}); }, row.held == everywhere},
        {"a stored record's credentials",
         [&] { ASSERT_TRUE(vault_set("brokers/kite", nlohmann::json{{"credentials", alone}}.dump()).ok()); },
         row.held != never},
        {"credentials handed to the core", [&] { hold_handed_secrets({{"credentials", alone}}); },
         row.held != never},
    };
    for (const auto& road : roads) {
      logs::testing::forget_held_secrets();
      road.hold();
      EXPECT_EQ(is_held(value), road.held) << row.name << " in " << road.road;
    }
  }
}

// A name that is a secret by itself alone, with no secret's word in it
// (auth, authorization, sid, pat, a session id), holds its own value, a
// string or each string of an array, on every road; a record under it is
// read by its members' own names, so a provider, a flow or a note stays
// readable while a token beside them is held. A secret's word still holds
// everything beneath it.
TEST_F(HeldSecrets, ANameHeldWholeHoldsItsOwnValueAndReadsARecordByItsNames) {
  const struct {
    const char* name;
    nlohmann::json value;
    std::vector<std::string> held;
    std::vector<std::string> readable;
  } rows[] = {
      {"auth", "Au4Rb8Yw2Qz", {"Au4Rb8Yw2Qz"}, {}},
      {"pat", nlohmann::json::array({"Pt4Rb8Yw2Qz", "Pt9Lm3Xc5Vn"}), {"Pt4Rb8Yw2Qz", "Pt9Lm3Xc5Vn"}, {}},
      {"auth", {{"provider", "microsoft-entra"}}, {}, {"microsoft-entra"}},
      {"authorization", {{"flow", "client-credentials"}}, {}, {"client-credentials"}},
      {"Proxy-Authorization", {{"scheme", "negotiate-kerberos"}}, {}, {"negotiate-kerberos"}},
      {"pat", {{"note", "release-bot"}}, {}, {"release-bot"}},
      {"session_id", {{"issued_by", "gateway-seven"}, {"token", "Tk4Rb8Yw2Qz"}}, {"Tk4Rb8Yw2Qz"}, {"gateway-seven"}},
      {"sid", nlohmann::json::array({"Sd7Qw3Er5Ty", {{"label", "primary-desk"}}}), {"Sd7Qw3Er5Ty"}, {"primary-desk"}},
      {"credentials", {{"provider", "microsoft-entra"}}, {"microsoft-entra"}, {}},
      // A header's name kept under a header's setting, a switch's word under
      // a sign-in's name: settings, not secrets. A value with a digit, or a
      // pair, is still held.
      {"auth_header", "X-Forwarded-User", {}, {"X-Forwarded-User"}},
      {"authorization_header", "Proxy-Authorization", {}, {"Proxy-Authorization"}},
      {"REMOTE_AUTH_HEADER", "HTTP_REMOTE_USER", {}, {"HTTP_REMOTE_USER"}},
      {"auth_headers", "Authorization,Cookie", {}, {"Authorization,Cookie"}},
      {"authorization_header", "Bearer Ah3Kd8Lm2Qx7", {"Bearer Ah3Kd8Lm2Qx7", "Ah3Kd8Lm2Qx7"}, {}},
      {"basic_auth", "disabled", {}, {"disabled"}},
      {"proxy_auth", "required", {}, {"required"}},
      {"http_auth", "optional", {}, {"optional"}},
      {"csrf", "double-submit", {}, {"double-submit"}},
      {"csrf", "Cs7Rf2Tk9Lm4", {"Cs7Rf2Tk9Lm4"}, {}},
      {"auth", "correct-horse-battery-staple", {"correct-horse-battery-staple"}, {}},
      {"basic_auth", "ada:correcthorse", {"ada:correcthorse", "correcthorse"}, {}},
      // The scrubbers' answer words are no password's value under any name.
      {"password", "required", {}, {"required"}},
      // A password or a token of letters alone is no switch: still held,
      // alone or in a pair, whatever its case.
      {"auth", "Sunshinepassword", {"Sunshinepassword"}, {}},
      {"auth", "Sunshine-Dragonfly", {"Sunshine-Dragonfly"}, {}},
      {"basic_auth", nlohmann::json::array({"ada", "Sunshinepassword"}), {"Sunshinepassword"}, {}},
      {"bearer", "AbCdEfGhIjKlMnOpQrStUv", {"AbCdEfGhIjKlMnOpQrStUv"}, {}},
      {"sid", "qwertyuiopasdfgh", {"qwertyuiopasdfgh"}, {}},
      {"authorization_header", "AbCdEf_GhIjKl-MnOpQr", {"AbCdEf_GhIjKl-MnOpQr"}, {}},
  };
  for (const auto& row : rows) {
    const nlohmann::json alone = {{row.name, row.value}};
    const struct {
      const char* road;
      std::function<void()> hold;
    } roads[] = {
        {"a vault entry",
         [&] {
           const std::string value = row.value.is_string() ? row.value.get<std::string>() : row.value.dump();
           ASSERT_TRUE(vault_set(std::string("gateway/") + row.name, value).ok());
         }},
        {"a stored record", [&] { ASSERT_TRUE(vault_set("gateway/SETTINGS", alone.dump()).ok()); }},
        {"the payload", [&] { hold_payload_secrets({{"set", {{{"scope", "gateway"}, {"values", alone}}}}}); }},
        {"a document handed to the core", [&] { hold_handed_secrets({{"config", alone}}); }},
    };
    for (const auto& road : roads) {
      logs::testing::forget_held_secrets();
      road.hold();
      for (const std::string& value : row.held) {
        EXPECT_TRUE(is_held(value)) << row.name << " in " << road.road << ": " << value;
      }
      for (const std::string& value : row.readable) {
        EXPECT_FALSE(is_held(value)) << row.name << " in " << road.road << ": " << value;
      }
    }
  }
}

// A sign-in's "user:password" holds its password too, and a secret that
// opens with an authorization scheme word holds what follows it, so that a
// client printing the credential alone shows none of it; after "Basic", its
// base64 decoded and the password in it. The scheme word and an ordinary
// value with blanks in it hold nothing more.
TEST_F(HeldSecrets, ASignInOrAnAuthorizationValueHoldsItsCredentialAlone) {
  const struct {
    const char* row;
    const char* name;
    std::string value;
    std::vector<std::string> held;
    std::vector<std::string> readable;
  } rows[] = {
      {"a sign-in's user and password", "basic_auth", "ada:Us7Pw3Kd9Lq2", {"ada:Us7Pw3Kd9Lq2", "Us7Pw3Kd9Lq2"}, {}},
      {"a bearer token", "Authorization", "Bearer Bx7Kd2Lm9Qz4", {"Bearer Bx7Kd2Lm9Qz4", "Bx7Kd2Lm9Qz4"}, {}},
      {"a bearer token after blanks", "authorization", "bearer   Bx4Rt8Nm2Wq6  ", {"Bx4Rt8Nm2Wq6"}, {}},
      {"basic credentials", "Proxy-Authorization", "Basic " + base64_encode("ada:Bs4Wq8Nv2Lk6"),
       {base64_encode("ada:Bs4Wq8Nv2Lk6"), "ada:Bs4Wq8Nv2Lk6", "Bs4Wq8Nv2Lk6"}, {}},
      {"a token scheme", "token", "Token Tk5Ry9Ui3Op7", {"Tk5Ry9Ui3Op7"}, {}},
      {"a bot's token", "bot_token", "Bot Dc3Vb8Nm1Qw5.Xy", {"Dc3Vb8Nm1Qw5.Xy"}, {}},
      {"no scheme word", "EMAIL_PASSWORD", "correct horse battery", {"correct horse battery"},
       {"horse battery"}},
      // Prose after a scheme word is one value, not a word and a credential.
      {"prose after a scheme word", "client_secret", "Basic credentials for the staging cluster",
       {"Basic credentials for the staging cluster"}, {"credentials for the staging cluster"}},
      // A user and password under any held name hold the password too; a
      // value with blanks is no pair.
      {"a pair under auth", "auth", "ada:Au7Pw3Kd9Lq2", {"ada:Au7Pw3Kd9Lq2", "Au7Pw3Kd9Lq2"}, {}},
      {"a pair under credentials", "credentials", "ada:Cr5Tw8Nb2Vx6", {"ada:Cr5Tw8Nb2Vx6", "Cr5Tw8Nb2Vx6"}, {}},
      {"a pair under userpass", "userpass", "ada:Up4Rz7Mq1Wk9", {"ada:Up4Rz7Mq1Wk9", "Up4Rz7Mq1Wk9"}, {}},
      {"a pair under password", "password", "ada:Pd6Yx3Hc8Jn2", {"ada:Pd6Yx3Hc8Jn2", "Pd6Yx3Hc8Jn2"}, {}},
      {"a note with blanks", "password", "note: not a pair Nt5", {"note: not a pair Nt5"}, {"not a pair Nt5"}},
      // Where a secret is kept, named after a colon, is no password.
      {"a variable named after a colon", "credentials", "env:OPENAI_API_KEY", {"env:OPENAI_API_KEY"},
       {"OPENAI_API_KEY"}},
  };
  for (const auto& row : rows) {
    const nlohmann::json alone = {{row.name, row.value}};
    const struct {
      const char* road;
      std::function<void()> hold;
    } roads[] = {
        {"a vault entry", [&] { ASSERT_TRUE(vault_set(std::string("gateway/") + row.name, row.value).ok()); }},
        {"a stored record", [&] { ASSERT_TRUE(vault_set("gateway/SETTINGS", alone.dump()).ok()); }},
        {"a request's headers handed to the core", [&] { hold_handed_secrets({{"request", {{"headers", alone}}}}); }},
    };
    for (const auto& road : roads) {
      logs::testing::forget_held_secrets();
      road.hold();
      for (const std::string& value : row.held) {
        EXPECT_TRUE(is_held(value)) << row.row << " in " << road.road << ": " << value;
      }
      for (const std::string& value : row.readable) {
        EXPECT_FALSE(is_held(value)) << row.row << " in " << road.road << ": " << value;
      }
    }
  }
}

// Headers kept as name/value records, as HTTP tools keep them: a record
// whose name member ("key", "name", "header", in any case) names a
// credential holds its value, which the scrubbers hide in such a record too;
// the name itself, and a record naming an ordinary header, stay readable.
// Beneath a secret's name such a record is held whole, its name too.
TEST_F(HeldSecrets, ANameValueRecordHoldsItsValueWhenItsNameNamesACredential) {
  const struct {
    const char* row;
    nlohmann::json records;
    std::vector<std::string> held;
    std::vector<std::string> readable;
  } rows[] = {
      {"an API key's header",
       {{{"key", "X-Api-Key"}, {"value", "sk-Hd7Kw2Lm9Qx4"}}, {{"key", "Content-Type"}, {"value", "application/json"}}},
       {"sk-Hd7Kw2Lm9Qx4"},
       {"X-Api-Key", "Content-Type", "application/json"}},
      {"the Authorization header by name",
       {{{"name", "Authorization"}, {"value", "Bearer Az5Tg8Yh2Uj6"}, {"enabled", true}}},
       {"Bearer Az5Tg8Yh2Uj6", "Az5Tg8Yh2Uj6"},
       {"Authorization"}},
      {"a cookie by header", {{{"header", "Cookie"}, {"value", "sessionid=Ck8Lp3Mz6Nx1"}}},
       {"sessionid=Ck8Lp3Mz6Nx1"}, {}},
      {"names in capitals", {{{"Name", "Password"}, {"Value", "Pv6Qs2Wd9Er4"}}}, {"Pv6Qs2Wd9Er4"}, {"Password"}},
      {"an ordinary header", {{{"key", "Accept-Language"}, {"value", "en-GB,en;q=0.9"}}}, {},
       {"Accept-Language", "en-GB,en;q=0.9"}},
      // The record's name is read by the vault's own names too: a sign-in's
      // pair in an environment list, a cookie jar's session.
      {"a sign-in's pair in an environment list", {{{"name", "BASIC_AUTH"}, {"value", "ada:Ck8Lp3Mz6Nx1Qw"}}},
       {"ada:Ck8Lp3Mz6Nx1Qw", "Ck8Lp3Mz6Nx1Qw"}, {"BASIC_AUTH"}},
      {"a cookie jar's session",
       {{{"name", "JSESSIONID"}, {"value", "Js4Kd8Lm2Qx7"}, {"domain", ".example.org"}, {"path", "/"}}},
       {"Js4Kd8Lm2Qx7"}, {"JSESSIONID", ".example.org"}},
      {"a switch under a sign-in's name", {{{"name", "csrf"}, {"value", "double-submit"}}}, {}, {"double-submit"}},
      // Beside a "name", "key" is no name: its key is held by its own name.
      {"a key beside a name and a value", {{{"name", "openai"}, {"key", "sk-live-Kx9Lm2Qw7Er4Ty6"}, {"value", 1}}},
       {"sk-live-Kx9Lm2Qw7Er4Ty6"}, {}},
      {"a key beside a header and a value",
       {{{"header", "X-Request-Id"}, {"key", "sk-live-Hd3Kx8Lm2Qw7"}, {"value", "req-0042-abcd"}}},
       {"sk-live-Hd3Kx8Lm2Qw7"}, {"X-Request-Id", "req-0042-abcd"}},
      // What "key" names beside a name still says what the value is.
      {"a header named by key beside a name",
       {{{"name", "production-eu"}, {"key", "X-Api-Key"}, {"value", "sk-live-Nk5Pr8Qw2Zx4"}}}, {"sk-live-Nk5Pr8Qw2Zx4"},
       {"production-eu"}},
      // A bare key and value stay a header's record.
      {"a bare key and value", {{{"key", "X-Request-Id"}, {"value", "req-0042-abcd"}}}, {},
       {"X-Request-Id", "req-0042-abcd"}},
  };
  for (const auto& row : rows) {
    const struct {
      const char* road;
      std::function<void()> hold;
    } roads[] = {
        {"a request handed to the core", [&] { hold_handed_secrets({{"request", {{"headers", row.records}}}}); }},
        {"a stored record", [&] { ASSERT_TRUE(vault_set("gateway/WEBHOOK", nlohmann::json{{"headers", row.records}}.dump()).ok()); }},
    };
    for (const auto& road : roads) {
      logs::testing::forget_held_secrets();
      road.hold();
      for (const std::string& value : row.held) {
        EXPECT_TRUE(is_held(value)) << row.row << " in " << road.road << ": " << value;
      }
      for (const std::string& value : row.readable) {
        EXPECT_FALSE(is_held(value)) << row.row << " in " << road.road << ": " << value;
      }
    }
  }
  logs::testing::forget_held_secrets();
  hold_handed_secrets({{"credentials", {{{"key", "Kx9Lm2Qw7Er4"}, {"value", "Vx3Nb8Mz5Lk1"}}}}});
  EXPECT_TRUE(is_held("Kx9Lm2Qw7Er4")) << "a record's name beneath a secret's name";
  EXPECT_TRUE(is_held("Vx3Nb8Mz5Lk1")) << "a record's value beneath a secret's name";
  logs::testing::forget_held_secrets();
  hold_handed_secrets({{"credentials", {{{"name", "csrf"}, {"value", "double-submit"}}}}});
  EXPECT_TRUE(is_held("double-submit")) << "a switch's word in a record beneath a secret's name";
  // Every name the vault reads as a secret's names a record's value too.
  for (const char* name : {"basic_auth", "proxy_auth", "httpAuth", "seed_phrase", "mnemonic", "csrf", "xsrf",
                           "authorization_header", "AUTH_HEADER", "auth", "sid", "pat", "session_id", "JSESSIONID",
                           "passcode", "dbpass", "privkey", "credentials", "mot_de_passe", "passwort"}) {
    logs::testing::forget_held_secrets();
    hold_handed_secrets({{"env", {{{"name", name}, {"value", "ada:Rk6Tn3Vw9Zq2"}}}}});
    EXPECT_TRUE(is_held("ada:Rk6Tn3Vw9Zq2")) << name << ": the record's value";
    EXPECT_TRUE(is_held("Rk6Tn3Vw9Zq2")) << name << ": the password in it";
  }
}

// A member's name comes from outside (a page, a broker's file): names of
// 1 KiB and 1 MiB are read to their last word like short ones, a secret's
// word glued to either end of one long word included.
TEST_F(HeldSecrets, ALongNameIsReadToItsEnd) {
  const auto repeated = [](std::string_view part, std::size_t size) {
    std::string out;
    while (out.size() < size) out += part;
    return out;
  };
  const std::string value = "Vq8Wr3Et6Yu1";
  for (const std::size_t size : {std::size_t{1} << 10, std::size_t{1} << 20}) {
    const struct {
      std::string name;
      bool held;
    } rows[] = {
        {repeated("keywords_", size) + "api_key", true},
        {repeated("api_key_", size) + "url", false},
        {repeated("passenger", size), false},
        {repeated("x", size) + "password", true},
        {"passwort" + repeated("x", size), true},
        {repeated("Token", size) + "SessionId", true},
        {repeated("monkey", size), false},
    };
    for (const auto& row : rows) {
      logs::testing::forget_held_secrets();
      hold_handed_secrets({{row.name, value}});
      EXPECT_EQ(is_held(value), row.held) << row.name.substr(0, 40) << "… (" << row.name.size() << " bytes)";
    }
  }
}

// A link kept under a readable name gives the secrets written into it (its
// userinfo's password, its query's values under a secret's name) as written
// and decoded, on every road a value takes; the link's user, host and path
// and a sign-in's one-time code stay readable.
TEST_F(HeldSecrets, ALinkGivesThePasswordAndKeysWrittenIntoIt) {
  const struct {
    const char* row;
    std::string link;
    std::vector<std::string> held;
    std::vector<std::string> readable;
  } rows[] = {
      {"a password in the userinfo", "https://ada:Pw7%40Hn2Kd4x@matrix.example.org:8448/",
       {"Pw7%40Hn2Kd4x", "Pw7@Hn2Kd4x"},
       {"https://ada:", "@matrix.example.org:8448/"}},
      {"keys in the query beside readable members",
       "https://llm.example.org/v1?key=Kq7Lm2Xp9Rt4&code=Cd4Fg7Hj2Kl5&sig=Sg5Hj8Kl2Zx9&api-version=2024-06-01",
       {"Kq7Lm2Xp9Rt4", "Sg5Hj8Kl2Zx9"},
       {"https://llm.example.org/v1?key=", "Cd4Fg7Hj2Kl5", "api-version=2024-06-01"}},
      {"an encoded token and its readable type",
       "wss://gw.example.org/socket?access_token=At%2BYh3%2FUj6Ik9&token_type=bearer_long_word#access_token=x",
       {"At%2BYh3%2FUj6Ik9", "At+Yh3/Uj6Ik9"},
       {"bearer_long_word"}},
      {"a password with blanks written as +", "https://mail.example.org/login?user=ada&Password=correct+horse+battery",
       {"correct+horse+battery", "correct horse battery"},
       {"user=ada"}},
      {"a signed link", "https://files.example.org/r.csv?X-Store-Signature=5a9e0c2f7b1d&Expires=1765432100",
       {"5a9e0c2f7b1d"},
       {"Expires=1765432100"}},
  };
  enum class Road { vault_value, record_member, payload, handed };
  for (const auto& row : rows) {
    for (const Road road : {Road::vault_value, Road::record_member, Road::payload, Road::handed}) {
      logs::testing::forget_held_secrets();
      switch (road) {
        case Road::vault_value:
          ASSERT_TRUE(vault_set("gateway/MATRIX_HOMESERVER", row.link).ok()) << row.row;
          break;
        case Road::record_member:
          ASSERT_TRUE(vault_set("llm-provider/work", nlohmann::json{{"base_url", row.link}}.dump()).ok()) << row.row;
          break;
        case Road::payload:
          hold_payload_secrets({{"set", {{{"scope", "llm"}, {"values", {{"LLM_BASE_URL", row.link}}}}}}});
          break;
        case Road::handed:
          hold_handed_secrets({{"config", {{"server", {{"url", row.link}}}}}});
          break;
      }
      const std::string seen = "seen: " + row.link;
      std::string out;
      ASSERT_TRUE(logs::hide_held_secrets(seen, "#", out)) << row.row << " on road " << static_cast<int>(road);
      for (const std::string& value : row.held) {
        EXPECT_TRUE(is_held(value)) << row.row << " on road " << static_cast<int>(road) << ": " << value;
      }
      for (const std::string& text : row.readable) {
        EXPECT_NE(out.find(text), std::string::npos) << row.row << " on road " << static_cast<int>(road) << ": " << out;
      }
    }
  }
  // Only a value that is a link is read as one.
  for (const char* text : {"ada:Pw7Hn2Kd4x@matrix.example.org", "see https://ada:Pw7Hn2Kd4x@matrix.example.org"}) {
    logs::testing::forget_held_secrets();
    ASSERT_TRUE(vault_set("gateway/MATRIX_HOMESERVER", text).ok());
    EXPECT_FALSE(is_held("Pw7Hn2Kd4x")) << text;
  }
}

// Every way a query names a secret, at every place in the query, is held;
// every readable name beside it is not.
TEST_F(HeldSecrets, EveryQueryNameOfASecretIsHeldAtEveryPlace) {
  const std::vector<std::string> secret_names = {
      "key",    "api_key",       "apiKey",   "API-KEY", "access_token", "token", "refresh%5Ftoken", "secret",
      "client_secret", "password", "passwd", "pass",    "auth",         "sig",   "signature",       "X-Signature",
      "credential",    "session+cookie"};
  const std::vector<std::string> readable_names = {"code", "state", "user", "token_type", "expires_at", "api-version",
                                                   "model", "redirect_uri", "client_id", "region"};
  const std::string value = "Vq8Wr3Et6Yu1";
  for (const std::string& name : secret_names) {
    for (const char* before : {"", "lang=en&", "a=1&state=Ab3Cd6Ef9Gh2&"}) {
      for (const char* after : {"", "&page=2", "#top"}) {
        const std::string link = std::string("https://api.example.org/v2/q?") + before + name + "=" + value + after;
        logs::testing::forget_held_secrets();
        hold_handed_secrets({{"base_url", link}});
        EXPECT_TRUE(is_held(value)) << link;
        EXPECT_FALSE(is_held("Ab3Cd6Ef9Gh2")) << link;
      }
    }
  }
  for (const std::string& name : readable_names) {
    const std::string link = "https://api.example.org/v2/q?page=2&" + name + "=" + value;
    logs::testing::forget_held_secrets();
    hold_handed_secrets({{"base_url", link}});
    EXPECT_FALSE(is_held(value)) << link;
  }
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
