// What the rest of the host asks of the voice modules. They implement it;
// tests of other modules use a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "speech/state.hpp"
#include "util/result.hpp"

namespace tarn::speech {

class SpeechServices {
 public:
  virtual ~SpeechServices() = default;

  // Retires every local speech request up to now, so that the active speech
  // session, if any, is cancelled; completes once it has ended (at most
  // about 3 s). Never fails.
  virtual asio::awaitable<void> stop_active_speech(SpeechState& state) = 0;

  // Speaks `text` aloud as the session of `request_id`, after the command
  // gate has passed: answers once the speech has ended, or with one
  // sentence. No session or process outlives the call.
  virtual asio::awaitable<Status> speak(SpeechState& state, std::string text, std::uint64_t request_id) = 0;

  // Turns checked audio (16-bit mono PCM at 16 kHz) into text as the session
  // of `request_id`, with `hints` as the vocabulary, after the command gate:
  // answers the text or one sentence. No session or process outlives the call.
  virtual asio::awaitable<Result<std::string>> transcribe(SpeechState& state, std::string audio,
                                                          std::vector<std::string> hints,
                                                          std::uint64_t request_id) = 0;
};

}  // namespace tarn::speech
