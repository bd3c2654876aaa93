// The tarnagent program with the stand-in core as its shipped runtime
// (tarnagent_standin), as a process on a private session bus with private
// data folders under the display of the test run: it launches the core once
// with a launch id, and every way out by SIGTERM stops the core's whole
// process group, also when the core never answers its shutdown request.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/test_support.hpp"
#include "shell/desktop_support.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

const testing::PrivateDataHome private_data_home;

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = TARN_STANDIN_PROGRAM;

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

std::vector<json> events_of(const std::filesystem::path& data, std::string_view kind) {
  std::vector<json> out;
  for (auto& e : core::test::read_events(data)) {
    if (e["event"] == kind) out.push_back(e);
  }
  return out;
}

TEST(StandinProgram, LaunchesTheCoreOnceAndStopsItsGroupOnSigterm) {
  struct Row {
    const char* name;
    json scenario;
    std::chrono::milliseconds limit;  // from SIGTERM to the exit
    std::size_t shutdowns;
  };
  // With a core that never answers, the quit sequence's 12 s budget runs
  // out (4 s request, 8 s grace) and the exit kills the recorded group, or
  // the supervisor's own cleanup comes first.
  const std::vector<Row> rows = {
      {"a cooperative core", json::object(), 10s, 1},
      {"a core that hangs on shutdown", json{{"shutdown", "hang"}}, 12s + 8s, 1},
  };
  for (const auto& row : rows) {
    testing::TempDir data_home;
    const auto data = data_home.path() / "Tarnagent";
    std::filesystem::create_directories(data);
    core::test::write_scenario(data, row.scenario);
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << row.name;
    testing::Child program({kProgram}, {{"XDG_DATA_HOME", data_home.path().string()}});

    const auto ready = core::test::wait_for_event(data, "ready", 60s);
    ASSERT_TRUE(ready.has_value()) << row.name << ": " << program.error_text();
    const auto launches = events_of(data, "launch");
    ASSERT_EQ(launches.size(), 1u) << row.name;
    const json& argv = launches[0]["argv"];
    ASSERT_EQ(argv.size(), 3u) << row.name;
    EXPECT_EQ(argv[1], "--launch-id") << row.name;
    EXPECT_TRUE(std::regex_match(argv[2].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << row.name << ": " << argv[2];
    const pid_t pgid = launches[0]["pgid"].get<pid_t>();

    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(row.limit + 10s), 0) << row.name;
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, row.limit) << row.name;
    EXPECT_TRUE(core::test::eventually([&] { return group_gone(pgid); }, 5s)) << row.name << ": core group left";
    std::size_t shutdowns = 0;
    for (const auto& r : events_of(data, "request")) shutdowns += r["path"] == "/shutdown" ? 1 : 0;
    EXPECT_EQ(shutdowns, row.shutdowns) << row.name;
    EXPECT_EQ(events_of(data, "launch").size(), 1u) << row.name << ": relaunched";
    ::kill(-pgid, SIGKILL);
  }
}

}  // namespace
}  // namespace tarn::app
