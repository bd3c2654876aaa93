// Local transcription: up to a minute of microphone audio (16-bit mono PCM
// at 16 kHz) becomes text on this computer, through the runtime's speech
// worker ("tarnagentd --speech-worker"), one speech session per request.
// The audio travels on the worker's standard input only; the worker's
// standard error and its reasons for failing never reach the interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/runtime_trust.hpp"
#include "speech/state.hpp"
#include "speech_linux/process.hpp"
#include "util/result.hpp"

namespace tarn::speech {

inline constexpr std::string_view kSpeechInputTooLarge = "Local speech input exceeds its limit.";
inline constexpr std::string_view kSpeechAudioUnreadable = "Local speech audio is unreadable.";
inline constexpr std::string_view kSpeechAudioInvalid = "Local speech audio or vocabulary is invalid.";
inline constexpr std::string_view kSpeechInputNotEncoded = "Local speech input could not be encoded.";
inline constexpr std::string_view kSpeechReplyUnreadable = "Local speech output is unreadable.";
inline constexpr std::string_view kRecognitionIncomplete = "Offline recognition could not complete.";
inline constexpr std::string_view kVoiceSessionRetired = "Voice session retired.";

inline constexpr std::size_t kMaxAudioTextBytes = 2'560'000;  // the base64 text
inline constexpr std::size_t kMaxAudioBytes = 1'920'000;      // 60 s of 16 kHz 16-bit mono
inline constexpr std::size_t kMaxVocabularyHints = 80;
inline constexpr std::size_t kMaxHintCharacters = 120;         // Unicode scalar values
inline constexpr std::size_t kMaxTranscriptCharacters = 2000;  // longer texts are cut, not refused

// The checks before any session, in this order: kSpeechInputTooLarge for a
// text over kMaxAudioTextBytes or more than kMaxVocabularyHints hints;
// kSpeechAudioUnreadable when the text is not strict standard base64;
// kSpeechAudioInvalid for empty, too long or odd audio, or a hint over
// kMaxHintCharacters or holding a control character. Answers the audio.
Result<std::string> decode_speech_audio(std::string_view audio_base64, const std::vector<std::string>& hints);

// {"pcm":"<audio as standard base64>","words":[hints in order]}: compact,
// members in this order, no line end. kSpeechInputNotEncoded when a hint
// cannot be written as JSON.
Result<std::string> worker_request(std::string_view audio, const std::vector<std::string>& hints);

// The worker's whole standard output: one JSON object with `ok` exactly true
// and a text `text` (other members ignored); answers its first
// kMaxTranscriptCharacters characters. kSpeechReplyUnreadable when it is not
// one JSON value (a repeated member included) or `text` is not a text;
// kRecognitionIncomplete when it is not an object or `ok` is not true.
Result<std::string> read_worker_reply(std::string_view reply);

struct TranscribeSetup {
  std::filesystem::path root;  // the runtime root (paths::core_source_root() in the program)
  core::RuntimeTrust trust;    // what the runtime check trusts
  std::chrono::milliseconds time_limit{kRecognitionTimeLimit};
};

// After the caller's checks (decode_speech_audio): the session's sentences,
// kSpeechRuntimeUnverified, kSpeechInputNotEncoded, the child process's
// sentences (kSpeechStopped when the session is stopped), then those of
// read_worker_reply. Sends no playback pulse. The session ends whatever
// happens; no process outlives the call.
asio::awaitable<Result<std::string>> transcribe_audio(SpeechState& state, std::string audio,
                                                      std::vector<std::string> hints, std::uint64_t request_id,
                                                      TranscribeSetup setup);

}  // namespace tarn::speech
