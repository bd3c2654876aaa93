// Logs on several threads while the process exits: main returns once every
// thread has written a line, and the threads go on writing to app.log and
// the event log, and scrubbing, while static objects are torn down. Ends
// with status 0 unless a logger crashed on what the exit destroyed.
//   exit_while_logging <logs folder>
// With "held", the threads write app.log alone (no event log is made), each
// line holding a value that only its being held hides.
//   exit_while_logging <logs folder> held
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "logs/event_log.hpp"
#include "logs/known_secrets.hpp"
#include "logs/process_log.hpp"
#include "logs/redact.hpp"
#include "util/log.hpp"

namespace {

constexpr int kThreads = 4;
std::atomic<int> g_started{0};  // trivially destroyed: read after main returns

void log_for_ever(int which) {
  const std::string line = "call " + std::to_string(which) +
                           " failed: token=Hn3Jk9Bv6Cx2 url=https://h.example/cb?code=Qz8Wx2 user=ada@example.org "
                           "{\"password\": \"Pw7Hn2Lk\", \"note\": \"/home/u/a.txt\"} AKIA0123456789ABCDEF";
  bool counted = false;
  for (;;) {
    tarn::log::error("core", line);
    tarn::logs::event_log().append("core", "failed", line);
    const std::string scrubbed = tarn::logs::redact_log_lines(line + "\n" + line, "/home/u");
    if (!counted && !scrubbed.empty()) {
      counted = true;
      g_started.fetch_add(1);
    }
  }
}

// Words no rule hides: only its being held hides it.
constexpr const char* kHeldPhrase = "correct horse battery staple";

void log_held_for_ever() {
  const std::string line = std::string("the phrase is ") + kHeldPhrase + ", as agreed";
  bool counted = false;
  for (;;) {
    tarn::log::error("core", line);
    if (!counted) {
      counted = true;
      g_started.fetch_add(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::filesystem::path logs = argv[1];
  tarn::logs::record_app_log_dir(logs);
  tarn::logs::install_app_logger();
  if (argc == 3) {
    if (std::string_view(argv[2]) != "held") return 2;
    tarn::logs::hold_secret(kHeldPhrase);
    for (int t = 0; t < kThreads; ++t) std::thread(log_held_for_ever).detach();
    while (g_started.load() < kThreads) std::this_thread::yield();
    return 0;
  }
  tarn::logs::event_log().set_path(logs / "app-events.log");
  tarn::logs::hold_secret("Hn3Jk9Bv6Cx2");
  tarn::logs::hold_secret("Qz8Wx2Lm5Tp9");
  for (int t = 0; t < kThreads; ++t) std::thread(log_for_ever, t).detach();
  while (g_started.load() < kThreads) std::this_thread::yield();
  return 0;
}
