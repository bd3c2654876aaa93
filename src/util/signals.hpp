// Signal dispositions a process inherits from whoever started it.
#pragma once

namespace tarn {

// The kernel's struct sigaction for rt_sigaction (not the C library's, whose
// sigaction refuses the C library's internal signals).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Sets the C library's internal signals (those below SIGRTMIN that it keeps
// for its threads and timers) back to their default when this process
// inherited them as ignored. No program means to ignore them, sigaction
// refuses to touch them (so the kernel's own call is used), and children
// started without a reset of their own would inherit them through exec.
// What the user chose to ignore (nohup's SIGHUP) stays as it is, as do
// handlers. Call before any thread exists.
void default_inherited_internal_signals();

}  // namespace tarn
