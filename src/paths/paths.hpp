// Where the host keeps its files: the home folder, the shipped runtime, the
// research core's files and the data directory. Nothing here creates a folder
// or remembers an answer: every call reads the environment and the file
// system afresh. The host never changes its own environment (no setenv).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "paths/run_profile.hpp"

namespace tarn::paths {

// HOME when it is valid UTF-8, not empty and absolute; otherwise none.
std::optional<std::filesystem::path> home_dir();
// The same folder as text, for the scrubbers' home-folder rewrite.
std::optional<std::string> home_dir_text();

// The resource folder's "runtime" folder, existing or not; none without a
// resource folder.
std::optional<std::filesystem::path> shipped_runtime_dir();

// True when the runtime folder holds an entry "tarnagent" or "tarnagentd"
// (links followed: a dangling link counts as absent).
bool has_shipped_runtime();

// Where the research core's files are: the shipped runtime folder, else a
// development checkout (TARNAGENT_REPO, a walk up from the executable, or
// the parent of the current folder). Always gives a path.
std::filesystem::path core_source_root();

// The data directory: an isolated run's own folder, else
// "<base>/Tarnagent" with the shipped runtime or "<base>/Tarnagent-Dev-<checkout>"
// without it, the base being XDG_DATA_HOME, ~/.local/share or ".".
std::filesystem::path resolve_data_dir();
// The same for a given run profile (this process's is run_profile()).
std::filesystem::path resolve_data_dir(const RunProfile& profile);

// "Tarnagent-Dev-<name>" for a core source root.
std::string dev_data_folder_name(const std::filesystem::path& source_root);

}  // namespace tarn::paths
