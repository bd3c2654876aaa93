/*
 * Answers the host's path questions by reading environment variables and the file system on every
 * call. HOME and XDG_DATA_HOME count only when set, valid UTF-8 and absolute, and existence checks
 * treat file-system errors as absence. core_source_root tries four places in turn: the shipped
 * runtime folder, TARNAGENT_REPO, a bounded walk up from the executable looking for the core's
 * package, and finally the current folder's parent. resolve_data_dir builds on it and names the
 * development data folder after the checkout it finds.
 */
#include "paths/paths.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "paths/resources.hpp"
#include "util/text.hpp"

namespace tarn::paths {
namespace fs = std::filesystem;
namespace {

// An environment variable that is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty values are treated alike, so an exported but empty variable never yields a
  // path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> absolute_env_text(const char* name) {
  auto text = env_text(name);
  // front() always has a character to read because env_text never returns empty text; a relative
  // value such as "home/me" is refused.
  if (!text || text->front() != '/') return std::nullopt;
  return text;
}

bool entry_exists(const fs::path& path) {
  // The error_code overload makes a permission or I/O failure read as absent instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);  // follows links: a dangling link is absent
}

// The checkout's marker: a folder that holds the core's package.
bool holds_core_package(const fs::path& folder) { return entry_exists(folder / "tarnagent" / "__init__.py"); }

// A path without separators at its end ("/src/proj/" is "/src/proj").
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// Bounds the walk up from the executable to eight folders, each checked first for a
// "tarnagent-api" child and then for the package itself.
constexpr int kWalkLimit = 8;

}  // namespace

std::optional<fs::path> home_dir() {
  auto text = absolute_env_text("HOME");
  if (!text) return std::nullopt;
  return fs::path(*text);
}

std::optional<std::string> home_dir_text() { return absolute_env_text("HOME"); }

std::optional<fs::path> shipped_runtime_dir() {
  auto resources = resource_dir();
  if (!resources) return std::nullopt;
  return *resources / "runtime";
}

bool has_shipped_runtime() {
  const auto runtime = shipped_runtime_dir();
  return runtime && (entry_exists(*runtime / "tarnagent") || entry_exists(*runtime / "tarnagentd"));
}

fs::path core_source_root() {
  // The runtime folder wins whenever a resource folder exists, even if "runtime" inside it does
  // not.
  if (auto runtime = shipped_runtime_dir()) return *runtime;

  if (auto repo = env_text("TARNAGENT_REPO")) {
    const fs::path folder(*repo);
    // A variable naming the checkout's top is redirected to its "tarnagent-api" subfolder when
    // that holds the package; otherwise the folder is returned as given, without any check.
    if (holds_core_package(folder / "tarnagent-api")) return folder / "tarnagent-api";
    return folder;
  }

  const auto exe = executable_path();
  if (!exe) return ".";
  fs::path folder = exe->parent_path();
  for (int looked = 0; looked < kWalkLimit; ++looked) {
    if (holds_core_package(folder / "tarnagent-api")) return folder / "tarnagent-api";
    if (holds_core_package(folder)) return folder;
    // The checks above run before this test, so the root is examined once. For
    // /opt/x/bin/tarnagent the walk looks at /opt/x/bin, /opt/x, /opt and /.
    if (!folder.has_relative_path()) break;  // the root, or nothing left
    const fs::path parent = folder.parent_path();
    // Ends the walk for a relative path that has run out, such as "bin", whose parent is empty.
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  // With "/srv/work" current this gives "/srv"; when the current folder is the root, the root
  // itself.
  return cwd.has_relative_path() ? cwd.parent_path() : cwd;
}

std::string dev_data_folder_name(const fs::path& source_root) {
  fs::path checkout = without_trailing_separators(source_root);
  // "/src/proj/tarnagent-api/" loses its trailing slash, then its last component, leaving
  // "/src/proj" and the name "Tarnagent-Dev-proj".
  if (checkout.filename() == "tarnagent-api" && checkout.has_parent_path()) {
    checkout = without_trailing_separators(checkout.parent_path());
  }
  const fs::path last = checkout.filename();  // empty for "/" and ""
  // Roots, empty paths and dot components become "checkout", so the name never ends in a bare dash
  // or dots.
  const bool nameless = last.empty() || last == "." || last == "..";
  return "Tarnagent-Dev-" + (nameless ? std::string("checkout") : utf8_lossy(last.native()));
}

fs::path resolve_data_dir(const RunProfile& profile) {
  // An isolated run's folder is returned as stored, with no environment lookup and no checkout
  // search.
  if (profile.kind == RunProfile::Kind::isolated) return profile.data_dir;

  fs::path base;
  if (auto xdg = absolute_env_text("XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  } else {
    base = ".";
  }
  // With XDG_DATA_HOME unset, HOME=/home/a and no shipped runtime, a checkout at /src/proj gives
  // /home/a/.local/share/Tarnagent-Dev-proj.
  if (has_shipped_runtime()) return base / "Tarnagent";
  return base / dev_data_folder_name(core_source_root());
}

fs::path resolve_data_dir() { return resolve_data_dir(run_profile()); }

}  // namespace tarn::paths
