// The acceptance run end to end on the real program: tarnagent_standin (the
// product's start-up over the sealed stand-in runtime) runs the four phases
// as separate processes on one isolated folder, as a release harness would,
// against the stand-in core and the runner's own loopback account server.
// Built twice: on a private session bus without a Secret Service (the vault
// is the credentials file in the acceptance folder), and inside the private
// keyring session of scripts/with-keyring (the vault is the Secret Service).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acceptance/config.hpp"
#include "core/test_support.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/vault.hpp"
#include "shell/desktop_support.hpp"
#include "standin_trust.hpp"
#include "support/temp_env.hpp"

namespace tarn::acceptance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const testing::PrivateDataHome private_data_home;

constexpr const char* kProgram = TARN_STANDIN_PROGRAM;
constexpr std::string_view kStandinSeal = standin::kSealSha256;
constexpr bool kOnKeyring = TARN_ACCEPTANCE_ON_KEYRING;
constexpr std::string_view kNamespace = "5ca1ab1e0ddba11c0ffee0123456789a";
const std::string kDash = " \u2014 ";

struct PhaseRun {
  std::vector<std::string> lines;
  std::optional<int> status;
  std::chrono::milliseconds took{0};
  std::string errors;  // the program's standard error
};

PhaseRun run_phase(const std::filesystem::path& dir, const std::string& phase) {
  const auto errors = dir.parent_path() / ("stderr-" + phase + ".txt");
  const auto started = std::chrono::steady_clock::now();
  // Standard error goes to a file, so a chatty web engine can never fill a
  // pipe nobody reads.
  testing::Child program({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", kProgram, "--acceptance=" + phase,
                          errors.string()},
                         {{"TARNAGENT_ACCEPTANCE", "1"},
                          {"TARNAGENT_ACCEPTANCE_NAMESPACE", std::string(kNamespace)},
                          {"TARNAGENT_DATA_DIR", dir.string()},
                          {"TARNAGENT_ACCEPTANCE_HOLD_SECS", "0"}});
  PhaseRun run;
  while (auto line = program.next_line(150s)) run.lines.push_back(*line);
  run.status = program.wait_exit(60s);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  run.errors = text.str();
  return run;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// An app-scope entry of the run's vault, read as the program reads it: the
// run's vault service, on the Secret Service when one answers, else in the
// acceptance folder's credentials file.
Result<std::optional<std::string>> read_run_vault(const std::filesystem::path& dir, const char* name) {
  secrets::testing::set_run_profile_source([dir] {
    return run_profile(AcceptanceOutcome{AcceptanceConfig{std::string(kNamespace), std::filesystem::canonical(dir),
                                                          "Tarn Agent.acceptance." + std::string(kNamespace),
                                                          AcceptancePhase::cleanup}});
  });
  secrets::testing::reset_credential_backend_choice();
  secrets::BackendChoiceOptions options;
  if (!kOnKeyring) {
    options.probe_secret_service = [] { return Status(fail(std::string("no Secret Service on this bus"))); };
  }
  const auto choice = secrets::choose_credential_backend(dir, options);
  Result<std::optional<std::string>> value =
      choice.backend == (kOnKeyring ? secrets::BackendChoice::Backend::secret_service
                                    : secrets::BackendChoice::Backend::credentials_file)
          ? secrets::vault_get_app(name)
          : Result<std::optional<std::string>>(fail(std::string("the vault is not the run's backend")));
  secrets::testing::reset_credential_backend_choice();
  secrets::testing::set_run_profile_source({});
  return value;
}

// The check names of a phase's PASS and FAIL lines, in order.
std::vector<std::string> check_names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    if (!line.starts_with("PASS ") && !line.starts_with("FAIL ")) continue;
    names.push_back(line.substr(5, line.find(kDash) - 5));
  }
  return names;
}

TEST(AcceptanceRun, TheFourPhasesPassOnTheRealProgram) {
  testing::TempDir root;
  const auto dir = root.path() / ("tarnagent-acceptance-" + std::string(kNamespace));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".acceptance-namespace", std::ios::binary) << kNamespace;
  core::test::write_scenario(dir, json{{"single_instance", true}});

  std::optional<testing::PrivateBus> bus;
  if (!kOnKeyring) {
    bus.emplace(testing::write_bus_config(root.path()));  // starts no services, so no Secret Service can appear
    ASSERT_TRUE(bus->ok());
  }

  struct Row {
    std::string phase;
    std::vector<std::string> checks;
  };
  const std::vector<std::string> prologue = {"isolation/vault-and-data", "account-api/loopback"};
  const std::vector<Row> rows = {
      {"signed-out",
       {"signed-out/no-account", "signed-out/no-core", "signed-out/ignition-refused", "signed-out/still-no-core"}},
      {"full",
       {"full/seed-session", "full/account-visible", "full/ignite-handshake-hydrate", "full/ready", "full/single-owner",
        "full/sign-out", "full/sign-out-revoked", "full/signed-out-core-gone", "full/session-wiped",
        "full/relogin-seed", "full/relogin/ignite-handshake-hydrate", "full/relogin/ready"}},
      {"relaunch",
       {"relaunch/session-restored", "relaunch/session-verified", "relaunch/ignite-handshake-hydrate",
        "relaunch/ready"}},
      {"cleanup", {"cleanup/sign-out", "cleanup/no-account"}},
  };
  for (const auto& row : rows) {
    const PhaseRun run = run_phase(dir, row.phase);
    const std::string shown = joined(run.lines) + "--- stderr tail:\n" +
                              run.errors.substr(run.errors.size() > 4000 ? run.errors.size() - 4000 : 0);
    std::printf("phase %s took %lld ms\n", row.phase.c_str(), static_cast<long long>(run.took.count()));
    EXPECT_EQ(run.status, 0) << row.phase << "\n" << shown;
    ASSERT_GE(run.lines.size(), 4u) << row.phase << "\n" << shown;
    EXPECT_EQ(run.lines[0], "PASS isolation/vault-and-data" + kDash + std::string(kNamespace)) << row.phase;
    ASSERT_TRUE(run.lines[1].starts_with("ACCEPTANCE_METADATA {")) << row.phase;
    const json metadata = json::parse(run.lines[1].substr(std::string("ACCEPTANCE_METADATA ").size()));
    EXPECT_EQ(metadata["runtime_seal_sha256"], std::string(kStandinSeal)) << row.phase;
    EXPECT_EQ(metadata["build"], 20) << row.phase;
    EXPECT_EQ(metadata["namespace"], std::string(kNamespace)) << row.phase;
    EXPECT_TRUE(std::regex_match(run.lines[2], std::regex("PASS account-api/loopback \u2014 http://127\\.0\\.0\\.1:[0-9]+")))
        << row.phase << ": " << run.lines[2];
    EXPECT_EQ(run.lines.back(), "ACCEPTANCE " + row.phase + " PASS") << row.phase << "\n" << shown;
    std::vector<std::string> expected = prologue;
    expected.insert(expected.end(), row.checks.begin(), row.checks.end());
    EXPECT_EQ(check_names(run.lines), expected) << row.phase << "\n" << shown;
    for (const auto& line : run.lines) {
      EXPECT_FALSE(line.starts_with("FAIL ")) << row.phase << ": " << line;
    }
    if (row.phase == "full") {
      bool refused = false;
      for (const auto& line : run.lines) {
        refused |= line.starts_with("PASS full/single-owner" + kDash + "second core refused: ") &&
                   line.find("already running") != std::string::npos;
      }
      EXPECT_TRUE(refused) << shown;
    }
    if (row.phase == "relaunch") {
      // Signed in between the phases: the session lives in the run's vault.
      const auto email = read_run_vault(dir, "AUTH_EMAIL");
      ASSERT_TRUE(email.ok()) << email.error();
      EXPECT_EQ(*email, std::optional<std::string>("acceptance@tarnagent.invalid"));
    }
    if (row.phase == "signed-out") {
      EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "HOLD 0"), run.lines.end()) << shown;
    }
  }

  // Every core the stand-in launched has ended.
  const auto events = core::test::read_events(dir);
  std::size_t launches = 0;
  for (const auto& event : events) {
    if (event["event"] != "launch") continue;
    ++launches;
    const pid_t pid = event["pid"].get<pid_t>();
    EXPECT_TRUE(core::test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s))
        << "core " << pid << " is still running";
  }
  EXPECT_EQ(launches, 4u) << "full, the intruder, the relogin and the relaunch";

  // No session is left in the run's vault.
  EXPECT_EQ(std::filesystem::exists(dir / secrets::kCredentialsFileName), !kOnKeyring)
      << "the vault is the acceptance folder's file exactly when no Secret Service answers";
  for (const char* name : {"AUTH_SESSION_TOKEN", "AUTH_EMAIL", "AUTH_PROVIDER", "AUTH_SINCE", "AUTH_SIGNOUT_PENDING",
                           "AUTH_REVOKE_TOKEN"}) {
    const auto value = read_run_vault(dir, name);
    ASSERT_TRUE(value.ok()) << name << ": " << value.error();
    EXPECT_FALSE(value->has_value()) << name << " is left in the acceptance vault";
  }
}

}  // namespace
}  // namespace tarn::acceptance
