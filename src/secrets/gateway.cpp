#include "secrets/gateway.hpp"

#include <algorithm>
#include <optional>

#include "secrets/vault.hpp"
#include "url/url.hpp"
#include "util/text.hpp"

namespace tarn::secrets {
namespace {

// ---- the pairs ----

enum class Compare { host, text };

struct SecretPair {
  std::string_view setting;
  std::string_view secret;
  Compare compare;
};

// Checked in this order; the first refusal is the answer.
constexpr SecretPair kSecretPairs[] = {
    {"EMAIL_IMAP_HOST", "EMAIL_PASSWORD", Compare::host},
    {"EMAIL_SMTP_HOST", "EMAIL_PASSWORD", Compare::host},
    {"MATRIX_HOMESERVER", "MATRIX_ACCESS_TOKEN", Compare::host},
    {"NTFY_SERVER_URL", "NTFY_TOKEN", Compare::host},
    {"IRC_SERVER", "IRC_PASSWORD", Compare::host},
    {"TELEGRAM_OPERATOR_ID", "TELEGRAM_BOT_TOKEN", Compare::text},
    {"DISCORD_OPERATOR_ID", "DISCORD_BOT_TOKEN", Compare::text},
    {"SLACK_OPERATOR_ID", "SLACK_BOT_TOKEN", Compare::text},
    {"MATRIX_OPERATOR_ID", "MATRIX_ACCESS_TOKEN", Compare::text},
    {"EMAIL_OPERATOR_ADDRESS", "EMAIL_PASSWORD", Compare::text},
    {"IRC_OPERATOR_NICK", "IRC_PASSWORD", Compare::text},
    {"NTFY_TOPIC", "NTFY_TOKEN", Compare::text},
    // The account is a setting, yet a changed operator number must not
    // inherit the account that answers it.
    {"SIGNAL_OPERATOR_NUMBER", "SIGNAL_ACCOUNT", Compare::text},
};

std::string comparison_form(Compare compare, std::string_view value) {
  return compare == Compare::host ? normalise_host(value) : std::string(trim(value));
}

// One guarded read of a gateway name, absent as "".
Result<std::string> read_gateway(std::string_view name) {
  auto value = vault_get_scoped(CredentialScope::gateway, name);
  if (!value) return fail(format_vault_error(value.error()));
  return value->value_or(std::string());
}

// ---- hosts ----

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return out;
}

// "[...]" at the start, with whatever follows the bracket left off; the
// canonical address when it is one. Without a closing bracket, the text.
std::string bracketed_host(std::string_view text) {
  const std::size_t close = text.find(']');
  const std::string_view host = close == std::string_view::npos ? text : text.substr(0, close + 1);
  if (auto parsed = url::parse_host(host); parsed && parsed->kind() == url::HostKind::ipv6) return parsed->serialize();
  return std::string(host);
}

}  // namespace

bool is_gateway_secret(std::string_view name) {
  if (std::find(kGatewaySecretNames.begin(), kGatewaySecretNames.end(), name) != kGatewaySecretNames.end()) return true;
  const std::string upper = ascii_upper(name);
  return upper.find("TOKEN") != std::string::npos || upper.find("PASSWORD") != std::string::npos ||
         upper.find("SECRET") != std::string::npos;
}

std::string normalise_host(std::string_view text) {
  const std::string lowered = ascii_lower(trim(text));
  std::string host;
  if (const auto parsed = url::Url::parse(lowered); parsed && parsed->parsed_host()) {
    host = parsed->parsed_host()->serialize();
  } else if (lowered.starts_with('[')) {
    // The text before the first ":" would be "[" for every IPv6 address, so
    // a changed server would look unchanged.
    host = bracketed_host(lowered);
  } else {
    host = lowered.substr(0, lowered.find(':'));
  }
  while (host.ends_with('.')) host.pop_back();
  return host;
}

std::string secret_needed_again(std::string_view setting, std::string_view secret) {
  return std::string(setting) + " changed; enter " + std::string(secret) +
         " again in the same save so the stored one is not handed to someone else.";
}

Status check_gateway_secret_pairs(CredentialScope scope, const SecretValues& values) {
  if (scope != CredentialScope::gateway) return Ok{};
  for (const SecretPair& pair : kSecretPairs) {
    const auto sent = values.find(pair.setting);
    if (sent == values.end()) continue;
    auto stored = read_gateway(pair.setting);
    if (!stored) return fail(std::move(stored).error());
    if (comparison_form(pair.compare, *stored) == comparison_form(pair.compare, sent->second)) continue;
    auto secret = read_gateway(pair.secret);
    if (!secret) return fail(std::move(secret).error());
    if (!secret->empty() && !values.contains(pair.secret)) return fail(secret_needed_again(pair.setting, pair.secret));
  }
  return Ok{};
}

Result<SecretValues> read_gateway_values() {
  SecretValues settings;
  for (const CredentialName& entry : credential_names(CredentialScope::gateway)) {
    if (is_gateway_secret(entry.name)) continue;
    auto value = read_gateway(entry.name);
    if (!value) return fail(std::move(value).error());
    if (!value->empty()) settings.emplace(entry.name, std::move(*value));
  }
  return settings;
}

}  // namespace tarn::secrets
