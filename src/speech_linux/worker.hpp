// The speech worker of the shipped runtime: found and verified through the
// same runtime check as the research core, under the launch id
// "speech-worker". The reason of a refusal is never shown.
#pragma once

#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/runtime_trust.hpp"
#include "util/result.hpp"

namespace tarn::speech {

inline constexpr std::string_view kSpeechRuntimeUnverified = "The local speech runtime could not be verified.";

// Blocking (run it on the blocking pool). The runtime's program with the
// single argument "--speech-worker", or kSpeechRuntimeUnverified. The
// runtime check refuses a root without "tarnagentd", so the packaged form is
// the only one there is.
Result<core::RuntimeCommand> resolve_speech_worker(const std::filesystem::path& root, const core::RuntimeTrust& trust);

// The same on the blocking pool, awaited; a failed blocking task answers
// kSpeechRuntimeUnverified too.
asio::awaitable<Result<core::RuntimeCommand>> await_speech_worker(std::filesystem::path root,
                                                                 core::RuntimeTrust trust);

}  // namespace tarn::speech
