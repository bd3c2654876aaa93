/*
 * Speaks a text aloud by running the shipped synthesiser as a child process inside one speech
 * session. speak_text refuses an over-long text, takes the session, and hands its cancel receiver
 * to speak_in_session. speak_in_session checks the runtime through the worker lookup and looks for
 * the synthesiser file. It then runs the child as a playback request and keeps only success or the
 * child's failure sentence. LocalSpeech serves the SpeechServices port with these functions and
 * builds a fresh SpeakSetup on every call.
 */
#include "speech_linux/speak.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "paths/paths.hpp"
#include "speech/session.hpp"
#include "speech_linux/transcribe.hpp"
#include "speech_linux/worker.hpp"
#include "util/text.hpp"

namespace tarn::speech {
namespace fs = std::filesystem;

namespace {

// The part of speaking that runs inside the session.
asio::awaitable<Status> speak_in_session(std::string text, CancelReceiver cancel, SpeakSetup setup) {
  // Verification only: playback runs the synthesiser, not the worker.
  auto verify = await_speech_worker(setup.root, setup.trust);
  // The resolved worker is only checked for failure; its program and arguments are never used
  // here.
  auto worker = co_await std::move(verify);
  if (!worker) co_return fail(std::move(worker).error());

  const fs::path speech_dir = setup.root / "tarnagentd" / "speech";
  const fs::path synthesiser = speech_dir / "espeak-ng";
  std::error_code ec;
  // With the error_code overload, a check that cannot stat the file counts as a missing
  // synthesiser rather than throwing.
  if (!fs::is_regular_file(synthesiser, ec)) co_return fail(std::string(kSpeechPlaybackMissing));

  // playback set to true gives the child the audio environment and makes the run send the "start"
  // and "end" pulses.
  SpeechProcessRequest request{
      .input = std::move(text),
      .working_dir = setup.root,
      .program = synthesiser,
      .args = {"--stdin", "-v", "en", "--path=" + speech_dir.native()},
      .cancel_receiver = std::move(cancel),
      .time_limit = setup.time_limit,
      .playback = true,
      .pulse = std::move(setup.pulse),
  };
  auto run = run_speech_process(std::move(request));
  auto spoken = co_await std::move(run);
  if (!spoken) co_return fail(std::move(spoken).error());
  co_return Ok{};
}

class LocalSpeech final : public SpeechServices {
 public:
  LocalSpeech(core::RuntimeTrust trust, std::function<void(std::string_view)> pulse)
      : trust_(std::move(trust)), pulse_(std::move(pulse)) {}

  asio::awaitable<void> stop_active_speech(SpeechState& state) override {
    auto stop = speech::stop_active_speech(state);
    co_await std::move(stop);
  }

  asio::awaitable<Status> speak(SpeechState& state, std::string text, std::uint64_t request_id) override {
    // The runtime root is read anew for each request, while trust and pulse are the ones stored at
    // construction.
    auto run = speak_text(state, std::move(text), request_id, SpeakSetup{paths::core_source_root(), trust_, pulse_});
    co_return co_await std::move(run);
  }

  asio::awaitable<Result<std::string>> transcribe(SpeechState& state, std::string audio,
                                                  std::vector<std::string> hints, std::uint64_t request_id) override {
    auto run = transcribe_audio(state, std::move(audio), std::move(hints), request_id,
                                TranscribeSetup{paths::core_source_root(), trust_});
    co_return co_await std::move(run);
  }

 private:
  core::RuntimeTrust trust_;
  std::function<void(std::string_view)> pulse_;
};

}  // namespace

asio::awaitable<Status> speak_text(SpeechState& state, std::string text, std::uint64_t request_id,
                                   SpeakSetup setup) {
  // first_code_points returns a prefix of at most kSpeechTextLimit code points, so a shorter
  // prefix means the text is too long. For example, 4001 characters give a 4000-character prefix
  // and fail here, before any session is taken.
  if (first_code_points(text, kSpeechTextLimit).size() < text.size()) co_return fail(std::string(kSpeechOutputTooLong));
  auto session = begin_speech_session(state, request_id);
  if (!session) co_return fail(std::move(session).error());
  auto work = speak_in_session(std::move(text), session.value().take_cancel_receiver(), std::move(setup));
  Status spoken = co_await std::move(work);
  // The work's failure is carried in `spoken` rather than returned early, so the session ends on
  // every result of the work.
  end_speech_session(state, std::move(session).value());
  co_return spoken;
}

std::shared_ptr<SpeechServices> make_local_speech(core::RuntimeTrust trust,
                                                  std::function<void(std::string_view kind)> pulse) {
  return std::make_shared<LocalSpeech>(std::move(trust), std::move(pulse));
}

}  // namespace tarn::speech
