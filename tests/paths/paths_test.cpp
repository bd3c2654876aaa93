/*
 * Tests how paths are resolved: the home folder, the resource folder beside the executable, the
 * core source root and the data directory. Each test works from environment variables, a pretended
 * executable path and files created in a temporary folder. The fixture clears HOME, XDG_DATA_HOME
 * and TARNAGENT_REPO and installs an executable-path source. Its destructor resets that source and
 * the current folder. Table tests loop over cases and set the variables again for each row, so one
 * row's values never reach the next.
 */
#include "paths/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "paths/resources.hpp"
#include "support/temp_env.hpp"

namespace tarn::paths {
namespace {

namespace fs = std::filesystem;
using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::write_text;

// opt turns kUnset into std::nullopt, the value the fixture passes to env_.set to clear a
// variable, so a table can tell an unset variable apart from an empty one ("").
constexpr const char* kUnset = nullptr;
std::optional<std::string> opt(const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; }

// Every test starts from a known environment, with the running executable
// pretended to be `exe` (none: it cannot be read), and the current folder
// restored afterwards.
class Paths : public ::testing::Test {
 protected:
  // cwd_ is captured before any test changes folders. The default executable sits in a "nowhere"
  // prefix that has no lib/tarnagent, so no resource folder is found until a test builds one.
  Paths() : cwd_(fs::current_path()) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "TARNAGENT_REPO"}) env_.set(name, std::nullopt);
    pretend_executable(tmp_ / "nowhere" / "bin" / "tarnagent");
  }
  // The destructor body runs before the members are destroyed, so the current folder leaves tmp_
  // before TempDir removes it.
  ~Paths() override {
    paths::testing::set_executable_path_source(nullptr);
    fs::current_path(cwd_);
  }

  // The lambda captures exe by copy, so the source stays valid after the argument is gone;
  // std::nullopt stands for an executable link that cannot be read.
  void pretend_executable(std::optional<fs::path> exe) {
    paths::testing::set_executable_path_source([exe] { return exe; });
  }

  // The installed layout: <prefix>/bin/tarnagent and <prefix>/lib/tarnagent.
  fs::path install_prefix() {
    const fs::path prefix = tmp_ / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib" / "tarnagent");
    pretend_executable(prefix / "bin" / "tarnagent");
    return prefix;
  }

  // Declared first, so tmp_ is destroyed last, after env_ and cwd_.
  TempDir tmp_;
  ScopedEnv env_;
  fs::path cwd_;
};

TEST_F(Paths, HomeIsTakenOnlyWhenAbsoluteUnicodeAndNotEmpty) {
  struct Case {
    const char* home;
    std::optional<fs::path> expected;
  };
  // Unset, empty, relative and non-Unicode values are all rejected. Only absolute values are kept,
  // and "/" counts as one.
  const Case cases[] = {
      {kUnset, std::nullopt},       {"", std::nullopt},           {"home/u", std::nullopt},
      {"/home/\xff", std::nullopt}, {"/home/u", fs::path("/home/u")}, {"/", fs::path("/")},
  };
  for (const Case& c : cases) {
    env_.set("HOME", opt(c.home));
    EXPECT_EQ(home_dir(), c.expected) << (c.home ? c.home : "(unset)");
    // home_dir_text must fail exactly when home_dir does.
    EXPECT_EQ(home_dir_text().has_value(), c.expected.has_value());
  }
}

// prefix/bin/tarnagent maps to prefix/lib/tarnagent only when that path is a directory. A missing
// path or a plain file gives nullopt.
TEST_F(Paths, ResourceFolderIsLibTarnagentBesideTheExecutablesFolder) {
  const fs::path prefix = tmp_ / "opt";
  fs::create_directories(prefix / "bin");
  EXPECT_EQ(paths::resource_dir_for_executable(prefix / "bin" / "tarnagent"), std::nullopt);
  write_text(prefix / "lib" / "tarnagent");  // a file is no folder
  EXPECT_EQ(paths::resource_dir_for_executable(prefix / "bin" / "tarnagent"), std::nullopt);
  fs::remove(prefix / "lib" / "tarnagent");
  fs::create_directories(prefix / "lib" / "tarnagent");
  EXPECT_EQ(paths::resource_dir_for_executable(prefix / "bin" / "tarnagent"), prefix / "lib" / "tarnagent");

  pretend_executable(prefix / "bin" / "tarnagent");
  EXPECT_EQ(paths::resource_dir(), prefix / "lib" / "tarnagent");
  // The runtime folder is derived without a check that it exists. With an unreadable executable,
  // both it and has_shipped_runtime fail.
  EXPECT_EQ(shipped_runtime_dir(), prefix / "lib" / "tarnagent" / "runtime");  // existing or not
  pretend_executable(std::nullopt);
  EXPECT_EQ(shipped_runtime_dir(), std::nullopt);
  EXPECT_FALSE(has_shipped_runtime());
}

// The data directory for every combination of base folder and runtime
// contents that the rules tell apart.
TEST_F(Paths, DataDirectoryTable) {
  // Selects what is placed under lib/tarnagent/runtime before each row is resolved.
  enum class Runtime { binary, daemon_only, dangling_link, empty, no_runtime_folder };
  struct Case {
    const char* xdg;
    const char* home;
    Runtime runtime;
    fs::path expected;
  };
  const Case cases[] = {
      {"/xdg", "/home/u", Runtime::binary, "/xdg/Tarnagent"},
      {"rel/data", "/home/u", Runtime::binary, "/home/u/.local/share/Tarnagent"},
      {"", "/home/u", Runtime::binary, "/home/u/.local/share/Tarnagent"},
      {"/xdg\xff", "/home/u", Runtime::binary, "/home/u/.local/share/Tarnagent"},
      {kUnset, "/home/u", Runtime::binary, "/home/u/.local/share/Tarnagent"},
      {kUnset, kUnset, Runtime::binary, fs::path(".") / "Tarnagent"},
      {kUnset, "home/u", Runtime::binary, fs::path(".") / "Tarnagent"},
      {"/xdg", kUnset, Runtime::daemon_only, "/xdg/Tarnagent"},
      // Without "tarnagent" or "tarnagentd" the runtime folder is still the
      // core source root, so the run counts as a development run.
      {"/xdg", kUnset, Runtime::dangling_link, "/xdg/Tarnagent-Dev-runtime"},
      {"/xdg", kUnset, Runtime::empty, "/xdg/Tarnagent-Dev-runtime"},
      {"/xdg", kUnset, Runtime::no_runtime_folder, "/xdg/Tarnagent-Dev-runtime"},
  };
  // n numbers the rows for SCOPED_TRACE, so a failure reports the row's index.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    env_.set("XDG_DATA_HOME", opt(c.xdg));
    env_.set("HOME", opt(c.home));
    const fs::path resources = install_prefix() / "lib" / "tarnagent";
    // Wiped so that a previous row's file or link cannot decide this row.
    fs::remove_all(resources / "runtime");
    switch (c.runtime) {
      case Runtime::binary: write_text(resources / "runtime" / "tarnagent"); break;
      case Runtime::daemon_only: write_text(resources / "runtime" / "tarnagentd"); break;
      case Runtime::dangling_link:
        fs::create_directories(resources / "runtime");
        // The link named tarnagent points at a missing target, so it dangles; has_shipped_runtime
        // must then be false.
        fs::create_symlink(resources / "runtime" / "missing", resources / "runtime" / "tarnagent");
        break;
      case Runtime::empty: fs::create_directories(resources / "runtime"); break;
      case Runtime::no_runtime_folder: break;
    }
    // Only tarnagent or tarnagentd present as entries count as a shipped runtime. Without one, the
    // name comes from the core source root's folder, here "runtime".
    EXPECT_EQ(has_shipped_runtime(), c.runtime == Runtime::binary || c.runtime == Runtime::daemon_only);
    EXPECT_EQ(resolve_data_dir(RunProfile{}), c.expected);
  }
}

TEST_F(Paths, AcceptanceFolderIsTakenAsItStands) {
  env_.set("XDG_DATA_HOME", "/xdg");
  env_.set("HOME", "/home/u");
  write_text(install_prefix() / "lib" / "tarnagent" / "runtime" / "tarnagent");
  // An isolated run's folder is returned as given and ignores XDG_DATA_HOME. The default profile
  // in the same environment still gives /xdg/Tarnagent.
  const RunProfile isolated = RunProfile::isolated_run(std::string(32, 'a'), "/var/tmp/acceptance-run");
  EXPECT_EQ(resolve_data_dir(isolated), fs::path("/var/tmp/acceptance-run"));
  EXPECT_EQ(resolve_data_dir(RunProfile{}), fs::path("/xdg/Tarnagent"));
}

// Each call rereads the environment and the file system. Changing the variable moves the folder,
// and removing the runtime binary switches to the development name.
TEST_F(Paths, NothingIsRememberedBetweenCalls) {
  env_.set("XDG_DATA_HOME", "/first");
  write_text(install_prefix() / "lib" / "tarnagent" / "runtime" / "tarnagent");
  EXPECT_EQ(resolve_data_dir(), fs::path("/first/Tarnagent"));
  env_.set("XDG_DATA_HOME", "/second");
  EXPECT_EQ(resolve_data_dir(), fs::path("/second/Tarnagent"));
  fs::remove(tmp_ / "usr" / "lib" / "tarnagent" / "runtime" / "tarnagent");
  EXPECT_EQ(resolve_data_dir(), fs::path("/second/Tarnagent-Dev-runtime"));
}

TEST_F(Paths, RepositoryVariablePrefersItsApiFolder) {
  const fs::path with_api = tmp_ / "with-api";
  write_text(with_api / "tarnagent-api" / "tarnagent" / "__init__.py");
  const fs::path bare = tmp_ / "bare";
  struct Case {
    std::string repo;
    fs::path expected;
  };
  // With an api folder holding tarnagent/__init__.py, the root is that api folder. Otherwise the
  // value is kept unchanged, even when it is relative.
  const Case cases[] = {
      {with_api.string(), with_api / "tarnagent-api"},
      {bare.string(), bare},  // nothing there: taken unchanged
      {"relative/repo", "relative/repo"},
  };
  for (const Case& c : cases) {
    env_.set("TARNAGENT_REPO", c.repo);
    EXPECT_EQ(core_source_root(), c.expected) << c.repo;
  }
  env_.set("XDG_DATA_HOME", "/xdg");
  env_.set("TARNAGENT_REPO", with_api.string());
  // The api folder's parent gives the name: with-api.
  EXPECT_EQ(resolve_data_dir(RunProfile{}), fs::path("/xdg/Tarnagent-Dev-with-api"));

  // A resource folder wins over the variable, whether its runtime exists or not.
  install_prefix();
  EXPECT_EQ(core_source_root(), tmp_ / "usr" / "lib" / "tarnagent" / "runtime");
}

// The walk from the executable's folder looks at 8 folders at most.
TEST_F(Paths, WalkUpFindsTheCheckoutWithinEightFolders) {
  // exe folder = depth 0: tmp/w/l1/.../l7/bin
  fs::path folder = tmp_ / "w";
  // chain[0] is tmp/w, chain[1] to chain[7] are l1 to l7, and chain[8] is bin, the executable's
  // folder.
  std::vector<fs::path> chain{folder};
  for (int i = 1; i <= 7; ++i) chain.push_back(folder /= "l" + std::to_string(i));
  chain.push_back(folder / "bin");
  fs::create_directories(chain.back());
  pretend_executable(chain.back() / "tarnagent");
  const fs::path work = tmp_ / "cwd" / "inner";
  fs::create_directories(work);
  fs::current_path(work);

  // chain[8] is the executable's folder (the 1st looked at), chain[1] the 8th,
  // chain[0] the 9th.
  write_text(chain[0] / "tarnagent" / "__init__.py");
  // With no marker in reach, the parent of the current folder tmp/cwd/inner is used instead:
  // tmp/cwd.
  EXPECT_EQ(core_source_root(), tmp_ / "cwd") << "a ninth folder is not looked at";
  write_text(chain[1] / "tarnagent" / "__init__.py");
  EXPECT_EQ(core_source_root(), chain[1]);
  // The nearer marker wins: chain[4] is looked at before chain[1].
  write_text(chain[4] / "tarnagent-api" / "tarnagent" / "__init__.py");
  EXPECT_EQ(core_source_root(), chain[4] / "tarnagent-api");
  // In one folder the api folder is tested first.
  write_text(chain[6] / "tarnagent" / "__init__.py");
  write_text(chain[6] / "tarnagent-api" / "tarnagent" / "__init__.py");
  EXPECT_EQ(core_source_root(), chain[6] / "tarnagent-api");
  // A dangling link is no marker.
  fs::create_directories(chain[7] / "tarnagent");
  fs::create_symlink(tmp_ / "missing.py", chain[7] / "tarnagent" / "__init__.py");
  // chain[7] holds only a dangling __init__.py, so the walk passes on to chain[6].
  EXPECT_EQ(core_source_root(), chain[6] / "tarnagent-api");

  // An empty or non-Unicode repository variable does not stop the walk.
  env_.set("TARNAGENT_REPO", "");
  EXPECT_EQ(core_source_root(), chain[6] / "tarnagent-api");
  env_.set("TARNAGENT_REPO", "/src/\xff");
  EXPECT_EQ(core_source_root(), chain[6] / "tarnagent-api");
}

TEST_F(Paths, WithoutACheckoutTheParentOfTheCurrentFolderStandsIn) {
  const fs::path work = tmp_ / "a" / "b";
  fs::create_directories(work);
  fs::current_path(work);
  // At "/" the parent is "/" itself.
  EXPECT_EQ(core_source_root(), tmp_ / "a");
  fs::current_path("/");
  EXPECT_EQ(core_source_root(), fs::path("/"));
  pretend_executable(std::nullopt);  // the executable's link cannot be read
  // With an unreadable executable the root is ".", and the name below becomes "checkout".
  EXPECT_EQ(core_source_root(), fs::path("."));
  env_.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(resolve_data_dir(RunProfile{}), fs::path("/xdg/Tarnagent-Dev-checkout"));
}

TEST_F(Paths, NonUnicodeCheckoutNameIsReplacedCharacterByCharacter) {
  // The checkout holds the tarnagent marker, and the executable sits in its bin, so the checkout
  // is the second folder the walk looks at. Its name is not valid UTF-8.
  const fs::path checkout = tmp_ / "caf\xe9-\xe3\x80-x";
  write_text(checkout / "tarnagent" / "__init__.py");
  fs::create_directories(checkout / "bin");
  pretend_executable(checkout / "bin" / "tarnagent");
  env_.set("XDG_DATA_HOME", "/xdg");
  // The invalid parts reach the folder name as U+FFFD, as the expected value shows.
  EXPECT_EQ(resolve_data_dir(RunProfile{}), fs::path("/xdg/Tarnagent-Dev-caf\uFFFD-\uFFFD-x"));
}

// The name comes from the root's last component, and a trailing slash is ignored. A trailing
// tarnagent-api is replaced by its parent's name. "checkout" is used when no name remains: ".",
// "..", "/", empty, or a parent that is the root.
TEST(DevFolderName, Table) {
  struct Case {
    fs::path root;
    std::string expected;
  };
  const Case cases[] = {
      {"/src/proj/tarnagent-api", "Tarnagent-Dev-proj"},
      {"/src/proj", "Tarnagent-Dev-proj"},
      {"/src/proj/", "Tarnagent-Dev-proj"},
      {"/src/proj/tarnagent-api/", "Tarnagent-Dev-proj"},
      {"tarnagent-api", "Tarnagent-Dev-tarnagent-api"},  // no parent to take
      {"/tarnagent-api", "Tarnagent-Dev-checkout"},
      {".", "Tarnagent-Dev-checkout"},
      {"/src/..", "Tarnagent-Dev-checkout"},
      {"/", "Tarnagent-Dev-checkout"},
      {"", "Tarnagent-Dev-checkout"},
      {"/src/\xc0\x80ok", "Tarnagent-Dev-\uFFFD\uFFFDok"},  // an overlong form: two bytes, two replacements
      {"/src/\xf0\x9f\x98", "Tarnagent-Dev-\uFFFD"},        // a cut-off sequence: one
      {"/src/r\xc3\xa9sum\xc3\xa9", "Tarnagent-Dev-r\xc3\xa9sum\xc3\xa9"},
  };
  // Streaming c.root names the failing path in the message.
  for (const Case& c : cases) EXPECT_EQ(dev_data_folder_name(c.root), c.expected) << c.root;
}

}  // namespace
}  // namespace tarn::paths
