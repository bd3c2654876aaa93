#include "util/signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarn {

void default_inherited_internal_signals() {
  const KernelSigaction fallback{SIG_DFL, 0, nullptr, 0};
  // The first real-time signal the kernel has; the C library's own start here.
  constexpr int kFirstKernelRealtime = 32;
  for (int sig = kFirstKernelRealtime; sig < SIGRTMIN; ++sig) {
    KernelSigaction now{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &now, sizeof now.mask) != 0) continue;
    if (now.handler == SIG_IGN) (void)::syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof now.mask);
  }
}

}  // namespace tarn
