// The speech child process: one short-lived program of the shipped runtime
// per speech request, owned completely by run_speech_process. It starts in a
// cleared environment and a process group of its own, dies with the host
// (parent-death signal), gets one request on standard input, gives a bounded
// answer on standard output, and always ends with its whole group killed and
// itself reaped, whatever the outcome (stop, time limit, or the calling task
// destroyed).
//
// The process must ignore SIGPIPE (app::run does so at start-up): a write to
// a child that has gone then answers "Local speech input failed." instead of
// killing the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "speech/state.hpp"
#include "util/result.hpp"

namespace tarn::speech {

inline constexpr std::string_view kSpeechCouldNotStart = "Local speech could not start. Reinstall Tarn Agent.";
inline constexpr std::string_view kSpeechNoProcessIdentity = "Local speech has no process identity.";
inline constexpr std::string_view kSpeechInputUnavailable = "Local speech input unavailable.";
inline constexpr std::string_view kSpeechOutputUnavailable = "Local speech output unavailable.";
inline constexpr std::string_view kSpeechInputFailed = "Local speech input failed.";
inline constexpr std::string_view kSpeechOutputFailed = "Local speech output failed.";
inline constexpr std::string_view kSpeechDidNotStop = "Local speech did not stop.";
inline constexpr std::string_view kSpeechCouldNotComplete = "Local speech could not complete.";
inline constexpr std::string_view kSpeechTimedOut = "Local speech timed out.";
inline constexpr std::string_view kSpeechStopped = "Speech stopped.";

// The most standard output a child may give.
inline constexpr std::size_t kSpeechOutputLimit = 16384;

// The time limits of the two kinds of speech work.
inline constexpr std::chrono::seconds kPlaybackTimeLimit{600};
inline constexpr std::chrono::seconds kRecognitionTimeLimit{45};

struct SpeechProcessRequest {
  std::string input;                    // written to standard input unchanged, then closed
  std::filesystem::path working_dir;    // the runtime root
  std::filesystem::path program;
  std::vector<std::string> args;
  CancelReceiver cancel_receiver;       // a message or the loss of every sender stops the child
  std::chrono::milliseconds time_limit{kPlaybackTimeLimit};
  bool playback = false;                // audio environment and the pulse calls
  // Called with "start" once the child runs with both pipes and with "end"
  // after it, in pairs, only for playback; from any thread. May be empty.
  std::function<void(std::string_view kind)> pulse;
};

// The child's exact environment, as "NAME=value" entries: PATH and
// PYTHONDONTWRITEBYTECODE; playback adds LD_LIBRARY_PATH (the runtime's
// speech libraries), HOME when `home` is known, XDG_RUNTIME_DIR and
// PULSE_SERVER for the user `uid`.
std::vector<std::string> speech_environment(const std::filesystem::path& working_dir, bool playback,
                                            const std::optional<std::filesystem::path>& home, uid_t uid);

// Runs the child and answers its standard output (at most
// kSpeechOutputLimit bytes) or one of the sentences above. HOME comes from
// paths::home_dir(), the uid is the host's real user id.
//
// Call it on a thread of one of the host's runtimes: the parent-death signal
// is tied to the thread that forks, and those threads live until final exit.
// Destroying the awaiting task kills the child's group and reaps the child.
asio::awaitable<Result<std::string>> run_speech_process(SpeechProcessRequest request);

}  // namespace tarn::speech
