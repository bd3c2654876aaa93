// The local speech commands. speech_speak passes the command gate, then the
// program's speech port speaks the text; speech_stop passes no gate and
// stops the request of the given id (also one that has not begun yet). Both
// answer null or one sentence. speech_transcribe passes the gate, turns up
// to a minute of audio into text through the runtime's speech worker and
// answers it only when the gate still passes and the account is the same.
// voice_live_prepare answers whether the core can open a cloud voice session
// (speech_linux/voice_live.hpp); it fails only when the push to the core does.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

asio::awaitable<Answer> speech_speak(CommandCall call);
asio::awaitable<Answer> speech_stop(CommandCall call);
asio::awaitable<Answer> speech_transcribe(CommandCall call);
asio::awaitable<Answer> voice_live_prepare(CommandCall call);

}  // namespace tarn::app
