// Local speech output: a text spoken aloud by the shipped synthesiser
// (tarnagentd/speech/espeak-ng), one speech session per request, without
// any network service. The synthesiser reads the text on standard input and
// plays it through the user's PulseAudio server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/runtime_trust.hpp"
#include "speech/services.hpp"
#include "speech/state.hpp"
#include "speech_linux/process.hpp"
#include "util/result.hpp"

namespace tarn::speech {

inline constexpr std::string_view kSpeechOutputTooLong = "Speech output exceeds its limit.";
inline constexpr std::string_view kSpeechPlaybackMissing = "Offline speech playback is missing. Reinstall Tarn Agent.";

// The most characters (Unicode scalar values) one request may speak.
inline constexpr std::size_t kSpeechTextLimit = 4000;

struct SpeakSetup {
  std::filesystem::path root;  // the runtime root (paths::core_source_root() in the program)
  core::RuntimeTrust trust;    // what the runtime check trusts
  std::function<void(std::string_view kind)> pulse;  // "start" / "end" of playback
  std::chrono::milliseconds time_limit{kPlaybackTimeLimit};
};

// After the command gate, in this order: kSpeechOutputTooLong for more than
// kSpeechTextLimit characters (no session begins); the session's sentences;
// kSpeechRuntimeUnverified; kSpeechPlaybackMissing; then the child process's
// sentences. The text goes to the synthesiser unchanged, with no line end
// added; its output is discarded. The session ends whatever happens.
asio::awaitable<Status> speak_text(SpeechState& state, std::string text, std::uint64_t request_id,
                                   SpeakSetup setup);

// The program's speech port: the real stop and speak_text over the runtime
// root that paths::core_source_root() names at each call, checked against
// `trust`; `pulse` sends the playback events.
std::shared_ptr<SpeechServices> make_local_speech(core::RuntimeTrust trust,
                                                  std::function<void(std::string_view kind)> pulse);

}  // namespace tarn::speech
