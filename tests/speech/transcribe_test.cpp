// speech_transcribe through the program's dispatcher with the program's own
// services (speech_app.hpp), against the stand-in core's speech worker mode
// in a sealed runtime: the limits before any session, exactly what the
// worker receives, how its reply is read, and the account changing or the
// speech being stopped while it runs.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "app/state.hpp"
#include "auth/gate.hpp"
#include "core/test_support.hpp"
#include "speech/speech_app.hpp"
#include "speech/speech_fixture.hpp"
#include "speech_linux/process.hpp"
#include "speech_linux/transcribe.hpp"
#include "support/run_task.hpp"
#include "util/encoding.hpp"

namespace tarn::speech::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Ignoring SIGPIPE during static initialisation, before any test runs, keeps a write to a worker
// that has closed its input from killing the test process; the comma operator makes the
// initialiser true.
const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
static const tarn::testing::PrivateDataHome kDataHome;

const std::string kHeard = "hello from the worker";  // the stand-in worker's text for "reply:ok"
const std::string kZhe = "\xD0\xB6";                 // U+0436, two bytes
const std::string kTwoBytes = "AAA=";                // the shortest valid audio

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Zero bytes encode three to four characters, so 1,920,000 bytes give 2,560,000 characters and 2
// bytes give "AAA=".
std::string silence_base64(std::size_t bytes) { return base64_encode(std::string(bytes, '\0')); }

// The keys are the command's argument names; the hints become a JSON array.
json transcribe_args(const std::string& pcm, const Strings& hints, std::uint64_t request_id) {
  return json{{"pcm", pcm}, {"contextualStrings", hints}, {"requestId", request_id}};
}

std::string ok_text(const std::string& text) { return tarn::test::ok_answer(json(text)); }
std::string refused(std::string_view sentence) { return tarn::test::err_answer(sentence); }

class SpeechTranscribe : public SpeechApp {
 protected:
  // Every test starts signed in, so the gate passes unless a test clears the token or marks a
  // sign-out.
  void SetUp() override {
    SpeechApp::SetUp();
    sign_in();
  }

  // Waits until the worker has logged `runs` runs in all.
  bool worker_started(std::size_t runs) {
    return core::test::eventually([&] { return runtime_.worker_runs().size() >= runs; }, 10s);
  }

  // Whether a call was answered or refused, the single permit must be back and no session may
  // remain active.
  void expect_no_session_left(const std::string& name) {
    EXPECT_EQ(state().permit.available(), 1u) << name;
    EXPECT_FALSE(state().has_active_session()) << name;
  }
};

struct LimitRow {
  std::string name;
  std::string pcm;
  Strings hints;
  std::string answer;
};

TEST_F(SpeechTranscribe, LimitsAreCheckedBeforeAnySession) {
  // This is the largest accepted audio; one more quad of four characters in OneMoreQuad goes over
  // the limit.
  const std::string largest = silence_base64(1'920'000);
  ASSERT_EQ(largest.size(), 2'560'000u);
  const Strings eighty(80, "a");
  Strings eighty_one(81, "a");
  const LimitRow rows[] = {
      {"OneMoreQuad", largest + "AAAA", {}, refused(kSpeechInputTooLarge)},
      {"MissingPadding", "AAAAAA", {}, refused(kSpeechAudioUnreadable)},
      {"WhiteSpace", "AAAA AAAA", {}, refused(kSpeechAudioUnreadable)},
      {"LineBreak", "AAAA\nAAAA", {}, refused(kSpeechAudioUnreadable)},
      {"StrayBitsInTheLastCharacter", "AAB=", {}, refused(kSpeechAudioUnreadable)},
      {"OneByte", silence_base64(1), {}, refused(kSpeechAudioInvalid)},
      {"OddLength", silence_base64(3), {}, refused(kSpeechAudioInvalid)},
      {"Empty", "", {}, refused(kSpeechAudioInvalid)},
      {"EightyHints", silence_base64(2), eighty, ok_text(kHeard)},
      {"EightyOneHints", silence_base64(2), eighty_one, refused(kSpeechInputTooLarge)},
      {"TooManyHintsBeforeUnreadableAudio", "AAAAAA", eighty_one, refused(kSpeechInputTooLarge)},
      {"HintOf120NonLatinCharacters", silence_base64(2), {repeated(kZhe, 120)}, ok_text(kHeard)},
      {"HintOf121NonLatinCharacters", silence_base64(2), {repeated(kZhe, 121)}, refused(kSpeechAudioInvalid)},
      {"HintWithATab", silence_base64(2), {"a\tb"}, refused(kSpeechAudioInvalid)},
      {"HintWithNextLine", silence_base64(2), {"a\xC2\x85" "b"}, refused(kSpeechAudioInvalid)},
      {"HintWithNoBreakSpace", silence_base64(2), {"a\xC2\xA0" "b"}, ok_text(kHeard)},
      {"EmptyHint", silence_base64(2), {""}, ok_text(kHeard)},
      // Last, so that the other rows need not read its record back.
      {"LargestAudio", largest, {}, ok_text(kHeard)},
  };
  // Pre-increment gives the rows ids 101 onward, each one distinct.
  std::uint64_t request_id = 100;
  for (const LimitRow& row : rows) {
    // Counting runs before the call lets the difference show whether this row reached the worker.
    const std::size_t runs_before = runtime_.worker_runs().size();
    EXPECT_EQ(call("speech_transcribe", transcribe_args(row.pcm, row.hints, ++request_id)), row.answer) << row.name;
    const auto runs = runtime_.worker_runs();
    // Only rows answered with the worker's text count as accepted, so every refusal must leave the
    // worker run count unchanged.
    const bool accepted = row.answer == ok_text(kHeard);
    ASSERT_EQ(runs.size(), runs_before + (accepted ? 1 : 0)) << row.name << ": the worker runs only for accepted input";
    if (accepted) {
      // The worker's stdin must be compact JSON carrying the pcm text exactly as sent, with the
      // hints under "words".
      EXPECT_EQ(runs.back()["stdin"], R"({"pcm":")" + row.pcm + R"(","words":)" + json(row.hints).dump() + "}")
          << row.name;
    }
    expect_no_session_left(row.name);
    // highest_retired staying 0 shows that no row retired a session.
    EXPECT_EQ(state().highest_retired.load(), 0u) << row.name << ": nothing retired";
  }
  EXPECT_EQ(pulses_->events(), Strings{});
}

TEST_F(SpeechTranscribe, TheWorkerGetsExactlyTheRequest) {
  const Strings hints = {"reply:ok", "\xC3\xBCn\xC3\xAF", "", "say \"hi\"", "\xC2\xA0", "back\\slash"};
  EXPECT_EQ(call("speech_transcribe", transcribe_args("AAECAw==", hints, 7)), ok_text(kHeard));
  const auto runs = runtime_.worker_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json::array({"--speech-worker"})) << "the launch id of the runtime check is dropped";
  EXPECT_EQ(runs[0]["cwd"], std::filesystem::canonical(runtime_.root()).native());
  EXPECT_EQ(runs[0]["stdin"],
            "{\"pcm\":\"AAECAw==\",\"words\":[\"reply:ok\",\"\xC3\xBCn\xC3\xAF\",\"\",\"say \\\"hi\\\"\",\"\xC2\xA0\","
            "\"back\\\\slash\"]}")
      << "member order kept, compact, no line end";
}

struct ReplyRow {
  const char* mode;
  std::string answer;
};

TEST_F(SpeechTranscribe, TheWorkersReplyIsReadStrictly) {
  const ReplyRow rows[] = {
      {"reply:ok", ok_text(kHeard)},  // with a member of its own, ignored
      {"reply:ok-false", refused(kRecognitionIncomplete)},
      {"reply:ok-string", refused(kRecognitionIncomplete)},
      {"reply:array", refused(kRecognitionIncomplete)},
      {"reply:text-number", refused(kSpeechReplyUnreadable)},
      {"reply:no-text", refused(kSpeechReplyUnreadable)},
      {"reply:not-json", refused(kSpeechReplyUnreadable)},
      {"reply:repeated", refused(kSpeechReplyUnreadable)},
      // 2,500 two-byte characters: cut to 2,000 characters, not bytes.
      {"reply:long", ok_text(repeated(kZhe, 2000))},
  };
  // Ids run from 11 onward, one per row.
  std::uint64_t request_id = 10;
  for (const ReplyRow& row : rows) {
    EXPECT_EQ(call("speech_transcribe", transcribe_args(kTwoBytes, {row.mode}, ++request_id)), row.answer) << row.mode;
    expect_no_session_left(row.mode);
  }
  // One worker run per row shows that every refusal came from reading the reply, not from a check
  // before the run.
  EXPECT_EQ(runtime_.worker_runs().size(), std::size(rows));
  EXPECT_EQ(pulses_->events(), Strings{}) << "recognition sends no playback pulse";
}

// A "reply:hold" hint with a release path keeps the worker waiting until that file exists, so the
// change lands while the worker runs.
TEST_F(SpeechTranscribe, TheAccountChangingWhileTheWorkerRuns) {
  struct Row {
    const char* name;
    std::function<void()> change;
    std::string answer;
  };
  const Row rows[] = {
      {"GenerationRaised",
       [this] { app::app_state(app_).session->account_generation.fetch_add(1); },
       refused(kVoiceSessionRetired)},
      {"SignOutPending", [this] { sign_out_pending(); }, refused(auth::signout_sentence())},
  };
  // worker_started compares against the total run count, so runs accumulates across rows.
  std::size_t runs = 0;
  std::uint64_t request_id = 20;
  for (const Row& row : rows) {
    // Each row waits on its own release file beside the runtime.
    const std::filesystem::path release = runtime_.root().parent_path() / (std::string(row.name) + ".release");
    auto reply = start("speech_transcribe", transcribe_args(kTwoBytes, {"reply:hold", release.native()}, ++request_id));
    ASSERT_TRUE(worker_started(++runs)) << row.name;
    // The change comes before the release, so the reply is read only after the account has
    // changed.
    row.change();
    core::test::write_text(release, "");
    EXPECT_EQ(reply->wait(30s), row.answer) << row.name;
    expect_no_session_left(row.name);
  }
}

TEST_F(SpeechTranscribe, StoppingActiveSpeechEndsRecognition) {
  // This file is never written, so the worker holds until it is stopped.
  const std::filesystem::path never = runtime_.root().parent_path() / "never-released";
  auto reply = start("speech_transcribe", transcribe_args(kTwoBytes, {"reply:hold", never.native()}, 31));
  ASSERT_TRUE(worker_started(1));
  // The pgid comes from the worker's own log, so the whole group can be checked gone after the
  // stop.
  const pid_t pgid = runtime_.worker_runs()[0]["pgid"].get<pid_t>();

  // As the sign-out and the account deletion call it.
  tarn::test::on_shell(app::app_services(app_).speech->stop_active_speech(state()));
  // The waiting call is answered with kSpeechStopped rather than any worker reply.
  EXPECT_EQ(reply->wait(30s), refused(kSpeechStopped));
  EXPECT_TRUE(group_gone(pgid));
  expect_no_session_left("stopped");
}

TEST_F(SpeechTranscribe, RefusedBeforeTheBodyOrByTheGate) {
  // A pcm of the wrong type is refused while the arguments are parsed, before the command body
  // runs, with the dispatcher's own message.
  EXPECT_EQ(call("speech_transcribe", {{"pcm", 12}, {"contextualStrings", json::array()}, {"requestId", 1}}),
            refused("invalid args `pcm` for command `speech_transcribe`: invalid type: a number, expected a string"));
  // An empty session token counts as signed out, so the gate answers kSignInFirst.
  put("app/AUTH_SESSION_TOKEN", "");
  EXPECT_EQ(call("speech_transcribe", transcribe_args(kTwoBytes, {}, 2)), refused(auth::kSignInFirst));
  // Neither refusal started the worker.
  EXPECT_EQ(runtime_.worker_runs().size(), 0u);
  expect_no_session_left("refused");
}

}  // namespace
}  // namespace tarn::speech::test
