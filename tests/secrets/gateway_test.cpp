// The messaging-gateway settings: the comparison form of host settings, the
// rule that a changed destination needs its secret again (with a record of
// every vault read), and the command that lists the stored settings without
// any secret, through the program's dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "secrets/gateway.hpp"
#include "secrets/naming.hpp"
#include "support/vault_app.hpp"

namespace tarn::secrets {
namespace {

using nlohmann::json;
using test::err_answer;
using test::ok_answer;

TEST(NormaliseHost, ComparisonForms) {
  struct Row {
    const char* name;
    std::string text;
    std::string form;
  };
  const Row rows[] = {
      {"a bare host", "mail.example.com", "mail.example.com"},
      {"letter case", "Mail.Example.COM", "mail.example.com"},
      {"a trailing dot", "mail.example.com.", "mail.example.com"},
      {"several trailing dots", "mail.example.com...", "mail.example.com"},
      {"a port after a colon", "mail.example.com:993", "mail.example.com"},
      {"a colon without a port", "mail.example.com:", "mail.example.com"},
      {"a URL with scheme, port and path", "imaps://Mail.Example.com:993/INBOX", "mail.example.com"},
      {"a URL with a trailing dot", "https://mail.example.com./x", "mail.example.com"},
      {"a URL of a non-special scheme", "irc://irc.example.net:6697", "irc.example.net"},
      {"IPv4 as one number in a URL", "http://2130706433/", "127.0.0.1"},
      {"IPv4 in hex parts in a URL", "https://0x7f.1", "127.0.0.1"},
      {"IPv4 with a port", "127.0.0.1:993", "127.0.0.1"},
      {"Unicode spaces around", "\xE3\x80\x80 mail.example.com\xC2\xA0\n", "mail.example.com"},
      {"IPv6 bracketed", "[2001:db8::1]", "[2001:db8::1]"},
      {"another IPv6 bracketed", "[2001:db8::2]", "[2001:db8::2]"},
      {"IPv6 with a port", "[2001:db8::1]:993", "[2001:db8::1]"},
      {"IPv6 written long and in capitals", "[2001:DB8:0:0::1]", "[2001:db8::1]"},
      {"IPv6 in a URL", "imap://[2001:db8::1]:993/", "[2001:db8::1]"},
      {"a bracket that is no address", "[not-v6]:993", "[not-v6]"},
      {"an open bracket", "[2001:db8::1", "[2001:db8::1"},
      {"blank", " \t ", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(normalise_host(row.text), row.form) << row.name;

  // Bracketed IPv6 is compared whole rather than cut at its colons, so two distinct servers keep
  // distinct forms.
  EXPECT_NE(normalise_host("[2001:db8::1]"), normalise_host("[2001:db8::2]"))
      << "two servers written without a scheme stay two servers";
  // A port after the closing bracket, or a scheme and port around it, leaves the same form as the
  // bare address.
  EXPECT_EQ(normalise_host("[2001:db8::1]:993"), normalise_host("[2001:db8::1]"));
  EXPECT_EQ(normalise_host("imaps://[2001:db8::1]:993"), normalise_host("[2001:db8::1]"));
}

// The names that is_gateway_secret flags in the gateway table must equal kGatewaySecretNames. Only
// the found list is sorted, so the constant must already be in sorted order for this to pass.
TEST(GatewayNames, ElevenSecretsAndTheRestShown) {
  std::vector<std::string_view> secret;
  for (const CredentialName& entry : credential_names(CredentialScope::gateway)) {
    if (is_gateway_secret(entry.name)) secret.push_back(entry.name);
  }
  std::vector<std::string_view> listed(kGatewaySecretNames.begin(), kGatewaySecretNames.end());
  std::sort(secret.begin(), secret.end());
  EXPECT_EQ(secret, listed) << "the name rule and the list pick the same 11";
  // The gateway table holds 45 names: the 11 secrets and 34 settings that may be shown.
  EXPECT_EQ(credential_names(CredentialScope::gateway).size() - secret.size(), 34u);
  // is_gateway_secret judges the name itself, so a name outside the table can still count as a
  // secret.
  EXPECT_TRUE(is_gateway_secret("SIGNAL_api_token")) << "a name that nobody listed";
  // SIGNAL_ACCOUNT is not a secret by name, yet the pair check treats it as the secret of
  // SIGNAL_OPERATOR_NUMBER.
  EXPECT_FALSE(is_gateway_secret("SIGNAL_ACCOUNT"));
}

class GatewayPairs : public MemoryVault {};

// A save that changes a paired setting is refused only when two things hold: the vault holds a
// non-empty secret for it, and the save does not carry that secret, even as an empty value. A
// setting never stored counts as changed. Host settings compare by normalise_host, while text
// settings only ignore surrounding spaces, so Alice to alice and alerts to alerts:1 are changes.
TEST_F(GatewayPairs, AChangedDestinationNeedsItsSecretAgain) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> stored;  // gateway names
    SecretValues save;
    std::optional<std::string> refusal;
  };
  const std::string imap = secret_needed_again("EMAIL_IMAP_HOST", "EMAIL_PASSWORD");
  // One refusal is reported per save. Where EMAIL_OPERATOR_ADDRESS and IRC_SERVER both change, the
  // expected text names the IRC pair, and an accepted pair earlier in a save does not stop a later
  // one from being refused.
  const Row rows[] = {
      {"host unchanged, secret stored", {{"EMAIL_IMAP_HOST", "mail.example.com"}, {"EMAIL_PASSWORD", "pw"}},
       {{"EMAIL_IMAP_HOST", "MAIL.example.com.:993"}}, std::nullopt},
      {"host as a URL of the same host", {{"EMAIL_IMAP_HOST", "mail.example.com"}, {"EMAIL_PASSWORD", "pw"}},
       {{"EMAIL_IMAP_HOST", "imaps://mail.example.com:993/"}}, std::nullopt},
      {"host changed, secret absent", {{"EMAIL_IMAP_HOST", "mail.example.com"}},
       {{"EMAIL_IMAP_HOST", "mail.other.net"}}, std::nullopt},
      {"host changed, secret stored empty", {{"EMAIL_IMAP_HOST", "mail.example.com"}, {"EMAIL_PASSWORD", ""}},
       {{"EMAIL_IMAP_HOST", "mail.other.net"}}, std::nullopt},
      {"host changed, secret stored", {{"EMAIL_IMAP_HOST", "mail.example.com"}, {"EMAIL_PASSWORD", "pw"}},
       {{"EMAIL_IMAP_HOST", "mail.other.net"}}, imap},
      {"host changed, secret in the save", {{"EMAIL_IMAP_HOST", "mail.example.com"}, {"EMAIL_PASSWORD", "pw"}},
       {{"EMAIL_IMAP_HOST", "mail.other.net"}, {"EMAIL_PASSWORD", "pw2"}}, std::nullopt},
      {"host changed, secret in the save as empty", {{"EMAIL_IMAP_HOST", "mail.example.com"}, {"EMAIL_PASSWORD", "pw"}},
       {{"EMAIL_IMAP_HOST", "mail.other.net"}, {"EMAIL_PASSWORD", ""}}, std::nullopt},
      {"one IPv6 server for another", {{"IRC_SERVER", "[2001:db8::1]"}, {"IRC_PASSWORD", "pw"}},
       {{"IRC_SERVER", "[2001:db8::2]"}}, secret_needed_again("IRC_SERVER", "IRC_PASSWORD")},
      {"the same IPv6 server with a port", {{"IRC_SERVER", "[2001:db8::1]"}, {"IRC_PASSWORD", "pw"}},
       {{"IRC_SERVER", "[2001:db8::1]:6697"}}, std::nullopt},
      {"a first SMTP host, password stored", {{"EMAIL_PASSWORD", "pw"}}, {{"EMAIL_SMTP_HOST", "smtp.example.com"}},
       secret_needed_again("EMAIL_SMTP_HOST", "EMAIL_PASSWORD")},
      {"a first SMTP host, no password", {}, {{"EMAIL_SMTP_HOST", "smtp.example.com"}}, std::nullopt},
      {"a first SMTP host, empty password", {{"EMAIL_PASSWORD", ""}}, {{"EMAIL_SMTP_HOST", "smtp.example.com"}},
       std::nullopt},
      {"text with spaces around", {{"TELEGRAM_OPERATOR_ID", "12345"}, {"TELEGRAM_BOT_TOKEN", "t"}},
       {{"TELEGRAM_OPERATOR_ID", " 12345\xE2\x80\x83"}}, std::nullopt},
      {"text in another case", {{"IRC_OPERATOR_NICK", "Alice"}, {"IRC_PASSWORD", "pw"}},
       {{"IRC_OPERATOR_NICK", "alice"}}, secret_needed_again("IRC_OPERATOR_NICK", "IRC_PASSWORD")},
      {"a text pair is not a host", {{"NTFY_TOPIC", "alerts"}, {"NTFY_TOKEN", "tk"}}, {{"NTFY_TOPIC", "alerts:1"}},
       secret_needed_again("NTFY_TOPIC", "NTFY_TOKEN")},
      {"the Signal account is paired too", {{"SIGNAL_OPERATOR_NUMBER", "+100"}, {"SIGNAL_ACCOUNT", "+200"}},
       {{"SIGNAL_OPERATOR_NUMBER", "+101"}}, secret_needed_again("SIGNAL_OPERATOR_NUMBER", "SIGNAL_ACCOUNT")},
      {"the first refused pair in the table's order",
       {{"EMAIL_OPERATOR_ADDRESS", "a@example.com"}, {"EMAIL_PASSWORD", "pw"}, {"IRC_SERVER", "irc.example.net"},
        {"IRC_PASSWORD", "pw"}},
       {{"EMAIL_OPERATOR_ADDRESS", "b@example.com"}, {"IRC_SERVER", "irc.other.net"}},
       secret_needed_again("IRC_SERVER", "IRC_PASSWORD")},
      {"a refusal after an accepted pair", {{"EMAIL_PASSWORD", "pw"}, {"MATRIX_ACCESS_TOKEN", "mt"}},
       {{"EMAIL_IMAP_HOST", "m.example.com"}, {"EMAIL_PASSWORD", "pw"}, {"MATRIX_HOMESERVER", "https://matrix.org"}},
       secret_needed_again("MATRIX_HOMESERVER", "MATRIX_ACCESS_TOKEN")},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh backend made the default, so the check sees only this row's
    // stored values.
    backend_ = std::make_shared<MemoryBackend>();
    set_default_backend(backend_);
    for (const auto& [name, value] : row.stored) put(vault_key(CredentialScope::gateway, name), value);
    // Compared with the vault after the check, to show that neither a refusal nor a pass writes
    // anything.
    const auto before = vault();
    const Status checked = check_gateway_secret_pairs(CredentialScope::gateway, row.save);
    if (row.refusal) {
      // An unexpected pass shows as the text passed beside the expected refusal.
      EXPECT_EQ(checked.ok() ? std::string("passed") : checked.error(), *row.refusal) << row.name;
    } else {
      EXPECT_TRUE(checked.ok()) << row.name << ": " << (checked.ok() ? "" : checked.error());
    }
    EXPECT_EQ(vault(), before) << row.name << ": nothing written";
  }
}

// Here the fixture's backend keeps the two stored values across rows. A save with no paired
// setting, or in another scope, touches nothing. An unchanged setting reads only itself, and a
// changed one also reads its stored secret even when the save carries a new one.
TEST_F(GatewayPairs, ReadsOnlyWhatThePairsNeed) {
  put("gateway/EMAIL_IMAP_HOST", "mail.example.com");
  put("gateway/EMAIL_PASSWORD", "pw");
  struct Row {
    const char* name;
    CredentialScope scope;
    SecretValues save;
    std::vector<std::string> reads;  // gateway keys read, journal reads left out
  };
  const Row rows[] = {
      {"no paired setting in the save", CredentialScope::gateway,
       {{"EMAIL_PASSWORD", "x"}, {"DISCORD_ENABLED", "1"}, {"EMAIL_IMAP_PORT", "993"}}, {}},
      {"another scope", CredentialScope::llm, {{"EMAIL_IMAP_HOST", "mail.other.net"}}, {}},
      {"an unchanged setting reads no secret", CredentialScope::gateway, {{"EMAIL_IMAP_HOST", "mail.example.com"}},
       {"gateway/EMAIL_IMAP_HOST"}},
      {"a changed setting reads its secret", CredentialScope::gateway,
       {{"EMAIL_IMAP_HOST", "mail.other.net"}, {"EMAIL_PASSWORD", "pw2"}},
       {"gateway/EMAIL_IMAP_HOST", "gateway/EMAIL_PASSWORD"}},
  };
  for (const Row& row : rows) {
    // Only the call log is cleared, so each row sees its own calls while the stored values stay.
    backend_->clear_calls();
    EXPECT_TRUE(check_gateway_secret_pairs(row.scope, row.save).ok()) << row.name;
    std::vector<std::string> reads;
    for (const auto& c : backend_->calls()) {
      EXPECT_EQ(c.op, Op::get) << row.name;
      // Journal reads are left out; the gateway keys must match in order.
      if (c.user != kTransactionJournalKey) reads.push_back(c.user);
    }
    EXPECT_EQ(reads, row.reads) << row.name;
    // With no gateway key to read, even the journal stays unread, so the check returns before
    // touching the vault.
    if (row.reads.empty()) {
      EXPECT_TRUE(backend_->calls().empty()) << row.name << ": not even the journal";
    }
  }
}

// Only the host is stored, so the changed host makes the check read both the setting and the
// absent password. A fault on either read refuses the save with the same text.
TEST_F(GatewayPairs, AFailedReadRefusesTheSave) {
  put("gateway/EMAIL_IMAP_HOST", "mail.example.com");
  const SecretValues save = {{"EMAIL_IMAP_HOST", "mail.other.net"}};
  const std::string failed = "vault operation failed: vault operation failed: " + StoreError::bad_encoding().text();

  backend_->inject({Op::get, "gateway/EMAIL_IMAP_HOST", std::nullopt, StoreError::bad_encoding()});
  const Status setting = check_gateway_secret_pairs(CredentialScope::gateway, save);
  EXPECT_EQ(setting.ok() ? "passed" : setting.error(), failed) << "the setting's read";

  // With the first fault gone, the setting's read succeeds and the check reaches the password
  // read, where the second fault waits.
  backend_->clear_faults();
  backend_->inject({Op::get, "gateway/EMAIL_PASSWORD", std::nullopt, StoreError::bad_encoding()});
  const Status secret = check_gateway_secret_pairs(CredentialScope::gateway, save);
  EXPECT_EQ(secret.ok() ? "passed" : secret.error(), failed) << "the secret's read";
}

// ---- gateway_values through the dispatcher ----

class GatewayValues : public test::VaultApp {};

// Every gateway name is stored as v- followed by its name. The answer must hold the 34 non-secret
// settings minus IRC_CHANNEL, which is stored empty. The SLACK_ENABLED pause marker neither hides
// that setting nor appears itself, and the llm entry stays out.
TEST_F(GatewayValues, ShowsStoredSettingsWithoutSecrets) {
  Vault everything;
  for (const CredentialName& entry : credential_names(CredentialScope::gateway)) {
    everything["gateway/" + std::string(entry.name)] = "v-" + std::string(entry.name);
  }
  everything["gateway/IRC_CHANNEL"] = "";                    // stored empty: left out
  everything["gateway/SLACK_ENABLED.disabled"] = "1";        // paused: shown all the same
  everything["llm/LLM_MODEL"] = "m";                         // another scope
  reset(everything);

  json expected = json::object();
  for (const CredentialName& entry : credential_names(CredentialScope::gateway)) {
    const std::string name(entry.name);
    const bool secret = std::find(kGatewaySecretNames.begin(), kGatewaySecretNames.end(), entry.name) !=
                        kGatewaySecretNames.end();
    if (!secret && name != "IRC_CHANNEL") expected[name] = "v-" + name;
  }
  ASSERT_EQ(expected.size(), 33u);
  // SIGNAL_ACCOUNT is the secret half of a pair but not a secret name, so it is still shown.
  ASSERT_TRUE(expected.contains("SIGNAL_ACCOUNT"));
  const std::string answer = call("gateway_values");
  EXPECT_EQ(answer, ok_answer(expected));
  // Each value repeats its name, so no secret name anywhere in the answer means neither a secret's
  // key nor its value appears.
  for (const std::string_view secret : kGatewaySecretNames) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
  }
  // Members in byte order of the names: IRC_PORT after IRC_OPERATOR_NICK,
  // unlike the name table.
  EXPECT_LT(answer.find("\"IRC_OPERATOR_NICK\""), answer.find("\"IRC_PORT\""));
  // After IRC_, O sorts before P and P before S.
  EXPECT_LT(answer.find("\"IRC_PORT\""), answer.find("\"IRC_SERVER\""));
  EXPECT_TRUE(audit().empty());
}

// An empty vault answers an empty object. One failed read answers the error alone, and a closed
// account gate refuses first.
TEST_F(GatewayValues, EmptyFailedAndRefused) {
  reset();
  EXPECT_EQ(call("gateway_values"), R"({"ok":{}})") << "nothing stored";

  reset({{"gateway/DISCORD_ENABLED", "1"}, {"gateway/SLACK_OPERATOR_ID", "U1"}, {"gateway/TELEGRAM_ENABLED", "1"}});
  backend_->inject({Op::get, "gateway/SLACK_OPERATOR_ID", std::nullopt, StoreError::bad_encoding()});
  EXPECT_EQ(call("gateway_values"),
            err_answer("vault operation failed: vault operation failed: " + StoreError::bad_encoding().text()))
      << "one failed read, no partial object";

  backend_->clear_faults();
  // Faults and the call log are both cleared, so an empty log afterwards shows the gate stops the
  // command before any read.
  backend_->clear_calls();
  fakes_.account->gate = "Sign in before using the research core.";
  EXPECT_EQ(call("gateway_values"), err_answer("Sign in before using the research core."));
  EXPECT_TRUE(backend_->calls().empty()) << "the gate comes before any read";
}

}  // namespace
}  // namespace tarn::secrets
