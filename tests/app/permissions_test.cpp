// The grant table against the expectation written out here by hand: every
// command with its owner, kind and windows, and every (key, window, page)
// combination answered as allowed or with the exact refusal text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/permissions.hpp"

namespace tarn::app {
namespace {

// G says which windows a command is granted to; granted() below maps M to "main", T to "tray", MT
// to either, and NONE to no window at all.
enum G { M, T, MT, NONE };

// One row of the hand-written expectation: name, owner and kind are compared field by field with
// generated::commands(), and grant decides which labels the check must allow.
struct Expected {
  const char* name;
  const char* owner;
  CommandKind kind;
  G grant;
};

// Short aliases so that the kind column of kExpected stays one letter wide.
constexpr auto S = CommandKind::sync;
constexpr auto A = CommandKind::async;

// The order of these rows is part of the expectation, because the first test compares index by
// index: a command added to the generated table must be added at the same position here.
// menu_state_set is listed as a command but carries NONE, so it has no grant entry and is refused
// from every window.
const Expected kExpected[] = {
    {"bootstrap", "shell", A, M},
    {"clipboard_read", "shell", A, M},
    {"clipboard_write", "shell", A, M},
    {"open_external", "shell", A, M},
    {"reveal_path", "shell", A, M},
    {"quit_app", "shell", A, T},
    {"show_main", "shell", S, T},
    {"tray_mirror_get", "shell", S, T},
    {"tray_mirror_set", "shell", S, M},
    {"tray_popover_fit", "shell", S, T},
    {"menu_state_set", "shell", S, NONE},
    {"secret_status", "vault", A, M},
    {"secret_set", "vault", A, M},
    {"secret_set_many", "vault", A, M},
    {"secret_delete", "vault", A, M},
    {"secret_set_enabled", "vault", A, M},
    {"gateway_values", "vault", A, M},
    {"llm_provider_key_set", "vault", A, M},
    {"llm_provider_remove", "vault", A, M},
    {"llm_provider_activate", "vault", A, M},
    {"llm_provider_keys", "vault", A, M},
    {"codex_auth_status", "vault", A, M},
    {"plugin_preview", "vault", A, M},
    {"plugin_install", "vault", A, M},
    {"plugin_connect", "vault", A, M},
    {"plugin_update", "vault", A, M},
    {"plugin_recheck", "vault", A, M},
    {"plugin_remove", "vault", A, M},
    {"oauth_google_start", "account", A, M},
    {"oauth_google_paste", "account", A, M},
    {"oauth_google_device_start", "account", A, M},
    {"account_password", "account", A, M},
    {"oauth_apple_start", "account", A, M},
    {"oauth_apple_native", "account", A, M},
    {"oauth_cancel", "account", A, M},
    {"sign_out", "account", A, M},
    {"auth_state", "account", A, M},
    {"session_verify", "account", A, M},
    {"account_delete", "account", A, M},
    {"heron_import", "account", A, M},
    {"heron_import_status", "account", A, M},
    {"heron_keychain_import", "account", A, M},
    {"core_request", "core", A, M},
    {"cancel_core_request", "core", A, M},
    {"core_restart", "core", A, MT},
    {"core_ensure_started", "core", A, M},
    {"core_status", "core", A, M},
    {"broker_auth_begin", "brokers", A, M},
    {"broker_auth_cancel", "brokers", S, M},
    {"broker_credential_status", "brokers", A, M},
    {"broker_disconnect", "brokers", A, M},
    {"kite_credentials_entry", "brokers", A, M},
    {"kite_exchange", "brokers", A, M},
    {"kite_login_start", "brokers", A, M},
    {"kite_status", "brokers", A, M},
    {"kite_disconnect", "brokers", A, M},
    {"import_pdf", "brokers", A, M},
    {"import_csv", "brokers", A, M},
    {"speech_speak", "voice", A, M},
    {"speech_transcribe", "voice", A, M},
    {"speech_stop", "voice", A, M},
    {"voice_live_prepare", "voice", A, M},
    {"news_thumbnail", "voice", A, M},
    {"update_check", "support", A, M},
    {"update_status", "support", S, M},
    {"update_cancel", "support", S, M},
    {"update_install", "support", A, M},
    {"diagnostics_preview", "support", A, M},
    {"diagnostics_export", "support", A, M},
    {"diagnostics_reveal", "support", A, M},
    {"diagnostics_event", "support", A, M},
};

// Event keys are not commands in kExpected, yet they must appear in the grant table;
// EventCommandsBelongToBothWindows expects them for "main" and "tray", and
// TheTableHoldsExactlyTheGrantedKeys adds them to the expected set.
const char* const kEventKeys[] = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                  "plugin:event|emit_to"};

// The app page used for every check except the origin test, so that a refusal elsewhere can only
// come from the key or the window label.
constexpr std::string_view kPage = "mantle://localhost/index.html";

// Turns a grant into a yes or no for one label; "other" and the empty label match no case, so for
// them every command must be refused.
bool granted(G grant, std::string_view label) {
  switch (grant) {
    case M: return label == "main";
    case T: return label == "tray";
    case MT: return label == "main" || label == "tray";
    case NONE: return false;
  }
  // Reached only for a value outside the four enumerators, which is then treated as no grant.
  return false;
}

// The size is asserted first so that the loop can index both sequences without reading past
// either.
TEST(CommandTable, MatchesTheHandWrittenListInOrder) {
  const auto commands = generated::commands();
  ASSERT_EQ(commands.size(), std::size(kExpected));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(commands[i].name, kExpected[i].name);
    EXPECT_EQ(commands[i].owner, kExpected[i].owner);
    EXPECT_EQ(commands[i].kind, kExpected[i].kind);
  }
}

// Each command is tried from both granted windows, from an unknown label and from the empty label,
// always on kPage, so only the grant decides.
TEST(Grants, EveryCommandFromEveryWindow) {
  const auto perms = Permissions::generated();
  for (const auto& e : kExpected) {
    for (std::string_view label : {"main", "tray", "other", ""}) {
      SCOPED_TRACE(std::string(e.name) + " from " + std::string(label));
      const auto result = perms.check(e.name, label, kPage);
      if (granted(e.grant, label)) {
        EXPECT_TRUE(result.ok());
      } else {
        // ASSERT rather than EXPECT: when the check wrongly succeeds, the test stops before
        // error() is read from a successful result.
        ASSERT_FALSE(result.ok());
        // The refusal text is the same whether the key is unknown or the window lacks the grant,
        // so it carries the command name and nothing else.
        EXPECT_EQ(result.error(), "Command " + std::string(e.name) + " not allowed by ACL");
      }
    }
  }
}

// The four event keys must be open to both windows and refused to "other" with the usual ACL
// sentence.
TEST(Grants, EventCommandsBelongToBothWindows) {
  const auto perms = Permissions::generated();
  for (const char* key : kEventKeys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(perms.check(key, "main", kPage).ok());
    EXPECT_TRUE(perms.check(key, "tray", kPage).ok());
    EXPECT_EQ(perms.check(key, "other", kPage).error(), std::string("Command ") + key + " not allowed by ACL");
  }
}

// Set equality catches both a missing grant and an extra one; NONE rows are skipped, so
// menu_state_set must not be in the table.
TEST(Grants, TheTableHoldsExactlyTheGrantedKeys) {
  std::set<std::string> expected(std::begin(kEventKeys), std::end(kEventKeys));
  for (const auto& e : kExpected) {
    if (e.grant != NONE) expected.insert(e.name);
  }
  std::set<std::string> actual;
  // Each grant key is copied into a std::string so the set owns its text and compares with the
  // expected set by value.
  for (const auto& g : Permissions::generated().grants()) actual.insert(std::string(g.key));
  EXPECT_EQ(actual, expected);
}

// Keys are matched exactly: a change of case, a blank before or after, a hyphen for an underscore,
// the empty key, and plugin keys other than the four event keys are all refused, even from the
// windows that hold grants.
TEST(Grants, KeysOutsideTheTableAreRefused) {
  const auto perms = Permissions::generated();
  for (std::string_view key : {"Show_Main", "BOOTSTRAP", "bootstrap ", " bootstrap", "show-main", "",
                               "plugin:clipboard-manager|read_text", "plugin:dialog|open", "plugin:updater|check",
                               "plugin:event|LISTEN", "plugin:opener|open_url", "plugin:window|close"}) {
    SCOPED_TRACE(key);
    // Only the two labels that hold grants are tried, since any other label is refused anyway.
    for (std::string_view label : {"main", "tray"}) {
      const auto result = perms.check(key, label, kPage);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Command " + std::string(key) + " not allowed by ACL");
    }
  }
}

// Accepted pages share scheme "mantle" and host "localhost", with or without a path, query or
// fragment; everything else is refused with the same ACL sentence, so an origin mismatch looks
// exactly like a missing grant.
TEST(Grants, OnlyTheAppOriginIsTrusted) {
  const auto perms = Permissions::generated();
  for (std::string_view page : {"mantle://localhost", "mantle://localhost/", "mantle://localhost/index.html#tray",
                                "mantle://localhost?x=1", "mantle://localhost/dir/page.html"}) {
    SCOPED_TRACE(page);
    // "bootstrap" from "main" is granted in kExpected, so in the second loop only the page can
    // cause the refusal.
    EXPECT_TRUE(perms.check("bootstrap", "main", page).ok());
  }
  for (std::string_view page : {"http://mantle.localhost/", "https://mantle.localhost/index.html",
                                "mantle://localhost.evil/", "mantle://localhost:1420/", "mantle://user@localhost/",
                                "mantle://evil/", "mantle:/localhost/", "MANTLE://localhost/", "mantle://LOCALHOST/",
                                "file:///index.html", "http://127.0.0.1:1420/", "data:text/html,x", "about:blank",
                                ""}) {
    SCOPED_TRACE(page);
    const auto result = perms.check("bootstrap", "main", page);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Command bootstrap not allowed by ACL");
  }
}

// The catalogue holds an allow entry and a deny entry for each command, hence twice the command
// count; names are kebab-case, and a failed emplace means a name appears twice.
TEST(Catalogue, AllowAndDenyForEveryCommandInKebabCase) {
  const auto catalogue = app_permission_catalogue(generated::commands());
  EXPECT_EQ(catalogue.size(), 2 * generated::commands().size());
  std::map<std::string, std::pair<std::string_view, bool>> by_name;
  for (const auto& p : catalogue) {
    EXPECT_EQ(p.name.find('_'), std::string::npos) << p.name;
    EXPECT_TRUE(by_name.emplace(p.name, std::make_pair(p.command, p.allow)).second) << p.name;
  }
  // Spot checks: each kebab-case name maps back to the snake_case command and to its allow flag.
  const std::pair<std::string_view, bool> core_request{"core_request", true};
  const std::pair<std::string_view, bool> heron{"heron_keychain_import", true};
  const std::pair<std::string_view, bool> device{"oauth_google_device_start", false};
  EXPECT_EQ(by_name.at("allow-core-request"), core_request);
  EXPECT_EQ(by_name.at("allow-heron-keychain-import"), heron);
  EXPECT_EQ(by_name.at("deny-oauth-google-device-start"), device);

  // The names list starts with "__app-acl__" and holds no duplicate; converting to a set and
  // comparing sizes detects any repeat.
  const auto names = permission_catalogue_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "__app-acl__");
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size()) << "a name twice";
}

}  // namespace
}  // namespace tarn::app
