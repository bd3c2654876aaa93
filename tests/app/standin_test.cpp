// The tarnagent program with the stand-in core as its shipped runtime
// (tarnagent_standin), as a process on a private session bus with private
// data folders under the display of the test run. With a saved session that
// the fake account server confirms, the interface in the real window asks
// for the core: it launches once with a launch id and receives the
// credentials, and every way out by SIGTERM stops the core's whole process
// group, also when the core never answers its shutdown request. Signed out,
// nothing asks and no core starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/session_record.hpp"
#include "core/test_support.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/vault.hpp"
#include "shell/desktop_support.hpp"
#include "support/fake_account_server.hpp"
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

std::vector<json> requests_to(const std::filesystem::path& data, std::string_view path) {
  std::vector<json> out;
  for (auto& e : events_of(data, "request")) {
    if (e["path"] == path) out.push_back(e);
  }
  return out;
}

// A saved session in the credentials file of `data`, which the program then
// keeps using (an existing file is chosen without asking for a keyring), and
// one core-visible key.
void seed_session(const std::filesystem::path& data) {
  secrets::testing::reset_credential_backend_choice();
  secrets::BackendChoiceOptions options;
  options.probe_secret_service = [] { return Status(fail(std::string("no Secret Service for this seed"))); };
  secrets::choose_credential_backend(data, options);
  ASSERT_TRUE(auth::store_session_entries("session-token-1", "user@example.com", "email", "1700000000").ok());
  ASSERT_TRUE(secrets::vault_set("llm/LLM_API_KEY", "k-seeded").ok());
  secrets::testing::reset_credential_backend_choice();
}

TEST(StandinProgram, SignedOutNothingStartsTheCore) {
  testing::TempDir data_home;
  const auto data = data_home.path() / "Tarnagent";
  std::filesystem::create_directories(data);
  core::test::write_scenario(data, json::object());
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  test::FakeAccountServer server;
  testing::Child program({kProgram},
                         {{"XDG_DATA_HOME", data_home.path().string()}, {"TARN_STANDIN_ACCOUNT_SERVER", server.base()}});
  // Long enough for the page to load, ask for the session and settle on
  // the sign-in screen.
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(events_of(data, "launch").empty());
  EXPECT_TRUE(server.requests().empty()) << "no session to verify";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), 0);
}

TEST(StandinProgram, TheInterfaceStartsAndHydratesTheCoreAndSigtermStopsItsGroup) {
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
    seed_session(data);
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << row.name;
    test::FakeAccountServer server;
    testing::Child program(
        {kProgram}, {{"XDG_DATA_HOME", data_home.path().string()}, {"TARN_STANDIN_ACCOUNT_SERVER", server.base()}});

    const auto ready = core::test::wait_for_event(data, "ready", 60s);
    ASSERT_TRUE(ready.has_value()) << row.name << ": " << program.error_text();
    ASSERT_TRUE(core::test::eventually([&] { return !requests_to(data, "/runtime/config").empty(); }, 30s))
        << row.name << ": no credentials reached the core";
    const auto pushes = requests_to(data, "/runtime/config");
    EXPECT_EQ(pushes[0]["method"], "POST") << row.name;
    EXPECT_EQ(pushes[0]["body"]["set"][0]["values"]["LLM_API_KEY"], "k-seeded") << row.name;
    EXPECT_EQ(server.requests_to("/v1/auth/session").size(), 1u) << row.name << ": verified first";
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
