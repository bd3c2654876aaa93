/*
 * Turns base64 PCM audio and vocabulary hints into a transcript from the shipped speech worker.
 * decode_speech_audio checks sizes and hints and decodes the audio as a step of its own.
 * transcribe_audio takes a speech session and ends it after transcribe_in_session, whatever that
 * returns. transcribe_in_session resolves the worker program, encodes a JSON request with
 * worker_request, and runs the child without playback. It then reads the child's bounded standard
 * output with read_worker_reply.
 */
#include "speech_linux/transcribe.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "speech/session.hpp"
#include "speech_linux/worker.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tarn::speech {

namespace {

// ---- the checks ----

bool hint_allowed(std::string_view hint) {
  // A hint must be valid UTF-8 and free of control characters. The prefix equals the whole hint
  // only when it has at most kMaxHintCharacters code points.
  if (!is_valid_utf8(hint) || has_control_character(hint)) return false;
  return first_code_points(hint, kMaxHintCharacters).size() == hint.size();
}

// ---- the worker ----

// The part of transcribing that runs inside the session.
asio::awaitable<Result<std::string>> transcribe_in_session(std::string audio, std::vector<std::string> hints,
                                                           CancelReceiver cancel, TranscribeSetup setup) {
  auto resolve = await_speech_worker(setup.root, setup.trust);
  auto worker = co_await std::move(resolve);
  if (!worker) co_return fail(std::move(worker).error());

  auto input = worker_request(audio, hints);
  if (!input) co_return fail(std::move(input).error());
  // The request holds the audio a second time; the first copy is not needed.
  std::string().swap(audio);

  // playback is false, so the child gets only PATH and PYTHONDONTWRITEBYTECODE and no pulse is
  // sent; program and args come from the resolved worker.
  SpeechProcessRequest request{
      .input = std::move(input).value(),
      .working_dir = setup.root,
      .program = std::move(worker->program),
      .args = std::move(worker->args),
      .cancel_receiver = std::move(cancel),
      .time_limit = setup.time_limit,
      .playback = false,
      .pulse = {},
  };
  auto run = run_speech_process(std::move(request));
  auto reply = co_await std::move(run);
  if (!reply) co_return fail(std::move(reply).error());
  // The reply is already at most kSpeechOutputLimit bytes, because run_speech_process fails on
  // more.
  co_return read_worker_reply(*reply);
}

}  // namespace

Result<std::string> decode_speech_audio(std::string_view audio_base64, const std::vector<std::string>& hints) {
  // Sizes are checked on the encoded text before any decoding, so an oversized input costs no
  // decode work.
  if (audio_base64.size() > kMaxAudioTextBytes || hints.size() > kMaxVocabularyHints) {
    return fail(std::string(kSpeechInputTooLarge));
  }
  std::optional<std::string> audio = base64_decode(audio_base64);
  if (!audio) return fail(std::string(kSpeechAudioUnreadable));
  // A three-byte result, for example, is refused for its odd length, just like an empty one.
  if (audio->empty() || audio->size() > kMaxAudioBytes || audio->size() % 2 != 0) {
    return fail(std::string(kSpeechAudioInvalid));
  }
  for (const std::string& hint : hints) {
    if (!hint_allowed(hint)) return fail(std::string(kSpeechAudioInvalid));
  }
  return std::move(*audio);
}

Result<std::string> worker_request(std::string_view audio, const std::vector<std::string>& hints) {
  // Built by hand: base64 text needs no JSON escaping, while each hint goes through the JSON
  // library to be quoted and escaped. For hints "a" and "b" the result is
  // {"pcm":"…","words":["a","b"]}, and no hints give "words":[].
  std::string request = R"({"pcm":")";
  request += base64_encode(audio);
  request += R"(","words":[)";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) request += ',';
    // dump throws for a string that is not valid UTF-8, which this turns into
    // kSpeechInputNotEncoded.
    try {
      request += nlohmann::json(hints[i]).dump();
    } catch (const nlohmann::json::exception&) {
      return fail(std::string(kSpeechInputNotEncoded));
    }
  }
  request += "]}";
  return request;
}

Result<std::string> read_worker_reply(std::string_view reply) {
  // Unparseable text or a missing or non-string "text" gives kSpeechReplyUnreadable. A non-object
  // body or an "ok" that is missing, not boolean or false gives kRecognitionIncomplete.
  auto parsed = json::parse_strict(reply);
  if (!parsed) return fail(std::string(kSpeechReplyUnreadable));
  const nlohmann::json& body = *parsed;
  if (!body.is_object()) return fail(std::string(kRecognitionIncomplete));
  const auto ok = body.find("ok");
  if (ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) return fail(std::string(kRecognitionIncomplete));
  const auto text = body.find("text");
  if (text == body.end() || !text->is_string()) return fail(std::string(kSpeechReplyUnreadable));
  // A transcript longer than kMaxTranscriptCharacters code points is cut to that length, not
  // refused.
  return std::string(first_code_points(text->get_ref<const std::string&>(), kMaxTranscriptCharacters));
}

asio::awaitable<Result<std::string>> transcribe_audio(SpeechState& state, std::string audio,
                                                      std::vector<std::string> hints, std::uint64_t request_id,
                                                      TranscribeSetup setup) {
  auto session = begin_speech_session(state, request_id);
  if (!session) co_return fail(std::move(session).error());
  auto work = transcribe_in_session(std::move(audio), std::move(hints), session.value().take_cancel_receiver(),
                                    std::move(setup));
  Result<std::string> text = co_await std::move(work);
  // The work's result is held in `text`, so the session ends whether recognition succeeded or
  // failed.
  end_speech_session(state, std::move(session).value());
  co_return text;
}

}  // namespace tarn::speech
