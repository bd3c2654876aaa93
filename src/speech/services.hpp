// What the rest of the host asks of the voice modules. They implement it;
// until they exist the program runs with a stand-in and tests with a fake.
#pragma once

#include <asio/awaitable.hpp>

#include "speech/state.hpp"

namespace tarn::speech {

class SpeechServices {
 public:
  virtual ~SpeechServices() = default;

  // Retires every local speech request up to now, so that the active speech
  // session, if any, is cancelled; completes once it has ended (at most
  // about 3 s). Never fails.
  virtual asio::awaitable<void> stop_active_speech(SpeechState& state) = 0;
};

}  // namespace tarn::speech
