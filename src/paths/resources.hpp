// Where the running program and its resource folder are. The installed
// layout is /usr/bin/tarnagent with its resources in /usr/lib/tarnagent; a
// build tree can mirror it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace tarn::paths {

// The running executable (the kernel's link /proc/self/exe); none when it
// cannot be read.
std::optional<std::filesystem::path> executable_path();

// "<folder of the executable>/../lib/tarnagent" when that folder exists;
// otherwise none. Read afresh on every call.
std::optional<std::filesystem::path> resource_dir();

// The rule itself, for an executable at `exe`.
std::optional<std::filesystem::path> resource_dir_for_executable(const std::filesystem::path& exe);

namespace testing {
// Replaces the answer of executable_path() (and so the folder that
// resource_dir() looks at); an empty function restores /proc/self/exe.
// Only test targets call this.
void set_executable_path_source(std::function<std::optional<std::filesystem::path>()> source);
}  // namespace testing

}  // namespace tarn::paths
