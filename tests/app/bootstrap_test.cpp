// bootstrap through the program's dispatcher, over the fake account and core
// records: the whole answer byte for byte for fixture machines (the Secret
// Service or the credentials file, with and without a store moved aside, a
// shipped runtime or none, a scrubbed launch error, a refusing gate), the
// host name kept for the process, the build number's reading, and the tray
// fact on the real shell with and without an indicator library.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "app/build_config.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/fact_sources.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "app/tray.hpp"
#include "fixture_assets.hpp"
#include "paths/paths.hpp"
#include "paths/resources.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/store_lock.hpp"
#include "shell/blank_assets.hpp"
#include "shell/detail/core.hpp"
#include "shell/desktop_support.hpp"
#include "shell/tray.hpp"
#include "support/command_call.hpp"
#include "support/fake_services.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarn::testing::TempDir;
using tarn::testing::write_text;

const tarn::testing::PrivateDataHome data_home;

constexpr std::string_view kGoldenVersion = "9.8.7-golden";

std::shared_ptr<const Context> golden_context() {
  BuildSettings settings = default_build_settings();
  settings.version = std::string(kGoldenVersion);
  auto built = build_context(generated::fixture_assets(), settings);
  if (!built) throw std::runtime_error(built.error());
  return std::make_shared<const Context>(std::move(built).value());
}

// Replaces every "@NAME@" of `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    // The search resumes after the inserted value, so a value that contains its own key is not
    // expanded again: fill("a@X@b@X@", {{"X", "1"}}) gives "a1b1".
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// The whole answer as the page receives it; the rows fill in the parts that
// differ, every other member is fixed. Members come in byte order, but the
// account record and the session state keep their own order.
constexpr std::string_view kGolden =
    R"({"ok":{"account":@ACCOUNT@,"app":{"build":@BUILD@,"version":"9.8.7-golden"},"auth":@AUTH@,)"
    R"("auth_config":{"api_base":@API_BASE@,"apple":false,"google":@GOOGLE@},"core":@CORE@,"local_speech":true,)"
    R"("platform":{"arch":"x86_64","credentials_file":@CREDENTIALS_FILE@,"data_root":@DATA_ROOT@,)"
    R"("hostname":"golden-host","linux_install":@LINUX_INSTALL@,"os":"linux","reveal_support":"polkit",)"
    R"("tray_available":false,"vault":@VAULT@}}})";

// Each test gets an app with fresh state, the fake services, the golden context and fact sources
// read from its own machine_ folder. TearDown puts back every process-wide test hook the tests
// touch, so later tests see the defaults.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(make_app_state(10s));
    app_.manage(std::make_shared<Services>(fakes_.services()));
    app_.manage(ManagedContext{golden_context()});
    // Installs sources that carry only the host name, so a test that needs no extra environment
    // still answers a stable host.
    use_sources({});
  }
  void TearDown() override {
    testing::set_fact_sources(std::nullopt);
    paths::testing::set_executable_path_source({});
    secrets::testing::reset_credential_backend_choice();
    secrets::testing::reset_credential_store_lock();
  }

  // COMPUTERNAME is always "golden-host"; `env` adds to it.
  void use_sources(std::map<std::string, std::string> env, bool read_only = false) {
    // emplace leaves a COMPUTERNAME already given in env untouched, so a caller can override the
    // host this way.
    env.emplace("COMPUTERNAME", "golden-host");
    FactSources sources = test::fixture_sources(machine_, std::move(env));
    // The tool folder list holds only machine_/tools; the shipped-runtime test makes fusermount
    // present by writing a file there.
    sources.tool_folders = {machine_ / "tools"};
    // Only on request does every path count as a read-only mount; otherwise the fixture's own
    // answer is kept.
    if (read_only) sources.read_only_mount = [](const fs::path&) { return true; };
    testing::set_fact_sources(sources);
  }

  // The backend choice of a start, in the data directory of this run.
  void choose_backend(bool secret_service_answers) {
    // The choice is process-wide, so resetting first lets each row make a new choice instead of
    // keeping the one a previous row made.
    secrets::testing::reset_credential_backend_choice();
    secrets::BackendChoiceOptions options;
    // uid 1000 is the same number that the sealed-elsewhere row puts after its machine name.
    options.machine_id_paths = {machine_ / "machine-id"};
    options.uid = 1000;
    // Stands in for reaching the Secret Service: Ok selects it, and a failure sends the choice to
    // the credentials file, as the rows' VAULT parts expect.
    options.probe_secret_service = [secret_service_answers]() -> Status {
      if (secret_service_answers) return Ok{};
      return fail("no Secret Service in this test");
    };
    secrets::choose_credential_backend(paths::resolve_data_dir(), options);
  }

  // Writes the supervisor's status under its lock; bootstrap and core_status read this same
  // record.
  void set_core(core::CoreStatus status) { *app_state(app_).supervisor->status.lock() = std::move(status); }

  // Returns the dispatcher's JSON envelope as text, which is compared byte for byte.
  std::string call() { return test::dispatch_call(app_, "bootstrap"); }

  TempDir machine_;
  test::FakeServices fakes_;
  shell::App app_{std::make_shared<shell::Core>()};
};

// JSON-quotes and escapes text, so a path containing a quote or a backslash still sits in the
// golden as a valid string.
std::string quoted(const std::string& text) { return json(text).dump(); }

// The rows run in order on one fixture and share its state: each row after the first clears the
// data directory, but the gate row keeps the backend chosen by the launch-error row.
TEST_F(Bootstrap, GoldenAnswers) {
  // Written once before the rows; choose_backend reads the machine id from this file for every
  // row.
  write_text(machine_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
  const fs::path data_dir = paths::resolve_data_dir();
  const fs::path credentials = data_dir / "credentials.json";
  const auth::AccountRecord account{"ana@example.com", "google", "2024-05-01T10:00:00Z"};
  const auth::AuthState verified{auth::SessionCheck::verified, false, std::nullopt};
  const std::string kAccount = R"({"email":"ana@example.com","provider":"google","connected_since":"2024-05-01T10:00:00Z"})";
  const std::string kVerified = R"({"session":"verified","signout_pending":false,"notice":null})";
  // The record of a core that never started, which set_core({}) produces.
  const std::string kStopped = R"({"state":"stopped","attempts":0,"launch_error":null,"stderr_tail":""})";

  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::string> parts;  // the golden's blanks, as JSON text
  };
  const Row rows[] = {
      {"the Secret Service, signed in",
       [&] {
         choose_backend(true);
         fakes_.account->record = account;
         fakes_.account->auth_state = verified;
         set_core({"ready", 1, std::nullopt, ""});
       },
       {{"ACCOUNT", kAccount},
        {"AUTH", kVerified},
        {"CORE", R"({"state":"ready","attempts":1,"launch_error":null,"stderr_tail":""})"},
        {"VAULT", R"("Secret Service")"},
        {"CREDENTIALS_FILE", "null"},
        {"LINUX_INSTALL", "null"}}},
      {"the credentials file, nobody signed in",
       [&] {
         // Starts with no data directory, so the credentials file is reported at its fresh path
         // with nothing set aside.
         fs::remove_all(data_dir);
         choose_backend(false);
         fakes_.account->record = std::nullopt;
         fakes_.account->auth_state = {};
         set_core({});
       },
       {{"ACCOUNT", "null"},
        {"AUTH", R"({"session":"none","signout_pending":false,"notice":null})"},
        {"CORE", kStopped},
        {"VAULT", "\"Encrypted credentials file (no keyring)\""},
        {"CREDENTIALS_FILE", R"({"path":)" + quoted(credentials.string()) + R"(,"set_aside":null})"},
        {"LINUX_INSTALL", "null"}}},
      {"the credentials file with an unopenable store moved aside",
       [&] {
         fs::remove_all(data_dir);
         // Sealed on another machine: this one cannot open it.
         ASSERT_TRUE(secrets::write_credentials_file(credentials, "another-machine:1000",
                                                     {{"Tarn Agent", {{"llm/LLM_API_KEY", "sk-elsewhere"}}}}));
         // With the Secret Service failing, the credentials file is chosen; it cannot be opened
         // here and is expected to be moved aside inside the data directory, which the loop
         // checks.
         choose_backend(false);
       },
       {{"ACCOUNT", "null"},
        {"AUTH", R"({"session":"none","signout_pending":false,"notice":null})"},
        {"CORE", kStopped},
        {"VAULT", "\"Encrypted credentials file (no keyring)\""},
        {"CREDENTIALS_FILE", "@MOVED@"},
        {"LINUX_INSTALL", "null"}}},
      {"a launch error with a bearer token, and a tail that is left out",
       [&] {
         fs::remove_all(data_dir);
         choose_backend(true);
         // The answer is expected to carry the bearer token as [redacted] and an empty stderr
         // tail.
         set_core({"failed", 3, "the core did not start: Bearer xyz", "Traceback (most recent call last):\nsecret=abc\n"});
       },
       {{"ACCOUNT", "null"},
        {"AUTH", R"({"session":"none","signout_pending":false,"notice":null})"},
        {"CORE", R"({"state":"failed","attempts":3,"launch_error":"the core did not start: Bearer [redacted]","stderr_tail":""})"},
        {"VAULT", R"("Secret Service")"},
        {"CREDENTIALS_FILE", "null"},
        {"LINUX_INSTALL", "null"}}},
      {"the gate refusing: no account, the session state all the same",
       [&] {
         set_core({});
         // A refusing gate is expected to hide the account while the session state, with the
         // pending sign-out and its notice, still appears.
         fakes_.account->gate = "Sign-out is still finishing. Try again in a moment.";
         fakes_.account->record = account;
         fakes_.account->auth_state = {auth::SessionCheck::verified, true, "Signing out\u2026"};
       },
       {{"ACCOUNT", "null"},
        {"AUTH", R"({"session":"verified","signout_pending":true,"notice":"Signing out…"})"},
        {"CORE", kStopped},
        {"VAULT", R"("Secret Service")"},
        {"CREDENTIALS_FILE", "null"},
        {"LINUX_INSTALL", "null"}}},
  };
  for (const Row& row : rows) {
    row.arrange();
    // Copied so that the build constants and the data root can be added to each row.
    std::map<std::string, std::string> parts = row.parts;
    parts["BUILD"] = std::string(build_config::kBuildNumber);
    parts["API_BASE"] = quoted(std::string(build_config::kAccountApiBase));
    parts["GOOGLE"] = quoted(std::string(build_config::kGoogleClientId));
    parts["DATA_ROOT"] = quoted(data_dir.string());
    // Read after arrange, so only the moved-aside row yields a set-aside path. Its name is not
    // known in advance, so MOVED is built from what the store reports.
    const auto state = secrets::credentials_file_state();
    if (state && state->moved_aside) {
      parts["MOVED"] = R"({"path":)" + quoted(credentials.string()) + R"(,"set_aside":)" +
                       quoted(state->moved_aside->string()) + "}";
      EXPECT_EQ(state->moved_aside->parent_path(), data_dir) << row.name;
    }
    // If MOVED was never set, "@MOVED@" stays in the text and the comparison fails, so a row that
    // expects a move notices when none happened.
    const std::string golden = fill(fill(std::string(kGolden), parts), parts);
    EXPECT_EQ(call(), golden) << row.name;
  }
}

// With a shipped runtime beside the executable the install facts are there,
// and the data directory is the product's own.
TEST_F(Bootstrap, GoldenAnswerWithAShippedRuntime) {
  // A runtime file under lib/tarnagent/runtime, beside a pretend bin/tarnagent executable, makes
  // this look like a shipped install; the executable file itself is never written.
  const TempDir install;
  write_text(install / "lib" / "tarnagent" / "runtime" / "tarnagent", "");
  paths::testing::set_executable_path_source([bin = install / "bin" / "tarnagent"] { return bin; });
  write_text(machine_ / "os-release", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n");
  write_text(machine_ / "fuse", "");
  write_text(machine_ / "tools" / "fusermount", "");
  // APPDIR holds a lone 0xFF byte, which is never valid UTF-8, and the golden expects appdir null
  // for it, while APPIMAGE comes back as given.
  use_sources({{"APPIMAGE", "/home/ana/Tarn Agent.AppImage"}, {"APPDIR", "/tmp/.mount_Tarn\xFF"}}, /*read_only=*/true);
  const fs::path data_dir = paths::resolve_data_dir();
  // Read after the sources and the executable path are in place, so the golden's data root is the
  // one the answer will report.
  ASSERT_EQ(data_dir.filename(), "Tarnagent");

  const std::map<std::string, std::string> parts = {
      {"ACCOUNT", "null"},
      {"AUTH", R"({"session":"none","signout_pending":false,"notice":null})"},
      {"CORE", R"({"state":"stopped","attempts":0,"launch_error":null,"stderr_tail":""})"},
      {"VAULT", R"("Secret Service")"},
      {"CREDENTIALS_FILE", "null"},
      {"LINUX_INSTALL",
       R"({"appdir":null,"appimage":"/home/ana/Tarn Agent.AppImage","dev_fuse":true,"distro":"debian",)"
       R"("fusermount":true,"mode":"mounted"})"},
      {"BUILD", std::string(build_config::kBuildNumber)},
      {"API_BASE", quoted(std::string(build_config::kAccountApiBase))},
      {"GOOGLE", quoted(std::string(build_config::kGoogleClientId))},
      {"DATA_ROOT", quoted(data_dir.string())},
  };
  // A single fill is enough because no value here contains a key.
  EXPECT_EQ(call(), fill(std::string(kGolden), parts));
}

TEST_F(Bootstrap, TheHostNameOfTheFirstCallStaysAndOtherFactsAreReadAfresh) {
  const std::string first = call();
  ASSERT_NE(first.find(R"("hostname":"golden-host")"), std::string::npos) << first;
  ASSERT_NE(first.find(R"("state":"stopped")"), std::string::npos) << first;

  // The machine is renamed and the core starts: only the core shows.
  FactSources renamed = test::fixture_sources(machine_, {{"COMPUTERNAME", "renamed-host"}});
  // Unlike use_sources, this adds no golden-host, so the renamed host is the only name the sources
  // offer; the answer must still show the first call's name.
  testing::set_fact_sources(renamed);
  set_core({"starting", 1, std::nullopt, ""});
  const std::string second = call();
  EXPECT_NE(second.find(R"("hostname":"golden-host")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("state":"starting")"), std::string::npos) << second;
}

// core_status answers the core's record as the bootstrap answer holds it,
// members in their declared order, byte for byte.
TEST_F(Bootstrap, CoreStatusAnswersTheRecordInTheOrderOfTheBootstrap) {
  struct Row {
    const char* name;
    core::CoreStatus status;
    std::string_view record;
  };
  const Row rows[] = {
      {"never started", {}, R"({"state":"stopped","attempts":0,"launch_error":null,"stderr_tail":""})"},
      {"ready", {"ready", 2, std::nullopt, ""},
       R"({"state":"ready","attempts":2,"launch_error":null,"stderr_tail":""})"},
      {"failed, with a tail left out",
       {"failed", 3, "the core did not start: Bearer xyz", "Traceback\nsecret=abc\n"},
       R"({"state":"failed","attempts":3,"launch_error":"the core did not start: Bearer [redacted]",)"
       R"("stderr_tail":""})"},
  };
  for (const Row& row : rows) {
    set_core(row.status);
    EXPECT_EQ(test::dispatch_call(app_, "core_status"),
              R"({"ok":{"connected":false,"status":)" + std::string(row.record) + "}}")
        << row.name;
    // The trailing comma requires the record to be the whole core member, followed directly by the
    // next member.
    EXPECT_NE(call().find(R"("core":)" + std::string(row.record) + ","), std::string::npos)
        << row.name << ": the bootstrap answer holds the record otherwise";
  }
}

// Only plain decimal digits that fit in 64 bits count; a sign, a space, any other character, empty
// text or overflow all read as 0. 18446744073709551615 is the largest uint64, so one more than
// that gives 0.
TEST(BootstrapBuild, TheBuildTextReadAsADecimalNumber) {
  struct Row {
    const char* text;
    std::uint64_t number;
  };
  const Row rows[] = {
      {"20", 20}, {"0", 0}, {"007", 7}, {"", 0}, {"20a", 0}, {"+20", 0}, {"-1", 0}, {" 20", 0}, {"2.0", 0},
      {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(build_number(row.text), row.number) << '"' << row.text << '"';
}

// ---- the tray fact on the real shell ----

// The program's setup hook with the tray of the program, over the fakes.
shell::App launch_with_tray(test::FakeServices& fakes) {
  // The blank main-window context with its window hidden, so launching shows nothing on screen.
  shell::Context context = tarn::testing::blank_main_window_context();
  context.windows.front().visible = false;
  Services services = fakes.services();
  // The program's own tray builder replaces the fake one, so the tray fact depends on whether a
  // real indicator library loads.
  services.steps.build_tray = build_tray;
  // Builds with the program's setup hook, so bootstrap reads the tray fact that setup_app leaves
  // behind.
  auto built = shell::Builder()
                   .manage(std::make_shared<Services>(std::move(services)))
                   .manage(ManagedContext{golden_context()})
                   .setup(setup_app)
                   .build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  if (auto launched = built->launch(); !launched) throw std::runtime_error(launched.error());
  return *built;
}

// A substring test on the envelope, for example for "tray_available":true.
bool answered_tray(const std::string& envelope, bool available) {
  return envelope.find(std::string(R"("tray_available":)") + (available ? "true" : "false")) != std::string::npos;
}

TEST(BootstrapTray, TrueWithTheTrayOfTheProgram) {
  tarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  test::FakeServices fakes;
  const shell::App app = launch_with_tray(fakes);
  // Asserting this first separates a machine without an indicator library from a wrong answer.
  ASSERT_TRUE(shell::has_tray(app, kTrayId)) << "the indicator library did not load here";
  const std::string answer = test::dispatch_call(app, "bootstrap");
  EXPECT_TRUE(answered_tray(answer, true)) << answer;
}

TEST(BootstrapTray, FalseWhenNoIndicatorLibraryLoads) {
  tarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // Only library names that cannot exist are offered, so no indicator loads and the tray cannot be
  // built.
  shell::testing::set_indicator_libraries({"libtarn-no-such-indicator.so.1", "libtarn-no-such-indicator.so.2"});
  test::FakeServices fakes;
  const shell::App app = launch_with_tray(fakes);
  const std::string answer = test::dispatch_call(app, "bootstrap");
  EXPECT_TRUE(answered_tray(answer, false)) << answer;
}

}  // namespace
}  // namespace tarn::app
