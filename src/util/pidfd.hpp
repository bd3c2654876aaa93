// The two process-descriptor system calls (the core link, local speech and
// the desktop's opener watch their children through them).
//
// They go through syscall(2) rather than <sys/pidfd.h>: Debian 12's C library
// declares pidfd_open and pidfd_send_signal there without C linkage, so a C++
// caller refers to mangled names that no library defines and fails to link on
// such a machine. Keep every pidfd call here; nothing else includes that
// header.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarn {

// A descriptor for process `pid` (close-on-exec), or -1 with errno set.
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// Sends `signal` to the process behind `pidfd`; 0, or -1 with errno set.
inline int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

}  // namespace tarn
