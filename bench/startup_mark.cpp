// Preloaded into the program by the start-up benchmark (never linked into
// it): notes the moment the first "bootstrap" command reaches the host. The
// host's command channel reads each message's command name with
// jsc_value_to_string(); this wrapper passes every call through unchanged and,
// the first time the name read is "bootstrap", writes the monotonic clock in
// nanoseconds and a line feed to the file descriptor named by
// TARN_BENCH_MARK_FD. Only the process named "tarnagent" marks: the web
// engine's helper processes inherit the preload too.
#include <dlfcn.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" char* jsc_value_to_string(void* value);

namespace {

using ToString = char* (*)(void*);

std::atomic<bool> marked{false};

void mark() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const char* fd_text = std::getenv("TARN_BENCH_MARK_FD");
  if (!fd_text || std::strcmp(program_invocation_short_name, "tarnagent") != 0) return;
  const std::string line =
      std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + "\n";
  // A benchmark that went away reads nothing; there is nobody to tell.
  if (::write(std::atoi(fd_text), line.data(), line.size()) < 0) return;
}

}  // namespace

extern "C" char* jsc_value_to_string(void* value) {
  static const auto next = reinterpret_cast<ToString>(::dlsym(RTLD_NEXT, "jsc_value_to_string"));
  char* text = next ? next(value) : nullptr;
  if (text && !marked.load(std::memory_order_relaxed) && std::strcmp(text, "bootstrap") == 0 &&
      !marked.exchange(true)) {
    mark();
  }
  return text;
}
