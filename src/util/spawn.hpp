// posix_spawn's file actions and attributes, each destroyed on every path
// once it was initialised (by init(), which fills `have_actions` and
// `have_attr`).
#pragma once

#include <signal.h>
#include <spawn.h>

#include <cstring>

namespace tarn {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  // 0, or the error number of the init call that failed.
  int init() {
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    have_actions = true;
    if (const int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    have_attr = true;
    return 0;
  }

  // The child starts with no signal blocked and every signal at its default
  // (the host ignores SIGPIPE); with `own_group`, in a process group of its
  // own, so that the programs it starts go with it when it is killed.
  // 0, or the error number of the call that failed.
  int reset_signals(bool own_group) {
    sigset_t none;
    sigemptyset(&none);
    // Every bit set by hand: sigfillset and sigaddset leave out the C
    // library's two internal signals, which the child would then start
    // with ignored.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    int rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    return rc;
  }

  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace tarn
