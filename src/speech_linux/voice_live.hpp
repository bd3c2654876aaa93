// Cloud voice preparation: a user without a voice key of their own gets a
// short-lived voice token from the account server, handed to the live core
// as its voice configuration for cloud transcription. The token is never
// stored in the vault, never logged and never part of an answer; it is held
// with the scrubbers' values (logs/known_secrets.hpp) before it is pushed.
// Each call asks for and pushes its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/account_client.hpp"
#include "core/endpoint.hpp"
#include "util/result.hpp"

namespace tarn::speech {

inline constexpr std::string_view kVoiceTokenPath = "/v1/voice/token";
// The voice service's short-lived tokens are names in this collection.
inline constexpr std::string_view kVoiceTokenPrefix = "auth_tokens/";
inline constexpr std::size_t kMaxVoiceTokenBytes = 512;
inline constexpr std::string_view kLiveVoiceModel = "gemini-3.5-transcribe-live";

// What the preparation needs of the running program.
struct LiveVoicePorts {
  // The live core, when one runs. Never fails.
  std::function<std::optional<core::CoreEndpoint>()> live_core;
  // The command gate: none to go on, else its sentence.
  std::function<asio::awaitable<std::optional<std::string>>()> core_access;
  // Sends a runtime configuration document to the core.
  std::function<asio::awaitable<Status>(core::CoreEndpoint, std::string)> push_config;
};

// True when voice/VOICE_GEMINI_API_KEY is stored and not paused (a marker
// that cannot be read counts as not paused); false when it is missing,
// paused or cannot be read. Blocking: reads the vault.
bool own_voice_key_active();

// The answer's `token` when it is a text of 12 to kMaxVoiceTokenBytes bytes
// beginning with kVoiceTokenPrefix, else none.
std::optional<std::string> voice_token_from(const auth::AccountReply& reply);

// {"scope":"voice","values":{"VOICE_GEMINI_API_KEY":<token>,
// "VOICE_GEMINI_MODEL":<kLiveVoiceModel>}}, compact, in this member order.
std::string voice_config_document(std::string_view token);

// True once the core can open a cloud voice session: at once when the user's
// own key is active (the core has it already), else after a fresh token was
// pushed. False, with nothing pushed, when no core runs, the gate refuses,
// no session token can be read or the account server gives no valid token.
// Fails only when the push fails, with the push's own text (the core may
// then keep an older voice token). Reads the vault: call it off the main
// thread.
asio::awaitable<Result<bool>> prepare_live_voice(LiveVoicePorts ports);

}  // namespace tarn::speech
