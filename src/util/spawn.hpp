// posix_spawn's file actions and attributes, each destroyed on every path
// once it was initialised. Fill `have_actions` and `have_attr` right after
// the init calls succeed.
#pragma once

#include <spawn.h>

namespace tarn {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace tarn
