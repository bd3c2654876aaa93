// Machine-fact sources for tests: a fixed environment and fixture files in a
// folder of the test's own, no tool folders and no read-only mounts.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/host_facts.hpp"
#include "support/temp_env.hpp"

namespace tarn::test {

// The environment is `env` alone; the machine files are "os-release",
// "hostname" and "fuse" in `dir` (not created here).
inline app::FactSources fixture_sources(const tarn::testing::TempDir& dir, std::map<std::string, std::string> env) {
  app::FactSources sources;
  sources.env = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  sources.os_release = dir / "os-release";
  sources.hostname_file = dir / "hostname";
  sources.dev_fuse = dir / "fuse";
  sources.tool_folders = {};
  sources.read_only_mount = [](const std::filesystem::path&) { return false; };
  return sources;
}

}  // namespace tarn::test
