// What the host finds out about the machine it runs on, for the bootstrap
// answer: the machine's name, how the app is installed (mounted image,
// system package or an editable folder), whether the FUSE tools are there,
// and the distribution family. Nothing here fails: a source that cannot be
// read counts as empty and gives the answer the functions below name.
//
// Every source (environment variables, the machine files, the read-only
// check) comes from a FactSources, so tests can point them at fixtures; the
// host never changes its own environment. The functions block on the file
// system (and host_name() may run a program once): call them on the
// blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::app {

struct FactSources {
  // A variable's value as its bytes; none when unset.
  std::function<std::optional<std::string>(const std::string& name)> env;
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path hostname_file = "/etc/hostname";
  std::filesystem::path dev_fuse = "/dev/fuse";
  // Searched for the FUSE tools after the folders of PATH.
  std::vector<std::filesystem::path> tool_folders = {"/usr/bin", "/bin"};
  // True when the file system holding the path is mounted read-only.
  std::function<bool(const std::filesystem::path&)> read_only_mount;
};

// The process's own environment and the machine's files.
FactSources system_fact_sources();

// The sources bootstrap and host_name() use: system_fact_sources() unless a
// test replaced them.
FactSources current_fact_sources();

// "debian" for the first word that is "debian" or "ubuntu", "fedora" for the
// first that is "fedora" or "rhel"; other words are skipped; none when no
// word decides.
std::optional<std::string_view> distro_family(std::span<const std::string_view> words);

// The family from the text of an os-release file: each line that begins with
// "ID=" or "ID_LIKE=" gives its rest, without leading and trailing double
// quotes, cut at single spaces; the first such line with a family decides.
std::optional<std::string_view> os_release_family(std::string_view text);

// The candidate without surrounding (Unicode) white space, when what is left
// is not empty and holds no control character; otherwise none.
std::optional<std::string> usable_host_name(std::string_view candidate);

// The machine's name, computed afresh: COMPUTERNAME (valid UTF-8 only), then
// the whole hostname file (read as UTF-8), each through usable_host_name();
// then the program "hostname" found along PATH (no arguments, standard input
// and error to /dev/null, the environment inherited), when it exits with 0
// and its output, decoded with invalid sequences replaced, is usable; else "".
std::string compute_host_name(const FactSources& sources);

// A host name computed at most once: concurrent first callers wait for the
// one computation, and every later call answers the first result.
class HostNameOnce {
 public:
  const std::string& get(const FactSources& sources);

 private:
  std::once_flag once_;
  std::string name_;
};

// The process's host name, computed once from current_fact_sources().
const std::string& host_name();

// How the shipped runtime is installed: "mounted" when the file system that
// holds `runtime_root` is read-only; else "system" when the folder (links
// followed) is owned by root and writable by neither group nor others; else
// "editable" (also when its status cannot be read).
std::string_view install_mode(const std::filesystem::path& runtime_root, const FactSources& sources);

// True when a regular file (links followed) "fusermount3" or "fusermount"
// lies in a folder of PATH (unset counts as empty; an empty entry is the
// current folder) or in one of the tool folders, looked at in that order.
bool has_fuse_tool(const FactSources& sources);

struct InstallFacts {
  std::string_view mode;
  bool fusermount = false;
  bool dev_fuse = false;  // the FUSE device exists (links followed)
  std::optional<std::string_view> distro;
  std::optional<std::string> appimage;  // none when unset or not UTF-8
  std::optional<std::string> appdir;
  bool operator==(const InstallFacts&) const = default;
};

// The facts in the order they are gathered.
InstallFacts install_facts(const std::filesystem::path& runtime_root, const FactSources& sources);

namespace testing {
// Replaces the sources of current_fact_sources(); none restores the system's.
// Only test targets call this.
void set_fact_sources(std::optional<FactSources> sources);
}  // namespace testing

}  // namespace tarn::app
