// The machine facts of the bootstrap answer on real files and folders: the
// distribution family, the host name (with a counting fake "hostname"
// program on PATH), the install mode on folders of different owners and
// modes and on a read-only mount, the FUSE tool search, and the remaining
// install facts.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fact_sources.hpp"
#include "app/host_facts.hpp"
#include "support/temp_env.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using tarn::testing::TempDir;
using tarn::testing::read_text;
using tarn::testing::write_text;

using Env = std::map<std::string, std::string>;

// An executable shell script.
void write_script(const fs::path& file, const std::string& body) {
  // The mode is set after the write so that the file exists; 0755 lets the script run from a PATH
  // lookup.
  write_text(file, "#!/bin/sh\n" + body);
  fs::permissions(file, static_cast<fs::perms>(0755));
}

// A "hostname" program that appends a line to `count` at each run, prints
// `output` and exits with `status`.
void write_fake_hostname(const fs::path& folder, const fs::path& count, const std::string& output, int status = 0,
                         const std::string& before = "") {
  // `before` comes ahead of the counting line, so a delay placed there happens before the run is
  // recorded; printf '%s' adds no line feed of its own, so any line feed in `output` is part of
  // what the caller reads.
  write_script(folder / "hostname", before + "echo run >> '" + count.string() + "'\nprintf '%s' '" + output +
                                        "'\nexit " + std::to_string(status) + "\n");
}

// Each run of the fake appends one line, so the line count is the number of runs.
std::size_t runs(const fs::path& count) { return tarn::testing::lines_of(count).size(); }

// Changes the working folder for one scope.
class InFolder {
 public:
  // The old folder is captured in the initializer, before the switch, so the destructor can return
  // to it even when an assertion ends the scope early.
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Setting another owner with chown, and mounting, both need an effective user id of 0.
bool running_as_root() { return ::geteuid() == 0; }

// ---- the distribution family ----

TEST(HostFacts, DistroFamilyFromOsRelease) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: a folder stands where the file should be
    std::optional<std::string_view> family;
  };
  // Each row's expected family follows from its file. For example, the rocky row reaches "fedora"
  // through its ID_LIKE words. In "ID=centos" then "rhel fedora", centos alone decides nothing, so
  // the later line answers. A tab keeps "centos\trhel" as one word that matches no family.
  const Row rows[] = {
      {"linuxmint, quoted ubuntu debian", "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "debian"},
      {"rocky, rhel centos fedora", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "fedora"},
      {"arch alone", "ID=arch\n", std::nullopt},
      {"unreadable file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"the first line with an answer decides", "ID_LIKE=ubuntu\nID=fedora\n", "debian"},
      {"a line without an answer does not decide", "ID=centos\nID_LIKE=\"rhel fedora\"\n", "fedora"},
      {"two spaces make an empty word, which is skipped", "ID_LIKE=\"centos  rhel\"\n", "fedora"},
      {"a tab does not split words", "ID_LIKE=centos\trhel\n", std::nullopt},
      {"only lines beginning with ID= or ID_LIKE=", "VERSION_ID=debian\n ID=debian\nMY_ID=ubuntu\n", std::nullopt},
      {"words compare exactly", "ID=Debian\nID_LIKE=ubuntu-like\n", std::nullopt},
      {"quotes inside a word stay", "ID=de\"bian\n", std::nullopt},
      {"every leading and trailing quote goes", "ID=\"\"ubuntu\"\"\n", "debian"},
      {"CRLF lines", "ID=rhel\r\n", "fedora"},
      {"last line without a line feed", "NAME=x\nID=ubuntu", "debian"},
      {"not UTF-8 reads as empty", "ID=debian\n\xFF\n", std::nullopt},
  };
  // A fresh TempDir for each row keeps one row's os-release file from leaking into the next.
  for (const Row& row : rows) {
    TempDir dir;
    const FactSources sources = test::fixture_sources(dir, {});
    if (row.file) {
      write_text(sources.os_release, *row.file);
    } else {
      // A folder at the file's path makes the read fail, which the row expects to count as no
      // family.
      fs::create_directory(sources.os_release);
    }
    // The TempDir itself serves as the runtime folder; only the distro field of the facts is
    // compared.
    EXPECT_EQ(install_facts(dir.path(), sources).distro, row.family) << row.name;
  }
}

// The word list is checked directly, without going through a file.
TEST(HostFacts, DistroFamilyOfWords) {
  const std::vector<std::string_view> mixed = {"", "centos", "ubuntu", "fedora"};
  // The empty word and "centos" decide nothing, so "ubuntu" gives the answer even though "fedora"
  // follows it.
  EXPECT_EQ(distro_family(mixed), "debian");
  const std::vector<std::string_view> none = {"arch", "suse"};
  EXPECT_EQ(distro_family(none), std::nullopt);
  // With no words at all there is no family.
  EXPECT_EQ(distro_family({}), std::nullopt);
}

// ---- the host name ----

TEST(HostFacts, HostNameSources) {
  struct Row {
    const char* name;
    std::optional<std::string> computername;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> program_output;  // none: no program on PATH
    int program_status;
    std::string answer;
    std::size_t program_runs;
  };
  // The rows rank the sources: COMPUTERNAME, then the hostname file, then the program. A source
  // whose value is blank, is not UTF-8, or has a tab or control character inside passes on to the
  // next one. The run count is 0 whenever an earlier source answers. A failing program still
  // counts one run and gives "".
  const Row rows[] = {
      {"COMPUTERNAME, trimmed", "  desk-01 \n", "file-host", "prog-host", 0, "desk-01", 0},
      {"COMPUTERNAME with a tab inside, then the file", "desk\t01", "file-host\n", "prog-host", 0, "file-host", 0},
      {"COMPUTERNAME not UTF-8, then the file", "desk\xFF", "file-host", "prog-host", 0, "file-host", 0},
      {"COMPUTERNAME blank, then the file", " \t", " file-host\n", "prog-host", 0, "file-host", 0},
      {"the file with white space only, then the program", std::nullopt, " \n\t\n", "prog-host\n", 0, "prog-host", 1},
      {"the file with a tab inside, then the program", std::nullopt, "my\thost\n", "prog-host", 0, "prog-host", 1},
      {"the file with a C1 control inside", std::nullopt, "my\xC2\x85host", "prog-host", 0, "prog-host", 1},
      {"the file not UTF-8", std::nullopt, "host\xFF", "prog-host", 0, "prog-host", 1},
      {"no file", std::nullopt, std::nullopt, "prog-host", 0, "prog-host", 1},
      {"NO-BREAK SPACE is white space", std::nullopt, std::nullopt, "\xC2\xA0prog-host\xC2\xA0", 0, "prog-host", 1},
      {"output not UTF-8 is decoded lossily", std::nullopt, std::nullopt, "pr\xFFg\n", 0, "pr\xEF\xBF\xBDg", 1},
      {"the program fails", std::nullopt, std::nullopt, "prog-host", 1, "", 1},
      {"the program prints nothing usable", std::nullopt, std::nullopt, "a\tb", 0, "", 1},
      {"no program", std::nullopt, std::nullopt, std::nullopt, 0, "", 0},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    const fs::path count = dir / "count";
    fs::create_directory(bin);
    if (row.program_output) write_fake_hostname(bin, count, *row.program_output, row.program_status);
    // The missing folder comes first, so the lookup has to skip a PATH entry that does not exist
    // before it reaches bin.
    Env env = {{"PATH", (dir / "missing").string() + ":" + bin.string()}};
    if (row.computername) env["COMPUTERNAME"] = *row.computername;
    // The sources are built from this environment alone, so the test run's own COMPUTERNAME and
    // PATH play no part.
    const FactSources sources = test::fixture_sources(dir, env);
    // The file is written after the sources are built, because its path is taken from them.
    if (row.file) write_text(sources.hostname_file, *row.file);
    EXPECT_EQ(compute_host_name(sources), row.answer) << row.name;
    // A count file that was never written has to read as zero runs for the rows where the program
    // is absent or not reached.
    EXPECT_EQ(runs(count), row.program_runs) << row.name;
  }
}

TEST(HostFacts, TheProgramGetsNoInputAndItsErrorsGoNowhere) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  // Prints what it reads from standard input, and says something on its
  // standard error that must not end up in the name.
  write_script(bin / "hostname", "echo noise >&2\nprintf 'in-'\ncat\nprintf 'host'\n");
  // PATH holds only bin, so the fake is the only hostname program that can be found.
  const FactSources sources = test::fixture_sources(dir, {{"PATH", bin.string()}});
  // Nothing appears between "in-" and "host", so cat read an input that ended at once, and "noise"
  // on standard error is not in the name.
  EXPECT_EQ(compute_host_name(sources), "in-host");
}

TEST(HostFacts, EightConcurrentFirstCallsRunTheProgramOnceAndLaterCallsKeepTheAnswer) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path count = dir / "count";
  fs::create_directory(bin);
  // Slow enough that every caller arrives while the first computes.
  write_fake_hostname(bin, count, "first-name\n", 0, "sleep 0.3\n");
  const FactSources sources = test::fixture_sources(dir, {{"PATH", bin.string()}});

  // All eight threads share this one object; the first answer it computes is the one each of them
  // gets.
  HostNameOnce once;
  std::vector<std::string> answers(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // `i` is captured by value so that each thread writes its own slot. The vector is sized
    // beforehand, so concurrent writes never reallocate it.
    callers.emplace_back([&, i] { answers[i] = once.get(sources); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answers, std::vector<std::string>(8, "first-name"));
  EXPECT_EQ(runs(count), 1u);

  // The machine was renamed: the process keeps its first answer.
  write_fake_hostname(bin, count, "second-name\n");
  // The hostname file would outrank the program, yet the stored first answer still wins over every
  // source.
  write_text(sources.hostname_file, "file-name\n");
  EXPECT_EQ(once.get(sources), "first-name");
  EXPECT_EQ(runs(count), 1u);
}

// ---- the install mode ----

TEST(HostFacts, InstallModeOnRealFolders) {
  if (!running_as_root()) GTEST_SKIP() << "folders owned by root and by 65534 need root";
  struct Row {
    const char* name;
    unsigned mode;
    uid_t owner;
    bool through_link;
    std::string_view answer;
  };
  // The rows expect "system" only for a root-owned folder where neither group nor others may
  // write. For example, 0775 has the group write bit and gives "editable". 0555 gives "system"
  // even though the owner cannot write. Links are followed to the folder they name.
  const Row rows[] = {
      {"root, 0755", 0755, 0, false, "system"},
      {"root, 0555", 0555, 0, false, "system"},
      {"root, 0775 (group may write)", 0775, 0, false, "editable"},
      {"root, 0757 (others may write)", 0757, 0, false, "editable"},
      {"owned by 65534, 0755", 0755, 65534, false, "editable"},
      {"a link to a root 0755 folder", 0755, 0, true, "system"},
      {"a link to a 65534 folder", 0755, 65534, true, "editable"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const FactSources sources = test::fixture_sources(dir, {});
    const fs::path runtime = dir / "runtime";
    fs::create_directory(runtime);
    // Both the user and the group are set to the row's owner id.
    ASSERT_EQ(::chown(runtime.c_str(), row.owner, row.owner), 0) << row.name;
    ASSERT_EQ(::chmod(runtime.c_str(), row.mode), 0) << row.name;
    fs::path asked = runtime;
    if (row.through_link) {
      asked = dir / "linked";
      // The link sits beside the folder, and the link path is the one asked about.
      fs::create_directory_symlink(runtime, asked);
    }
    EXPECT_EQ(install_mode(asked, sources), row.answer) << row.name;
  }
  TempDir dir;
  // A path that does not exist cannot be examined and gives "editable".
  EXPECT_EQ(install_mode(dir / "missing", test::fixture_sources(dir, {})), "editable") << "a folder that cannot be examined";
}

TEST(HostFacts, AReadOnlyMountIsMountedWhateverTheOwner) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const fs::path runtime = dir / "runtime";
  fs::create_directory(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  // Owner 65534 and mode 0777 give "editable" by themselves, so a later "mounted" answer can only
  // come from the mount.
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  // The real sources are used, so the mount check is the program's own unless it is replaced
  // below.
  FactSources sources = system_fact_sources();
  // This baseline is checked before any mount, so the later answer's change is due to the mount
  // alone.
  ASSERT_EQ(install_mode(runtime, sources), "editable");

  // A private mount namespace for this thread, with the folder bound
  // read-only onto itself; where the sandbox refuses, the injected check
  // stands for the mount.
  bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount(runtime.c_str(), runtime.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The guard detaches only when the bind step succeeded. Being a local, it runs at the end of the
  // test even when an assertion fails.
  struct Unmount {
    fs::path path;
    bool active;
    ~Unmount() {
      if (active) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{runtime, mounted};
  // The read-only remount applies to the bind made above and is attempted only if that bind
  // succeeded. If it fails, the guard still detaches the bind.
  mounted = mounted && ::mount(nullptr, runtime.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  if (!mounted) {
    std::printf("no read-only bind mount here; the injected check stands for it\n");
    sources.read_only_mount = [runtime](const fs::path& path) { return path == runtime; };
  }
  EXPECT_EQ(install_mode(runtime, sources), "mounted");
  // The parent folder lies outside the bind, so it keeps its own owner-and-mode answer.
  EXPECT_EQ(install_mode(dir.path(), sources), "system") << "the folder around the mount is not mounted";
}

// ---- the FUSE tools ----

TEST(HostFacts, FuseToolSearch) {
  struct Row {
    const char* name;
    std::optional<std::string> path;  // "{tools}" stands for the folder with the tool; none: PATH unset
    const char* tool;                 // the file in that folder, or nullptr
    bool tool_is_folder;
    bool in_tool_folders;             // the folder is one of the fixed tool folders instead
    bool run_in_tools;                // the current folder is the tool folder
    bool found;
  };
  // PATH is split on colons, and an empty entry stands for the current folder. For example,
  // "/missing::/also-missing" has one empty entry between the colons, and the row runs inside the
  // tools folder, so the tool is found there. The only names accepted are fusermount3 and
  // fusermount, and a folder with such a name does not count.
  const Row rows[] = {
      {"fusermount3 in a PATH folder", "/missing:{tools}", "fusermount3", false, false, false, true},
      {"fusermount in a PATH folder", "{tools}", "fusermount", false, false, false, true},
      {"in an empty PATH entry (the current folder)", "/missing::/also-missing", "fusermount3", false, false, true, true},
      {"an empty PATH is the current folder", "", "fusermount", false, false, true, true},
      {"an unset PATH counts as empty", std::nullopt, "fusermount3", false, false, true, true},
      {"the current folder is not searched without an empty entry", "/missing", "fusermount3", false, false, true,
       false},
      {"in a fixed tool folder", "/missing", "fusermount3", false, true, false, true},
      {"a folder of that name is not a tool", "{tools}", "fusermount3", true, false, false, false},
      {"another name is not a tool", "{tools}", "fusermount2", false, false, false, false},
      {"not found", "/missing", nullptr, false, false, false, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const fs::path tools = dir / "tools";
    fs::create_directory(tools);
    if (row.tool && row.tool_is_folder) {
      fs::create_directory(tools / row.tool);
    } else if (row.tool) {
      // The tool is an empty file whose mode is never changed, and the rows still expect it to be
      // found.
      write_text(tools / row.tool, "");
    }
    Env env;
    if (row.path) {
      std::string path = *row.path;
      // The number 7 is the length of "{tools}"; only its first occurrence is replaced.
      if (const auto at = path.find("{tools}"); at != std::string::npos) path.replace(at, 7, tools.string());
      env["PATH"] = path;
    }
    FactSources sources = test::fixture_sources(dir, env);
    // The fixed folder list begins with a folder that does not exist, so the search has to pass
    // over it.
    if (row.in_tool_folders) sources.tool_folders = {dir / "missing", tools};
    std::optional<InFolder> in_folder;
    // The optional is declared after the sources, so the working folder is restored first when the
    // iteration ends.
    if (row.run_in_tools) in_folder.emplace(tools);
    EXPECT_EQ(has_fuse_tool(sources), row.found) << row.name;
  }
}

TEST(HostFacts, FuseToolsAreFoundThroughLinksOnly) {
  TempDir dir;
  write_text(dir / "real", "");
  fs::create_directory(dir / "good");
  // A link to a regular file counts as the tool.
  fs::create_symlink(dir / "real", dir / "good" / "fusermount3");
  fs::create_directory(dir / "dangling");
  // The link's target is never created, so the link dangles.
  fs::create_symlink(dir / "nothing", dir / "dangling" / "fusermount3");
  EXPECT_TRUE(has_fuse_tool(test::fixture_sources(dir, {{"PATH", (dir / "good").string()}}))) << "a link to a file";
  EXPECT_FALSE(has_fuse_tool(test::fixture_sources(dir, {{"PATH", (dir / "dangling").string()}}))) << "a dangling link";
}

// ---- the other install facts ----

TEST(HostFacts, InstallFactsInTheirOrder) {
  struct Row {
    const char* name;
    Env env;
    const char* dev_fuse;  // "file", "link", "dangling" or "none"
    InstallFacts facts;
  };
  // The third field is true exactly in the rows where the device entry is a file or a link to one.
  // The mode is "editable" because the runtime folder is 0777. Empty variable values stay "",
  // while values that are not UTF-8 become null.
  const Row rows[] = {
      {"nothing set, no device", {}, "none", {"editable", false, false, "debian", std::nullopt, std::nullopt}},
      {"AppImage variables given",
       {{"APPIMAGE", "/opt/Tarn Agent.AppImage"}, {"APPDIR", "/tmp/.mount_Tarn"}},
       "file",
       {"editable", false, true, "debian", "/opt/Tarn Agent.AppImage", "/tmp/.mount_Tarn"}},
      {"empty values are values", {{"APPIMAGE", ""}, {"APPDIR", ""}}, "link", {"editable", false, true, "debian", "", ""}},
      {"not UTF-8 gives null",
       {{"APPIMAGE", "/opt/T\xFF.AppImage"}, {"APPDIR", "/tmp/\xC0\xAF"}},
       "dangling",
       {"editable", false, false, "debian", std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    TempDir dir;
    FactSources sources = test::fixture_sources(dir, row.env);
    // Every row gets the same os-release file, so the distro is always "debian".
    write_text(sources.os_release, "ID=debian\n");
    const std::string_view device = row.dev_fuse;
    if (device == "file") write_text(sources.dev_fuse, "");
    if (device == "link" || device == "dangling") {
      if (device == "link") write_text(dir / "device", "");
      // The target is created only for "link", so in the "dangling" case the link points at
      // nothing.
      fs::create_symlink(dir / "device", sources.dev_fuse);
    }
    const fs::path runtime = dir / "runtime";
    fs::create_directory(runtime);
    // Mode 0777 gives "editable" whatever the folder's owner, so this test runs without root.
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0) << row.name;
    EXPECT_EQ(install_facts(runtime, sources), row.facts) << row.name;
  }
}

}  // namespace
}  // namespace tarn::app
