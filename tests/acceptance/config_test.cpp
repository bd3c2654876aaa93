/*
 * Tests decide_acceptance, which turns a command line, two environment values and a data directory
 * into a normal run, a refusal sentence or an accepted configuration. They also test run_profile,
 * which passes that outcome on as the profile for paths and vault names. Each fixture test starts
 * from a fresh temporary root named by process id, and prepare() lays out the directory and
 * ownership marker a harness would. The refusal table rebuilds the root for every case, so files
 * from one arrangement never reach the next. The last test runs the probe program in a cleared
 * environment and checks what it prints.
 */
#include "acceptance/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tarn::acceptance {
namespace {

namespace fs = std::filesystem;

// A valid 32-character hex namespace in mixed case, so the case-sensitivity checks below have
// letters to flip.
constexpr const char* kNs = "0123456789abcdef0123456789ABCDEF";
// The single sentence for every malformed combination of phase arguments and the acceptance
// variable.
constexpr const char* kOnePhase = "Acceptance requires one phase, TARNAGENT_ACCEPTANCE=1 and an isolated namespace.";

// Binary mode with no added newline, so the marker holds exactly the given bytes; a marker with a
// trailing line feed is refused.
void write(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

class AcceptanceDecision : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps the roots of separate test processes apart.
    root_ = fs::temp_directory_path() / ("tarn-acceptance-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only named here; whether the directory exists is up to each test.
    dir_ = root_ / (std::string("tarnagent-acceptance-") + kNs);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A directory the harness prepared properly.
  void prepare() {
    fs::create_directory(dir_);
    write(dir_ / ".acceptance-namespace", kNs);
  }

  // The defaults pass every check on the inputs themselves, and the directory is left for the
  // filesystem checks.
  AcceptanceInputs inputs(std::vector<std::string> args = {"--acceptance=full"}) const {
    return AcceptanceInputs{std::move(args), "1", kNs, dir_.string()};
  }

  // Gives "(not refused)" for other outcomes, so a failed comparison shows what came back instead.
  static std::string refusal(const AcceptanceOutcome& o) {
    const auto* r = std::get_if<Refusal>(&o);
    return r ? r->sentence : "(not refused)";
  }

  fs::path root_;
  fs::path dir_;
};

// Each case changes one thing from the default inputs and expects the sentence of the check it
// trips.
TEST_F(AcceptanceDecision, RefusalTable) {
  struct Case {
    const char* what;
    std::function<void(AcceptanceDecision&, AcceptanceInputs&)> arrange;
    const char* sentence;
  };
  const Case cases[] = {
      {"variable without argument", [](auto&, auto& in) { in.args.clear(); }, kOnePhase},
      {"namespace variable alone", [](auto&, auto& in) { in.args.clear(); in.acceptance.reset(); }, kOnePhase},
      {"two arguments, same phase", [](auto&, auto& in) { in.args = {"--acceptance=full", "--acceptance=full"}; }, kOnePhase},
      {"TARNAGENT_ACCEPTANCE=true", [](auto&, auto& in) { in.acceptance = "true"; }, kOnePhase},
      {"TARNAGENT_ACCEPTANCE=01", [](auto&, auto& in) { in.acceptance = "01"; }, kOnePhase},
      {"TARNAGENT_ACCEPTANCE absent", [](auto&, auto& in) { in.acceptance.reset(); }, kOnePhase},
      {"empty phase", [](auto&, auto& in) { in.args = {"--acceptance="}; }, "Unknown acceptance phase."},
      {"phase in capitals", [](auto&, auto& in) { in.args = {"--acceptance=FULL"}; }, "Unknown acceptance phase."},
      {"no namespace", [](auto&, auto& in) { in.acceptance_namespace.reset(); }, "Acceptance requires a vault namespace."},
      {"short namespace", [](auto&, auto& in) { in.acceptance_namespace = "abc"; },
       "Acceptance namespace must be 32 hexadecimal characters."},
      {"non-hex namespace", [](auto&, auto& in) { in.acceptance_namespace = std::string(31, 'a') + "g"; },
       "Acceptance namespace must be 32 hexadecimal characters."},
      {"no data dir", [](auto&, auto& in) { in.data_dir.reset(); }, "Acceptance requires an isolated data directory."},
      {"relative data dir", [](auto&, auto& in) { in.data_dir = std::string("tarnagent-acceptance-") + kNs; },
       "Acceptance data directory must be absolute and match its namespace."},
      {"other namespace in the name", [](auto& t, auto& in) { in.data_dir = (t.root_ / "tarnagent-acceptance-x").string(); },
       "Acceptance data directory must be absolute and match its namespace."},
      {"name in other case", [](auto& t, auto& in) {
         // The directory name must repeat the namespace in the same case.
         in.data_dir = (t.root_ / (std::string("tarnagent-acceptance-") + "0123456789ABCDEF0123456789ABCDEF")).string();
       }, "Acceptance data directory must be absolute and match its namespace."},
      {"directory missing", [](auto&, auto&) {}, "Acceptance directory has not been created by the harness."},
      {"a file in its place", [](auto& t, auto&) { write(t.dir_, "x"); }, "Acceptance directory must be a real directory."},
      {"a link to a directory", [](auto& t, auto&) {
         // The link points to a well-formed directory with a correct marker, yet a symbolic link
         // is still refused.
         fs::create_directory(t.root_ / "real");
         write(t.root_ / "real" / ".acceptance-namespace", kNs);
         fs::create_directory_symlink(t.root_ / "real", t.dir_);
       }, "Acceptance directory must be a real directory."},
      {"no marker", [](auto& t, auto&) { fs::create_directory(t.dir_); },
       "Acceptance directory is missing its ownership marker."},
      {"marker with a line feed", [](auto& t, auto&) {
         // The marker is compared byte for byte, so a trailing line feed is not forgiven.
         fs::create_directory(t.dir_);
         write(t.dir_ / ".acceptance-namespace", std::string(kNs) + "\n");
       }, "Invalid acceptance ownership marker."},
      {"marker is a folder", [](auto& t, auto&) {
         // create_directories makes dir_ as well, so only the marker is wrong.
         fs::create_directories(t.dir_ / ".acceptance-namespace");
       }, "Invalid acceptance ownership marker."},
      {"marker is a link", [](auto& t, auto&) {
         // The linked file holds the right namespace, so the refusal comes from the link itself.
         fs::create_directory(t.dir_);
         write(t.root_ / "elsewhere", kNs);
         fs::create_symlink(t.root_ / "elsewhere", t.dir_ / ".acceptance-namespace");
       }, "Invalid acceptance ownership marker."},
      {"marker names another namespace", [](auto& t, auto&) {
         fs::create_directory(t.dir_);
         // 32 'f's are well-formed hex, so this trips the ownership check, not the format check.
         write(t.dir_ / ".acceptance-namespace", std::string(32, 'f'));
       }, "Acceptance directory belongs to another namespace."},
      {"marker in other case", [](auto& t, auto&) {
         fs::create_directory(t.dir_);
         // The same hex in capitals counts as a different owner.
         write(t.dir_ / ".acceptance-namespace", "0123456789ABCDEF0123456789ABCDEF");
       }, "Acceptance directory belongs to another namespace."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, so the loop clears the root itself before every case.
    fs::remove_all(root_);
    fs::create_directories(root_);
    AcceptanceInputs in = inputs();
    c.arrange(*this, in);
    EXPECT_EQ(refusal(decide_acceptance(in)), c.sentence);
  }
}

// AcceptanceInputs is built in field order: args, acceptance variable, namespace, data directory.
TEST_F(AcceptanceDecision, NormalRuns) {
  // TARNAGENT_DATA_DIR alone does not make an acceptance run.
  EXPECT_TRUE(std::holds_alternative<NormalRun>(decide_acceptance({{}, std::nullopt, std::nullopt, "/tmp/x"})));
  // "--acceptance" without "=" is not an acceptance argument.
  EXPECT_TRUE(std::holds_alternative<NormalRun>(decide_acceptance({{"--acceptance", "full"}, {}, {}, {}})));
}

TEST_F(AcceptanceDecision, AcceptedRunCarriesTheCanonicalDirectoryAndVaultService) {
  prepare();
  for (const char* phase : {"signed-out", "full", "relaunch", "cleanup"}) {
    SCOPED_TRACE(phase);
    // A trailing slash still names the directory; a "." segment is resolved away.
    AcceptanceInputs in = inputs({"--other", std::string("--acceptance=") + phase});
    // Builds root/./tarnagent-acceptance-<ns>/ to show that the configuration holds the canonical
    // path.
    in.data_dir = (root_ / "." / dir_.filename()).string() + "/";
    const auto outcome = decide_acceptance(in);
    const auto* config = std::get_if<AcceptanceConfig>(&outcome);
    ASSERT_NE(config, nullptr) << refusal(outcome);
    EXPECT_EQ(config->acceptance_namespace, kNs);
    EXPECT_EQ(config->data_dir, fs::canonical(dir_));
    // The vault service is "Tarn Agent.acceptance." followed by the namespace.
    EXPECT_EQ(config->vault_service, std::string("Tarn Agent.acceptance.") + kNs);
    EXPECT_EQ(phase_name(config->phase), phase);
  }
}

// The profile the layers below receive names the same folder, vault service
// and scoped names as the decision it comes from.
TEST_F(AcceptanceDecision, RunProfileFollowsTheOutcome) {
  prepare();
  // prepare() and the default inputs give an accepted run.
  const AcceptanceOutcome accepted = decide_acceptance(inputs());
  ASSERT_TRUE(std::holds_alternative<AcceptanceConfig>(accepted)) << refusal(accepted);
  // An empty argument list with the acceptance variable set is refused with kOnePhase.
  const AcceptanceOutcome refused = decide_acceptance(inputs({}));
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));

  struct Row {
    const char* name;
    AcceptanceOutcome outcome;
    paths::RunProfile::Kind kind;
    std::string isolation;
    fs::path data_dir;
    std::string refusal;
    std::string service;
    std::string scoped;
  };
  // Normal and refused runs leave the service and names unscoped; only the accepted run gives them
  // the namespace.
  const Row rows[] = {
      {"a normal run", NormalRun{}, paths::RunProfile::Kind::normal, "", "", "", "Tarn Agent", "x"},
      {"an accepted run", accepted, paths::RunProfile::Kind::isolated, kNs, fs::canonical(dir_), "",
       std::get<AcceptanceConfig>(accepted).vault_service, acceptance_scoped_name(accepted, "x")},
      {"a refused run", refused, paths::RunProfile::Kind::refused, "", "", kOnePhase, "Tarn Agent", "x"},
  };
  for (const Row& row : rows) {
    const paths::RunProfile profile = run_profile(row.outcome);
    EXPECT_EQ(profile.kind, row.kind) << row.name;
    EXPECT_EQ(profile.isolation, row.isolation) << row.name;
    EXPECT_EQ(profile.data_dir, row.data_dir) << row.name;
    EXPECT_EQ(profile.refusal, row.refusal) << row.name;
    EXPECT_EQ(paths::scoped_service(profile, "Tarn Agent"), row.service) << row.name;
    EXPECT_EQ(paths::scoped_name(profile, "x"), row.scoped) << row.name;
  }
  // Scoped names take the form acceptance-<namespace>-<name>.
  EXPECT_EQ(acceptance_scoped_name(accepted, "x"), std::string("acceptance-") + kNs + "-x");
}

// Runs the probe with a command line and environment of its own and returns
// what it printed.
std::string probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // env -i clears the inherited environment, so only the listed variables reach the probe.
  std::string cmd = "env -i";
  for (const auto& e : env) cmd += " '" + e + "'";
  cmd += " " ACCEPTANCE_PROBE;
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  // If popen fails, the result is empty and the comparisons fail.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST_F(AcceptanceDecision, ProcessOutcomeComesFromItsOwnArgumentsAndEnvironment) {
  prepare();
  // A data directory alone gives a normal run with no phase and an unscoped name.
  EXPECT_EQ(probe({}, {"TARNAGENT_DATA_DIR=/tmp"}), "phase=none scoped=x\n");
  EXPECT_EQ(probe({"--acceptance=relaunch"}, {"TARNAGENT_ACCEPTANCE=1", std::string("TARNAGENT_ACCEPTANCE_NAMESPACE=") + kNs,
                                             "TARNAGENT_DATA_DIR=" + dir_.string()}),
            std::string("phase=relaunch scoped=acceptance-") + kNs + "-x\n");
  // With no environment at all, the phase argument is refused.
  EXPECT_EQ(probe({"--acceptance=full"}, {}), std::string("refused: ") + kOnePhase + "\n");
  // An environment value that is not UTF-8 counts as absent.
  EXPECT_EQ(probe({"--acceptance=full"}, {"TARNAGENT_ACCEPTANCE=1", "TARNAGENT_ACCEPTANCE_NAMESPACE=\xff"}),
            "refused: Acceptance requires a vault namespace.\n");
}

}  // namespace
}  // namespace tarn::acceptance
