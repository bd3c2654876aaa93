// The speech commands through the program's dispatcher with the program's
// own services (speech_app.hpp), the stand-in synthesiser and the fake
// account server for the sign-out.
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/sign_out_commands.hpp"
#include "app/state.hpp"
#include "async/runtime.hpp"
#include "speech/session.hpp"
#include "speech/speech_app.hpp"
#include "speech/speech_fixture.hpp"
#include "speech_linux/process.hpp"
#include "support/run_task.hpp"

namespace tarn::speech::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Ignoring SIGPIPE during static initialisation means a write to a child that closed its stdin
// returns EPIPE instead of killing the test binary, as it would in the host.
const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
// One private data home lives for the whole test binary, so every test in this file shares it.
static const tarn::testing::PrivateDataHome kDataHome;

using SpeechCommands = SpeechApp;

// One session that played and then ended leaves exactly this pair in the pulse log, with the start
// before the end.
const Strings kPairedPulses = {R"({"kind":"start"})", R"({"kind":"end"})"};

struct RefusalRow {
  const char* name;
  const char* command;
  json args;
  std::string answer;
};

// Every row is refused before any session begins: no process runs, the single permit stays free,
// and highest_retired stays 0. So an invalid stop (id 0, or one above the largest id) raises no
// bound, and a signed-out speak retires nothing.
TEST_F(SpeechCommands, RefusalsStartNothing) {
  const RefusalRow rows[] = {
      {"StopForZero", "speech_stop", {{"requestId", std::uint64_t{0}}}, tarn::test::err_answer(kInvalidSpeechRequest)},
      {"StopAboveTheLargestId", "speech_stop", {{"requestId", std::uint64_t{9007199254740992ull}}},
       tarn::test::err_answer(kInvalidSpeechRequest)},
      {"SpeakSignedOut", "speech_speak", {{"text", "hello"}, {"requestId", std::uint64_t{5}}},
       tarn::test::err_answer("Sign in before using the research core.")},
  };
  for (const RefusalRow& row : rows) {
    EXPECT_EQ(call(row.command, row.args), row.answer) << row.name;
    EXPECT_FALSE(runtime_.ran()) << row.name << ": no process";
    EXPECT_EQ(state().permit.available(), 1u) << row.name;
    EXPECT_EQ(state().highest_retired.load(), 0u) << row.name << ": nothing retired";
  }
  // No row sends a start or an end pulse.
  EXPECT_EQ(pulses_->events(), Strings{});
}

TEST_F(SpeechCommands, SpeechStopEndsPlayback) {
  sign_in();
  auto speak = start("speech_speak", {{"text", stand_in_mode("@sleep")}, {"requestId", std::uint64_t{7}}});
  // Waiting for the grandchild makes sure the whole process group exists before the stop, so
  // group_gone below checks a group that really had two members.
  ASSERT_TRUE(runtime_.wait_for_grandchild().has_value());
  const pid_t pgid = *runtime_.pgid();

  // The stop answers null only after the running session has ended, so the speak answer below is
  // already settled.
  EXPECT_EQ(call("speech_stop", {{"requestId", std::uint64_t{7}}}), tarn::test::ok_answer(nullptr));
  // The pending speak does not report an exit status; it reports that it was stopped.
  EXPECT_EQ(speak->wait(), tarn::test::err_answer(kSpeechStopped));
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(pulses_->events(), kPairedPulses);
  // The stopped id stays retired; a later one speaks.
  EXPECT_EQ(call("speech_speak", {{"text", "again"}, {"requestId", std::uint64_t{7}}}), tarn::test::err_answer(kSpeechRequestStopped));
  // Id 8 is above the retired bound of 7, so it begins a new session and runs the synthesiser.
  EXPECT_EQ(call("speech_speak", {{"text", "again"}, {"requestId", std::uint64_t{8}}}), tarn::test::ok_answer(nullptr));
  // The recorded input comes from the last run, which shows that the second speak reached the
  // synthesiser.
  EXPECT_EQ(runtime_.input(), "again");
}

TEST_F(SpeechCommands, TheRealSignOutEndsPlayback) {
  sign_in();
  auto speak = start("speech_speak", {{"text", stand_in_mode("@sleep")}, {"requestId", std::uint64_t{9}}});
  ASSERT_TRUE(runtime_.wait_for_grandchild().has_value());
  const pid_t pgid = *runtime_.pgid();

  (void)tarn::test::on_shell(app::perform_sign_out(app_));
  EXPECT_EQ(speak->wait(), tarn::test::err_answer(kSpeechStopped));
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(pulses_->events(), kPairedPulses);
  EXPECT_EQ(state().permit.available(), 1u);
  // Every id handed out until the sign-out is retired.
  EXPECT_EQ(call("speech_speak", {{"text", "x"}, {"requestId", std::uint64_t{10}}}),
            tarn::test::err_answer("Sign in before using the research core."));
  // The sign-out raises the retired bound far above any id used in these tests, so the refusal of
  // id 10 above does not depend on the signed-out check alone.
  EXPECT_GT(state().highest_retired.load(), 1'000'000'000'000'000ull);
}

}  // namespace
}  // namespace tarn::speech::test
