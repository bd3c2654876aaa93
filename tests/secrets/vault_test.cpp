/*
 * Tests the vault functions against the MemoryVault fixture, whose backend records calls and can
 * be made to fail chosen operations. The first case runs each client error kind through mapping,
 * formatting and every read, write and delete path, including guarded and app reads. Later cases
 * cover plain reads and writes, acceptance runs that get a service name of their own or are
 * refused, the credential name table and key forms, and audit classes. Expected texts are built
 * here by hand, so any change to a message in the vault code must be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#include "memory_vault.hpp"
#include "secrets/audit.hpp"
#include "secrets/naming.hpp"
#include "secrets/transaction.hpp"

namespace tarn::secrets {
namespace {

// Appended after the inner text of every unavailable error; format_vault_error must produce this
// text character for character.
const std::string kHint =
    ". On Linux unlock the Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running check the "
    "credentials file; on macOS unlock the login Keychain.";

// Expected shown text for an unavailable kind. For example, "Cannot unlock" gives "platform secret
// store unavailable: Couldn't access platform secure storage: Cannot unlock" followed by the hint.
std::string unavailable(const std::string& inner) { return "platform secret store unavailable: " + inner + kHint; }

// Gives the TEST_F cases below the backend_, put and vault helpers they use.
class Vault : public MemoryVault {};

// Every client error kind, met by a read, through each layer that shows it.
TEST_F(Vault, ErrorKindsBecomeVaultErrorsWithExactTexts) {
  // client_text is expected twice: as the store error's own text and, unchanged, as the mapped
  // VaultError text.
  struct Case {
    StoreError error;
    VaultError::Kind kind;
    std::string client_text;
  };
  const Case cases[] = {
      {StoreError::platform_failure("The name is not activatable"), VaultError::Kind::unavailable,
       "Platform secure storage failure: The name is not activatable"},
      {StoreError::no_storage_access("Cannot unlock"), VaultError::Kind::unavailable,
       "Couldn't access platform secure storage: Cannot unlock"},
      {StoreError::no_entry(), VaultError::Kind::failed, "No matching entry found in secure storage"},
      {StoreError::bad_encoding(), VaultError::Kind::failed, "Data is not UTF-8 encoded"},
      {StoreError::too_long("username", 255), VaultError::Kind::failed,
       "Attribute 'username' is longer than platform limit of 255 chars"},
      {StoreError::invalid("service", "cannot be empty"), VaultError::Kind::failed,
       "Attribute service is invalid: cannot be empty"},
      {StoreError::ambiguous(2, "/item/1, /item/2"), VaultError::Kind::failed,
       "Entry is matched by 2 credentials: /item/1, /item/2"},
  };
  // Each pass clears the previous case's faults before injecting its own, so one case's error
  // never shows up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_text);
    EXPECT_EQ(c.error.text(), c.client_text);
    const VaultError mapped = map_backend_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind);
    EXPECT_EQ(mapped.text, c.client_text);

    // Only platform_failure and no_storage_access map to unavailable and get the hint. The rest
    // get the plain prefix, as in "vault operation failed: Data is not UTF-8 encoded".
    const std::string shown = c.kind == VaultError::Kind::unavailable ? unavailable(c.client_text)
                                                                       : "vault operation failed: " + c.client_text;
    EXPECT_EQ(format_vault_error(mapped), shown);

    backend_->clear_faults();
    backend_->inject({Op::get, std::nullopt, std::nullopt, c.error});
    backend_->inject({Op::set, std::nullopt, std::nullopt, c.error});
    backend_->inject({Op::remove, std::nullopt, std::nullopt, c.error});

    const auto read = vault_get("app/AUTH_EMAIL");
    const auto written = vault_set("app/AUTH_EMAIL", "x");
    const auto deleted = vault_delete("app/AUTH_EMAIL");
    // no_entry is the only kind that read and delete absorb.
    if (c.error.kind() == StoreErrorKind::no_entry) {
      // Absent on read, success on delete; only a write shows it.
      ASSERT_TRUE(read.ok());
      EXPECT_FALSE(read->has_value());
      EXPECT_TRUE(deleted.ok());
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), shown);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), shown);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), shown);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), shown);

    // The guarded read wraps the shown text once more; the app read shows
    // that, so the text nests twice. Only the key itself fails here, so the
    // journal check before the read passes.
    backend_->clear_faults();
    backend_->inject({Op::get, std::string("app/AUTH_EMAIL"), std::nullopt, c.error});
    // The guarded read reports kind failed even when the underlying error was unavailable, and its
    // text already carries the formatted prefix and hint.
    const auto guarded = guarded_vault_get("app/AUTH_EMAIL");
    ASSERT_FALSE(guarded.ok());
    EXPECT_EQ(guarded.error().kind, VaultError::Kind::failed);
    EXPECT_EQ(guarded.error().text, shown);
    const auto app = vault_get_app("AUTH_EMAIL");
    ASSERT_FALSE(app.ok());
    // vault_get_app formats that failed error once more, so the "vault operation failed: " prefix
    // comes before a text that already has its own prefix or hint.
    EXPECT_EQ(app.error(), "vault operation failed: " + shown);
  }
  // A message-kind error is shown bare, with no prefix or hint. Refused runs below rely on this.
  EXPECT_EQ(format_vault_error(VaultError::message("Sign in first.")), "Sign in first.");
}

TEST_F(Vault, PrimitivesReadWriteAndDeleteUnderTheProductService) {
  const auto missing = vault_get("llm/LLM_API_KEY");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(vault_delete("llm/LLM_API_KEY").ok());

  // Non-ASCII but valid UTF-8 must round-trip unchanged. The ".disabled" key is a separate entry,
  // not a flag on the first one.
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "sk-ü").ok());
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY.disabled", "").ok());
  EXPECT_EQ(vault(), (std::map<std::string, std::string>{{"llm/LLM_API_KEY", "sk-ü"}, {"llm/LLM_API_KEY.disabled", ""}}));
  EXPECT_EQ(vault_get("llm/LLM_API_KEY")->value_or("-"), "sk-ü");
  // An empty value is a value: present, not absent.
  EXPECT_EQ(vault_get("llm/LLM_API_KEY.disabled")->value_or("-"), "");
  ASSERT_TRUE(vault_delete("llm/LLM_API_KEY").ok());
  EXPECT_FALSE(vault_get("llm/LLM_API_KEY")->has_value());

  // Bytes that are not UTF-8, stored by someone else or given by a caller.
  put("voice/VOICE_GEMINI_MODEL", "\xff\xfe");
  // put writes straight into the backend and skips the vault's checks, so the invalid bytes can
  // only be caught on read.
  EXPECT_EQ(vault_get("voice/VOICE_GEMINI_MODEL").error(), "vault operation failed: Data is not UTF-8 encoded");
  EXPECT_EQ(vault_set("voice/VOICE_GEMINI_MODEL", "\xc3").error(), "vault operation failed: Data is not UTF-8 encoded");

  // A key the client refuses to address is an unavailable store.
  EXPECT_EQ(vault_get("").error(), unavailable("Attribute user is invalid: cannot be empty"));
}

TEST_F(Vault, AcceptanceRunUsesItsOwnServiceAndRefusalIsShownAsIs) {
  put("app/AUTH_EMAIL", "normal@example.com");
  // A 32-character namespace. Entries of the isolated run live under the service "Tarn
  // Agent.acceptance." followed by this namespace.
  const std::string ns = "0123456789abcdef0123456789abcdef";
  const std::string own = "Tarn Agent.acceptance." + ns;
  testing::set_run_profile_source([&] { return paths::RunProfile::isolated_run(ns, "/tmp/x"); });
  EXPECT_FALSE(vault_get("app/AUTH_EMAIL")->has_value());
  ASSERT_TRUE(vault_set("app/AUTH_EMAIL", "run@example.com").ok());
  ASSERT_TRUE(vault_transaction_set("app/AUTH_PROVIDER", "email").ok());
  EXPECT_TRUE(vault_delete("app/AUTH_EMAIL").ok());
  // The direct set and the transaction set both land in the run's own service. After the delete,
  // only the transaction's key is left there.
  EXPECT_EQ(backend_->entries(own), (std::map<std::string, std::string>{{"app/AUTH_PROVIDER", "email"}}));
  // The entry put before the run profile changed is still in the normal service, untouched.
  EXPECT_EQ(vault(), (std::map<std::string, std::string>{{"app/AUTH_EMAIL", "normal@example.com"}}));

  const std::string sentence = "Acceptance isolation needs its own data directory.";
  testing::set_run_profile_source([&] { return paths::RunProfile::refused_run(sentence); });
  // The refusal surfaces as a message kind, so plain reads and writes show the sentence with
  // nothing added.
  EXPECT_EQ(vault_service().error().kind, VaultError::Kind::message);
  EXPECT_EQ(vault_get("app/AUTH_EMAIL").error(), sentence);
  EXPECT_EQ(vault_set("app/AUTH_EMAIL", "x").error(), sentence);
  // Guarded work first looks for a journal; that read is refused too, and a
  // recovery that cannot read answers its own single sentence.
  const std::string blocked(kRecoveryFailed);
  EXPECT_EQ(vault_get_app("AUTH_EMAIL").error(), "vault operation failed: " + blocked);
  // The transaction path returns the recovery sentence bare, while the app read adds the failed
  // prefix.
  EXPECT_EQ(vault_transaction_set("app/AUTH_EMAIL", "x").error(), blocked);
  EXPECT_EQ(vault(), (std::map<std::string, std::string>{{"app/AUTH_EMAIL", "normal@example.com"}}));
}

TEST(CredentialNames, TablePerScope) {
  // count, first and last pin each scope's table size and both ends of its listed order.
  struct Expect {
    CredentialScope scope;
    std::string_view text;
    std::size_t count;
    std::string_view first;
    std::string_view last;
  };
  const Expect expected[] = {
      {CredentialScope::llm, "llm", 9, "LLM_API_KEY", "LLM_AUDIT_MODEL"},
      {CredentialScope::voice, "voice", 2, "VOICE_GEMINI_API_KEY", "VOICE_GEMINI_MODEL"},
      {CredentialScope::fundamentals, "fundamentals", 2, "FUNDAMENTALS_GENKA_API_KEY", "FUNDAMENTALS_INDIANAPI_API_KEY"},
      {CredentialScope::portfolio, "portfolio", 5, "PORTFOLIO_KITE_ACCESS_TOKEN", "ZERODHA_KITE_ISSUED_AT"},
      {CredentialScope::gateway, "gateway", 45, "DISCORD_BOT_TOKEN", "TELEGRAM_QUIET_HOURS"},
      {CredentialScope::app, "app", 8, "AUTH_SESSION_TOKEN", "KITE_PINNED_USER_ID"},
  };
  // Keeps expected[i] in range and makes sure every scope in kCredentialScopes has a row here.
  ASSERT_EQ(std::size(expected), kCredentialScopes.size());
  std::set<std::string_view> host_only;
  for (std::size_t i = 0; i < kCredentialScopes.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.text);
    EXPECT_EQ(kCredentialScopes[i], e.scope);
    EXPECT_EQ(scope_text(e.scope), e.text);
    EXPECT_EQ(scope_from_text(e.text), e.scope);
    const auto names = credential_names(e.scope);
    ASSERT_EQ(names.size(), e.count);
    EXPECT_EQ(names.front().name, e.first);
    EXPECT_EQ(names.back().name, e.last);
    std::set<std::string_view> unique;
    for (const auto& n : names) {
      unique.insert(n.name);
      if (!n.core_visible) host_only.insert(n.name);
      // The lookup must return the same entry the list gives, not just some entry with the same
      // name.
      EXPECT_EQ(find_credential_name(e.scope, n.name)->core_visible, n.core_visible);
    }
    EXPECT_EQ(unique.size(), names.size());
  }
  // Gathered across all scopes into one set, so a hidden name is listed once here even if two
  // scopes hold it.
  EXPECT_EQ(host_only, (std::set<std::string_view>{"ZERODHA_KITE_API_SECRET", "ZERODHA_KITE_PINNED_USER_ID",
                                                   "ZERODHA_KITE_ISSUED_AT", "AUTH_SESSION_TOKEN", "AUTH_EMAIL",
                                                   "AUTH_PROVIDER", "AUTH_SINCE", "AUTH_SIGNOUT_PENDING",
                                                   "AUTH_REVOKE_TOKEN", "AUTH_ZERODHA_RETIRE_PENDING",
                                                   "KITE_PINNED_USER_ID"}));

  // The gateway order is the listed one, not sorted.
  const auto gateway = credential_names(CredentialScope::gateway);
  // Adjacent middle entries, which fix the listed order at points the first and last checks cannot
  // reach.
  EXPECT_EQ(gateway[17].name, "IRC_SHARED_SECRET");
  EXPECT_EQ(gateway[18].name, "IRC_PORT");
  EXPECT_EQ(gateway[19].name, "IRC_SERVER");
  EXPECT_EQ(credential_names(CredentialScope::llm)[6].name, "LLM_JEV_API_KEY");

  // Lookups are exact and per scope.
  EXPECT_FALSE(find_credential_name(CredentialScope::llm, "llm_api_key"));
  EXPECT_FALSE(find_credential_name(CredentialScope::voice, "LLM_API_KEY"));
  EXPECT_FALSE(scope_from_text("LLM"));
  EXPECT_FALSE(scope_from_text("connections"));
}

TEST(CredentialNames, KeyForms) {
  // Key form is scope text, a slash, then the name; disabled_key adds ".disabled" after that.
  EXPECT_EQ(vault_key(CredentialScope::llm, "LLM_API_KEY"), "llm/LLM_API_KEY");
  EXPECT_EQ(disabled_key(CredentialScope::gateway, "SLACK_BOT_TOKEN"), "gateway/SLACK_BOT_TOKEN.disabled");
  EXPECT_EQ(provider_key("openai"), "llm-provider/openai");
  EXPECT_EQ(plugin_key("weather"), "plugin/weather");
  EXPECT_EQ(kProviderIndexKey, "llm-provider/_index");
}

TEST_F(Vault, ScopedReadDoesNotConsultTheNameTable) {
  put("voice/NOT_A_KNOWN_NAME", "v");
  EXPECT_EQ(vault_get_scoped(CredentialScope::voice, "NOT_A_KNOWN_NAME")->value_or("-"), "v");
  // The backend was asked for exactly the scoped key, so no name-table check stood in front of the
  // read.
  EXPECT_EQ(backend_->calls().back(), get_call("voice/NOT_A_KNOWN_NAME"));
}

TEST(Audit, ActionClasses) {
  for (const char* action : {"signin", "signout", "session_expired", "account-delete", "heron_session_import"}) {
    EXPECT_EQ(audit_class(action), "auth") << action;
  }
  // Truncated auth actions such as "sig" and "sessio" fall into key, so no shortened form of an
  // auth action counts as auth.
  for (const char* action : {"sig", "sessio", "kite_login", "acceptance_session_seeded", "config_saved"}) {
    EXPECT_EQ(audit_class(action), "key") << action;
  }
}

}  // namespace
}  // namespace tarn::secrets
