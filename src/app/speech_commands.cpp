/*
 * Command bodies for local speech. Each reads its arguments first and answers the first argument
 * error, then hands the work to the speech port or the speech module over the application's speech
 * state. Transcription records the account generation before decoding, then checks the gate and
 * the generation again once the worker returns, so the text reaches only the account that asked.
 * Live voice preparation gives the speech module three ports built on the App handle: reading the
 * core endpoint, awaiting core access and pushing a configuration document to the core.
 */
#include "app/speech_commands.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/gate.hpp"
#include "auth/session.hpp"
#include "speech/session.hpp"
#include "core/state.hpp"
#include "speech_linux/transcribe.hpp"
#include "speech_linux/voice_live.hpp"

namespace tarn::app {

// Arguments are checked in this order: text, then requestId.
asio::awaitable<Answer> speech_speak(CommandCall call) {
  auto text = call.arg<std::string>("text");
  if (!text) co_return fail(std::move(text).error());
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) co_return fail(std::move(request_id).error());
  Services& services = app_services(call.app());
  auto speak = services.speech->speak(*app_state(call.app()).speech, std::move(text).value(), request_id.value());
  co_return null_or_text(co_await std::move(speak));
}

asio::awaitable<Answer> speech_stop(CommandCall call) {
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) co_return fail(std::move(request_id).error());
  // The stop goes straight to the speech module rather than through the Services port.
  auto stop = speech::stop_speech_request(*app_state(call.app()).speech, request_id.value());
  co_return null_or_text(co_await std::move(stop));
}

asio::awaitable<Answer> speech_transcribe(CommandCall call) {
  auto audio_base64 = call.arg<std::string>("pcm");
  if (!audio_base64) co_return fail(std::move(audio_base64).error());
  auto hints = call.arg<std::vector<std::string>>("contextualStrings");
  if (!hints) co_return fail(std::move(hints).error());
  auto request_id = call.arg<std::uint64_t>("requestId");
  if (!request_id) co_return fail(std::move(request_id).error());
  const shell::App app = call.app();
  Services& services = app_services(app);
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;

  // Read before decoding and transcription start, so it can be compared with the current value
  // once the text is back.
  const std::uint64_t generation = session->account_generation.load();
  auto audio = speech::decode_speech_audio(*audio_base64, *hints);
  if (!audio) co_return fail(std::move(audio).error());
  // Swapping with an empty string releases the encoded audio's memory, which clear alone may keep,
  // so only the decoded audio is held during transcription.
  std::string().swap(*audio_base64);

  // The hints are moved only here, after decode_speech_audio has read them.
  auto transcribe = services.speech->transcribe(*app_state(app).speech, std::move(audio).value(),
                                                std::move(hints).value(), request_id.value());
  auto text = co_await std::move(transcribe);
  if (!text) co_return fail(std::move(text).error());

  // The account may have changed while the worker ran: its words belong to
  // the account that asked.
  auto gate_after = auth::await_core_access(services.account, app);
  // A gate refusal is answered with the refusal's text.
  if (auto refused = co_await std::move(gate_after)) co_return fail(std::move(*refused));
  // For example, generation 4 at the start and 5 now: the text is dropped and the retired-session
  // sentence is answered instead.
  if (session->account_generation.load() != generation) co_return fail(std::string(speech::kVoiceSessionRetired));
  co_return nlohmann::json(std::move(text).value());
}

asio::awaitable<Answer> voice_live_prepare(CommandCall call) {
  const shell::App app = call.app();
  // Each port captures the App handle by value, so the lambdas hold their own handle for as long
  // as the speech module keeps them.
  speech::LiveVoicePorts ports{
      .live_core = [app] { return core::read_core_endpoint(*app_state(app).supervisor); },
      .core_access = [app] { return auth::await_core_access(app_services(app).account, app); },
      .push_config =
          [app](core::CoreEndpoint endpoint, std::string document) {
            return app_services(app).core->push_core_config(std::move(endpoint), std::move(document));
          },
  };
  auto prepare = speech::prepare_live_voice(std::move(ports));
  auto ready = co_await std::move(prepare);
  // Only an error result fails; any ready value is answered as JSON.
  if (!ready.ok()) co_return fail(std::move(ready).error());
  co_return nlohmann::json(ready.value());
}

}  // namespace tarn::app
