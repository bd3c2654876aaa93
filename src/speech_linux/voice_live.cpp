#include "speech_linux/voice_live.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "auth/session_record.hpp"
#include "logs/known_secrets.hpp"
#include "secrets/naming.hpp"
#include "secrets/vault.hpp"

namespace tarn::speech {

namespace {

constexpr std::string_view kOwnKeyName = "VOICE_GEMINI_API_KEY";
constexpr std::string_view kModelName = "VOICE_GEMINI_MODEL";

// The session token when one can be read and is not empty.
std::optional<std::string> stored_session_token() {
  auto token = auth::read_session_token();
  if (!token || !token->has_value()) return std::nullopt;
  return std::move(**token);
}

}  // namespace

bool own_voice_key_active() {
  using secrets::CredentialScope;
  auto key = secrets::vault_get_scoped(CredentialScope::voice, kOwnKeyName);
  if (!key || !key->has_value()) return false;
  auto marker = secrets::guarded_vault_get(secrets::disabled_key(CredentialScope::voice, kOwnKeyName));
  // Only a marker that is known to be there pauses the key.
  return !(marker && marker->has_value());
}

std::optional<std::string> voice_token_from(const auth::AccountReply& reply) {
  auto token = auth::reply_text(reply.body, "token");
  if (!token || token->size() < kVoiceTokenPrefix.size() || token->size() > kMaxVoiceTokenBytes) return std::nullopt;
  if (!token->starts_with(kVoiceTokenPrefix)) return std::nullopt;
  return token;
}

std::string voice_config_document(std::string_view token) {
  nlohmann::ordered_json values;
  values[std::string(kOwnKeyName)] = std::string(token);
  values[std::string(kModelName)] = std::string(kLiveVoiceModel);
  nlohmann::ordered_json document;
  document["scope"] = "voice";
  document["values"] = std::move(values);
  return document.dump();
}

asio::awaitable<Result<bool>> prepare_live_voice(LiveVoicePorts ports) {
  if (own_voice_key_active()) co_return true;
  std::optional<core::CoreEndpoint> endpoint = ports.live_core();
  if (!endpoint) co_return false;
  // A pending sign-out or an update's stop must not spend the session at the
  // account server nor hand a core that is going away a fresh token.
  auto access = ports.core_access();
  if (auto refused = co_await std::move(access)) co_return false;
  std::optional<std::string> session_token = stored_session_token();
  if (!session_token) co_return false;

  auto ask = auth::post_account_json(std::string(kVoiceTokenPath), nlohmann::json{{"token", std::move(*session_token)}});
  auto reply = co_await std::move(ask);
  if (!reply || reply->status < 200 || reply->status > 299) co_return false;
  std::optional<std::string> voice_token = voice_token_from(*reply);
  if (!voice_token) co_return false;
  // Stored nowhere, so held here: what the core prints of a token it
  // refuses is hidden like any stored key.
  logs::hold_secret(*voice_token);

  auto push = ports.push_config(std::move(*endpoint), voice_config_document(*voice_token));
  if (auto pushed = co_await std::move(push); !pushed) co_return fail(pushed.error());
  co_return true;
}

}  // namespace tarn::speech
