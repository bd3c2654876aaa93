/*
 * Holds the fixed table of known credential names for each scope and builds the vault keys. core()
 * marks a name as visible to the research core, and host() marks it as kept by the host.
 * credential_names picks the table by scope, and find_credential_name searches that table in
 * order. vault_key, disabled_key, provider_key and plugin_key only join fixed texts, without
 * checking their input.
 */
#include "secrets/naming.hpp"

#include <algorithm>

namespace tarn::secrets {
namespace {

constexpr CredentialName core(std::string_view name) { return {name, true}; }
constexpr CredentialName host(std::string_view name) { return {name, false}; }

// The order of each table is the order that credential_names returns and callers iterate.
constexpr CredentialName kLlm[] = {
    core("LLM_API_KEY"),       core("LLM_BASE_URL"),      core("LLM_MODEL"),
    core("LLM_PROVIDER"),      core("LLM_TIMEOUT_SECONDS"), core("LLM_AUDIT_API_KEY"),
    core("LLM_JEV_API_KEY"),   core("LLM_AUDIT_BASE_URL"), core("LLM_AUDIT_MODEL"),
};

constexpr CredentialName kVoice[] = {core("VOICE_GEMINI_API_KEY"), core("VOICE_GEMINI_MODEL")};

constexpr CredentialName kFundamentals[] = {core("FUNDAMENTALS_GENKA_API_KEY"),
                                            core("FUNDAMENTALS_INDIANAPI_API_KEY")};

// The portfolio scope mixes the two kinds: the two PORTFOLIO_KITE names may reach the core, and
// the three ZERODHA_KITE names stay with the host.
constexpr CredentialName kPortfolio[] = {
    core("PORTFOLIO_KITE_ACCESS_TOKEN"), core("PORTFOLIO_KITE_API_KEY"), host("ZERODHA_KITE_API_SECRET"),
    host("ZERODHA_KITE_PINNED_USER_ID"), host("ZERODHA_KITE_ISSUED_AT"),
};

// Not sorted: IRC_PORT and IRC_SERVER follow IRC_SHARED_SECRET.
constexpr CredentialName kGateway[] = {
    core("DISCORD_BOT_TOKEN"),   core("DISCORD_ENABLED"),         core("DISCORD_OPERATOR_ID"),
    core("EMAIL_ADDRESS"),       core("EMAIL_ENABLED"),           core("EMAIL_IMAP_HOST"),
    core("EMAIL_IMAP_PORT"),     core("EMAIL_OPERATOR_ADDRESS"),  core("EMAIL_PASSWORD"),
    core("EMAIL_SHARED_SECRET"), core("EMAIL_SMTP_HOST"),         core("EMAIL_SMTP_PORT"),
    core("IRC_CHANNEL"),         core("IRC_ENABLED"),             core("IRC_NICK"),
    core("IRC_OPERATOR_NICK"),   core("IRC_PASSWORD"),            core("IRC_SHARED_SECRET"),
    core("IRC_PORT"),            core("IRC_SERVER"),              core("IRC_USE_TLS"),
    core("MATRIX_ACCESS_TOKEN"), core("MATRIX_ENABLED"),          core("MATRIX_HOMESERVER"),
    core("MATRIX_OPERATOR_ID"),  core("NTFY_ENABLED"),            core("NTFY_SERVER_URL"),
    core("NTFY_SHARED_SECRET"),  core("NTFY_TOKEN"),              core("NTFY_TOPIC"),
    core("SIGNAL_ACCOUNT"),      core("SIGNAL_ALLOW_REMOTE_DAEMON"), core("SIGNAL_ENABLED"),
    core("SIGNAL_HTTP_URL"),     core("SIGNAL_OPERATOR_NUMBER"),  core("SLACK_APP_TOKEN"),
    core("SLACK_BOT_TOKEN"),     core("SLACK_ENABLED"),           core("SLACK_OPERATOR_ID"),
    core("TELEGRAM_BOT_TOKEN"),  core("TELEGRAM_ENABLED"),        core("TELEGRAM_HELLO_ON_BOOT"),
    core("TELEGRAM_NOTIFY_KINDS"), core("TELEGRAM_OPERATOR_ID"),  core("TELEGRAM_QUIET_HOURS"),
};

// Every app name is host-only.
constexpr CredentialName kApp[] = {
    host("AUTH_SESSION_TOKEN"),   host("AUTH_EMAIL"),        host("AUTH_PROVIDER"),
    host("AUTH_SINCE"),           host("AUTH_SIGNOUT_PENDING"), host("AUTH_REVOKE_TOKEN"),
    host("AUTH_ZERODHA_RETIRE_PENDING"), host("KITE_PINNED_USER_ID"),
};

// Indexed by the enum's value, so this list must keep the order of CredentialScope.
constexpr std::array<std::string_view, 6> kScopeTexts = {"llm", "voice", "fundamentals", "portfolio", "gateway", "app"};

}  // namespace

// For example, CredentialScope::gateway, which has value 4, gives "gateway".
std::string_view scope_text(CredentialScope scope) { return kScopeTexts[static_cast<std::size_t>(scope)]; }

std::optional<CredentialScope> scope_from_text(std::string_view text) {
  // An exact, case-sensitive match: "LLM" gives nullopt.
  for (const auto scope : kCredentialScopes) {
    if (scope_text(scope) == text) return scope;
  }
  return std::nullopt;
}

std::span<const CredentialName> credential_names(CredentialScope scope) {
  switch (scope) {
    case CredentialScope::llm: return kLlm;
    case CredentialScope::voice: return kVoice;
    case CredentialScope::fundamentals: return kFundamentals;
    case CredentialScope::portfolio: return kPortfolio;
    case CredentialScope::gateway: return kGateway;
    case CredentialScope::app: return kApp;
  }
  // Reached only by a value outside the enum, which gets no names.
  return {};
}

std::optional<CredentialName> find_credential_name(CredentialScope scope, std::string_view name) {
  const auto names = credential_names(scope);
  // A linear search through the scope's table.
  const auto it = std::find_if(names.begin(), names.end(), [&](const CredentialName& n) { return n.name == name; });
  if (it == names.end()) return std::nullopt;
  return *it;
}

// vault_key(llm, "LLM_API_KEY") gives "llm/LLM_API_KEY".
std::string vault_key(CredentialScope scope, std::string_view name) {
  std::string key(scope_text(scope));
  key += '/';
  key += name;
  return key;
}

std::string disabled_key(CredentialScope scope, std::string_view name) {
  // This gives "llm/LLM_API_KEY.disabled".
  return vault_key(scope, name) + std::string(kDisabledSuffix);
}

// provider_key("x") gives "llm-provider/x", and plugin_key("x") likewise gives "plugin/x".
std::string provider_key(std::string_view provider_id) { return std::string(kProviderKeyPrefix) + std::string(provider_id); }

std::string plugin_key(std::string_view plugin_id) { return std::string(kPluginKeyPrefix) + std::string(plugin_id); }

}  // namespace tarn::secrets
