// speech_speak's steps after the command gate (speak_text) against the
// stand-in synthesiser: the text limit, the order of the runtime sentences,
// exactly what reaches the synthesiser, and a stop during playback.
#include <signal.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "speech/session.hpp"
#include "speech/speech_fixture.hpp"
#include "speech_linux/speak.hpp"
#include "speech_linux/worker.hpp"
#include "support/run_task.hpp"

namespace tarn::speech::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Ignoring SIGPIPE here lets a write to a closed child pipe fail with EPIPE instead of ending the
// test binary.
const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);

SpeakSetup setup_for(const SpeechRuntime& runtime, const std::shared_ptr<PulseLog>& pulses) {
  // The setup carries the runtime root, its trust, the pulse sink and a 10 s time limit.
  return SpeakSetup{runtime.root(), runtime.trust(), pulses->sink(), 10s};
}

std::string status_text(const Status& done) { return done ? "null" : done.error(); }

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

struct SpeakRow {
  const char* name;
  RuntimeKind runtime;
  std::string text;
  std::string answer;
  bool synthesiser_runs;
};

// The limit counts characters rather than bytes: 4000 four-byte characters (16000 bytes) pass,
// while 4001 characters fail. Each row uses request id 11 on a fresh state, and every row,
// whatever its outcome, must leave the permit free and no session active.
TEST(SpeakText, Table) {
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const SpeakRow rows[] = {
      {"FourThousandFourByteCharacters", RuntimeKind::speaking, repeated(grinning, 4000), "null", true},
      {"FourThousandAndOne", RuntimeKind::speaking, repeated(grinning, 4001), std::string(kSpeechOutputTooLong), false},
      {"EmptyText", RuntimeKind::speaking, "", "null", true},
      {"NoFinalLineEnd", RuntimeKind::speaking, "two\nlines", "null", true},
      // The runtime check comes first, although the synthesiser is there.
      {"SealNoLongerHolds", RuntimeKind::broken_seal, "hello", std::string(kSpeechRuntimeUnverified), false},
      {"VerifiedWithoutSynthesiser", RuntimeKind::no_synthesiser, "hello", std::string(kSpeechPlaybackMissing), false},
  };
  for (const SpeakRow& row : rows) {
    SpeechRuntime runtime(row.runtime);
    SpeechState state;
    auto pulses = std::make_shared<PulseLog>();
    const auto done = tarn::test::on_shell(speak_text(state, row.text, 11, setup_for(runtime, pulses)));
    EXPECT_EQ(status_text(done), row.answer) << row.name;
    EXPECT_EQ(runtime.ran(), row.synthesiser_runs) << row.name;
    EXPECT_EQ(state.permit.available(), 1u) << row.name;
    EXPECT_FALSE(state.has_active_session()) << row.name;
    if (!row.synthesiser_runs) {
      EXPECT_EQ(pulses->kinds(), Strings{}) << row.name;
      continue;
    }
    // The text reaches the synthesiser unchanged: an empty text stays empty, and "two\nlines" gets
    // no final line end.
    EXPECT_EQ(runtime.input(), row.text) << row.name << ": byte for byte, no line end added";
    const std::string speech_dir = (runtime.root() / "tarnagentd" / "speech").native();
    // The synthesiser receives "--stdin", the voice "-v en", and a --path pointing at the
    // runtime's speech folder.
    EXPECT_EQ(runtime.args(), (Strings{"--stdin", "-v", "en", "--path=" + speech_dir})) << row.name;
    EXPECT_EQ(runtime.cwd(), std::filesystem::canonical(runtime.root()).native()) << row.name;
    EXPECT_EQ(pulses->kinds(), (Strings{"start", "end"})) << row.name;
  }
}

TEST(SpeakText, TheTooLongTextBeginsNoSession) {
  SpeechRuntime runtime;
  SpeechState state;
  auto pulses = std::make_shared<PulseLog>();
  // A stop for 3 would refuse a session for 3: the limit answers first.
  ASSERT_TRUE(tarn::test::on_shell(stop_speech_request(state, 3)).ok());
  const auto done = tarn::test::on_shell(speak_text(state, std::string(4001, 'a'), 3, setup_for(runtime, pulses)));
  EXPECT_EQ(status_text(done), kSpeechOutputTooLong);
  EXPECT_EQ(state.permit.available(), 1u);
  EXPECT_FALSE(runtime.ran());
}

TEST(SpeakText, AStopDuringPlaybackEndsItWithPairedPulses) {
  SpeechRuntime runtime;
  SpeechState state;
  auto pulses = std::make_shared<PulseLog>();
  // The speak task does not run until it is spawned on the next line; the future then lets the
  // test stop it mid-playback.
  auto speak = speak_text(state, stand_in_mode("@sleep"), 21, setup_for(runtime, pulses));
  auto spoken = asio::co_spawn(async::shell_runtime().executor(), tarn::test::as_optional(std::move(speak)),
                               asio::use_future);
  ASSERT_TRUE(runtime.wait_for_grandchild().has_value());
  const pid_t pgid = *runtime.pgid();

  // The stop for 21 targets the running session, so it waits for that session to end and then
  // answers null.
  EXPECT_EQ(status_text(tarn::test::on_shell(stop_speech_request(state, 21))), "null");
  ASSERT_EQ(spoken.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status_text(*spoken.get()), kSpeechStopped);
  EXPECT_EQ(pulses->kinds(), (Strings{"start", "end"}));
  EXPECT_TRUE(group_gone(pgid));
  // Once the stopped playback ends, its permit is free again.
  EXPECT_EQ(state.permit.available(), 1u);
}

}  // namespace
}  // namespace tarn::speech::test
