/*
 * Gathers machine facts through a FactSources, which supplies the environment lookup, the machine
 * file paths, the tool folders and the read-only check, so every function here reads whatever the
 * sources point at. Small helpers split text at spaces and PATH at colons, read bounded UTF-8
 * files and run a program for its output. compute_host_name and install_facts combine them, each
 * falling back to an empty or absent answer when a source cannot be read. A process-wide locked
 * slot lets tests replace what current_fact_sources hands out, and HostNameOnce caches the first
 * computed name.
 */
#include "app/host_facts.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/runtime_trust.hpp"
#include "util/file.hpp"
#include "util/glib.hpp"
#include "util/locked.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

namespace fs = std::filesystem;

// Machine files are a few lines; anything larger is not one of them.
constexpr std::size_t kMachineFileLimit = 1u << 20;

// ---- text ----

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Each end loses all its double quotes independently, so "\"debian" gives debian and a value
  // made only of quotes gives an empty view.
  return text;
}

// Every single space separates two words, so two in a row make an empty one.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  // Trace for "a  b": a space at 1 pushes "a", a space at 2 pushes "", then no space pushes "b";
  // empty text yields one empty word.
  for (std::size_t start = 0;;) {
    const auto end = text.find(' ', start);
    words.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return words;
    start = end + 1;
  }
}

// The file's content when it can be read and is UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  // A failed read or content that is not valid UTF-8 gives none, so callers treat the file as
  // absent.
  auto content = read_file(path, kMachineFileLimit);
  if (!content.ok() || !is_valid_utf8(content.value())) return std::nullopt;
  return std::move(content).value();
}

std::optional<std::string> utf8_variable(const FactSources& sources, const std::string& name) {
  // Sources without an env function count every variable as unset.
  auto value = sources.env ? sources.env(name) : std::nullopt;
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// ---- programs and tools ----

// The folders of PATH in order; unset counts as empty, and an empty entry
// (so also an empty PATH) stands for the current folder.
std::vector<fs::path> path_folders(const FactSources& sources) {
  // Example: "/usr/bin::/bin:" gives /usr/bin, ".", /bin, "." because both the middle and the
  // trailing empty entries become the current folder.
  const std::string path = sources.env ? sources.env("PATH").value_or("") : "";
  std::vector<fs::path> folders;
  for (std::size_t start = 0;;) {
    const auto end = path.find(':', start);
    const std::string entry = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    folders.emplace_back(entry.empty() ? "." : entry);
    if (end == std::string::npos) return folders;
    start = end + 1;
  }
}

bool is_regular_file_followed(const fs::path& path) {
  std::error_code error;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  return fs::is_regular_file(path, error);
}

std::optional<fs::path> find_program(const FactSources& sources, std::string_view name) {
  for (const auto& folder : path_folders(sources)) {
    const fs::path candidate = folder / name;
    // The first folder in PATH order holding a regular file that access() reports executable wins.
    if (is_regular_file_followed(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The program's standard output when it started and exited with status 0.
std::optional<std::string> run_for_output(const fs::path& program) {
  std::string path = program.string();
  // The argument vector holds only the program's own path, so it runs with no arguments; the local
  // copy supplies the mutable characters the spawn call takes.
  char* argv[] = {path.data(), nullptr};
  glib::StringPtr out;
  glib::ErrorPtr error;
  gint wait_status = 0;
  // Standard input comes from /dev/null unless asked otherwise; the
  // environment (a null envp) is the host's own.
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, out.out(), nullptr,
                    &wait_status, error.out())) {
    return std::nullopt;
  }
  // Spawning is not enough: an exit status other than 0, or an end by signal, also gives none.
  if (!g_spawn_check_wait_status(wait_status, nullptr)) return std::nullopt;
  // No captured output becomes an empty string, which usable_host_name then rejects.
  return std::string(out ? out.get() : "");
}

Locked<std::optional<FactSources>>& replaced_sources() {
  // Created on first use; the lock guards both the replacement and the snapshot.
  static Locked<std::optional<FactSources>> sources{"fact sources"};
  return sources;
}

}  // namespace

FactSources system_fact_sources() {
  FactSources sources;
  sources.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  sources.read_only_mount = core::is_read_only_mount;
  return sources;
}

FactSources current_fact_sources() {
  // The snapshot is a copy taken under the lock, so a later replacement does not affect sources
  // already handed out.
  if (auto replaced = replaced_sources().snapshot()) return std::move(*replaced);
  return system_fact_sources();
}

std::optional<std::string_view> distro_family(std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    // The returned view points at a literal, so it outlives the words. Example: linuxmint, ubuntu,
    // debian decides "debian" at the second word.
    if (word == "debian" || word == "ubuntu") return "debian";
    if (word == "fedora" || word == "rhel") return "fedora";
  }
  return std::nullopt;
}

std::optional<std::string_view> os_release_family(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view rest;
    // Lines are tried in file order. Example: "ID=pop" then "ID_LIKE=\"ubuntu debian\"" gives
    // nothing for the first line and "debian" for the second.
    if (line.starts_with("ID=")) {
      rest = line.substr(3);
    } else if (line.starts_with("ID_LIKE=")) {
      rest = line.substr(8);
    } else {
      continue;
    }
    const auto words = split_at_spaces(strip_quotes(rest));
    if (const auto family = distro_family(words)) return family;
  }
  return std::nullopt;
}

std::optional<std::string> usable_host_name(std::string_view candidate) {
  const std::string_view name = trim(candidate);
  // Example: "  box\n" gives "box", while "a\tb" keeps its tab and is refused.
  if (name.empty() || has_control_character(name)) return std::nullopt;
  return std::string(name);
}

std::string compute_host_name(const FactSources& sources) {
  // Each source that yields no usable name falls through to the next, so an unusable COMPUTERNAME
  // does not stop the file or program from being tried.
  if (const auto variable = utf8_variable(sources, "COMPUTERNAME")) {
    if (auto name = usable_host_name(*variable)) return std::move(*name);
  }
  if (const auto file = read_text_file(sources.hostname_file)) {
    if (auto name = usable_host_name(*file)) return std::move(*name);
  }
  if (const auto program = find_program(sources, "hostname")) {
    if (const auto output = run_for_output(*program)) {
      // A trailing newline in the program's output is removed by the trim inside usable_host_name.
      if (auto name = usable_host_name(utf8_lossy(*output))) return std::move(*name);
    }
  }
  return "";
}

const std::string& HostNameOnce::get(const FactSources& sources) {
  // The sources matter only on the first call; later calls with other sources still get the first
  // name.
  std::call_once(once_, [&] { name_ = compute_host_name(sources); });
  return name_;
}

const std::string& host_name() {
  static HostNameOnce once;
  // current_fact_sources is built on every call, though only the first call uses it.
  return once.get(current_fact_sources());
}

std::string_view install_mode(const fs::path& runtime_root, const FactSources& sources) {
  // The read-only check comes first and is skipped when the sources have no such function.
  if (sources.read_only_mount && sources.read_only_mount(runtime_root)) return "mounted";
  struct stat status {};
  // Example: a root-owned folder with mode 0755 masks to 0 and is "system"; mode 0775 leaves 0020
  // and falls to "editable", as does a failed stat.
  if (::stat(runtime_root.c_str(), &status) == 0 && status.st_uid == 0 && (status.st_mode & 0022) == 0) {
    return "system";
  }
  return "editable";
}

bool has_fuse_tool(const FactSources& sources) {
  std::vector<fs::path> folders = path_folders(sources);
  folders.insert(folders.end(), sources.tool_folders.begin(), sources.tool_folders.end());
  for (const auto& folder : folders) {
    for (const char* tool : {"fusermount3", "fusermount"}) {
      // Only a regular file is required here, not the execute permission that find_program checks.
      if (is_regular_file_followed(folder / tool)) return true;
    }
  }
  return false;
}

InstallFacts install_facts(const fs::path& runtime_root, const FactSources& sources) {
  InstallFacts facts;
  facts.mode = install_mode(runtime_root, sources);
  facts.fusermount = has_fuse_tool(sources);
  std::error_code error;
  // An error while checking counts as the device being absent.
  facts.dev_fuse = fs::exists(sources.dev_fuse, error);
  // The temporary string may go away safely because the family view refers to a literal, not to
  // the file text.
  facts.distro = os_release_family(read_text_file(sources.os_release).value_or(""));
  facts.appimage = utf8_variable(sources, "APPIMAGE");
  facts.appdir = utf8_variable(sources, "APPDIR");
  return facts;
}

namespace testing {
// The replacement is stored while the slot's lock is held.
void set_fact_sources(std::optional<FactSources> sources) { *replaced_sources().lock() = std::move(sources); }
}  // namespace testing

}  // namespace tarn::app
