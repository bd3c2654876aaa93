// The local speech commands. speech_speak passes the command gate, then the
// program's speech port speaks the text; speech_stop passes no gate and
// stops the request of the given id (also one that has not begun yet). Both
// answer null or one sentence.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

asio::awaitable<Answer> speech_speak(CommandCall call);
asio::awaitable<Answer> speech_stop(CommandCall call);

}  // namespace tarn::app
