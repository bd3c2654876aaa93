// The event loop and the ways out of it: exit requests (from exit() and from
// SIGINT, SIGTERM and SIGHUP), the final exit, and restart.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "async/main_thread.hpp"
#include "async/runtime.hpp"
#include "shell/desktop.hpp"
#include "shell/detail/core.hpp"
#include "util/log.hpp"

namespace tarn::shell {

namespace {

constexpr std::string_view kTarget = "shell::run";

// How long the final clean-up (log flush, runtime stop) may take before the
// process ends regardless: a worker stuck in a blocking call must not keep a
// finished application alive.
constexpr unsigned kCleanupSeconds = 5;

std::atomic<std::thread::id> g_main_thread{};

void call_run_handler(Core& core, RunEvent& event) {
  if (!core.run_event) return;
  App app = core.handle();
  try {
    core.run_event(app, event);
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("the run-event handler threw: ") + e.what());
  }
}

// Main thread: raises an exit request; ends the loop unless it is held back.
void request_exit(Core& core, std::optional<int> status) {
  if (core.phase.load() != Core::running) return;
  RunEvent event(RunEvent::Kind::exit_requested, status);
  call_run_handler(core, event);
  if (event.held_back() || core.phase.load() != Core::running) return;
  core.exit_status = status.value_or(0);
  core.phase.store(Core::ended);
  g_main_loop_quit(core.loop);
}

gboolean on_signal(gpointer data) {
  if (const auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) request_exit(*core, std::nullopt);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void exec_again(int status, const std::string& program) {
  const std::vector<std::string> args = detail::own_command_line();
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Signals that GLib caught go back to their defaults for the new image.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data());
  log::error(kTarget, "restart failed: the program could not be executed again");
  detail::end_process(status);
}

}  // namespace

namespace detail {

void note_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

#ifndef NDEBUG
void expect_main_thread(std::source_location where) noexcept {
  if (on_main_thread()) return;
  std::fprintf(stderr, "%s:%u: %s runs on the main thread only\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::abort();
}
#endif

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    async::post_main(std::move(fn));
  }
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::string::size_type start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    argv.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return argv;
}

void end_process(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace detail

void App::run(RunEventHandler handler) {
  detail::expect_main_thread();
  Core& core = *core_;
  core.run_event = std::move(handler);
  // Caught from here on; they are handled once the loop runs.
  auto* weak = new std::weak_ptr<Core>(core_);  // lives as long as the process
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, weak);
  if (!core.launched) {
    if (auto launched = launch(); !launched) {
      const std::string line = launched.error() + "\n";
      std::fputs(line.c_str(), stderr);
      detail::end_process(1);
    }
  }

  core.loop = g_main_loop_new(nullptr, FALSE);
  int expected = Core::idle;
  if (core.phase.compare_exchange_strong(expected, Core::running)) g_main_loop_run(core.loop);

  RunEvent final_exit(RunEvent::Kind::exit, core.exit_status);
  call_run_handler(core, final_exit);

  const int status = core.exit_status;
  const bool again = core.restart_requested.load();
  if (again) detail::release_single_instance(core);

  // The clean-up runs under a deadline; whatever happens, the process ends.
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::seconds(kCleanupSeconds));
    log::error(kTarget, "final clean-up timed out");
    detail::end_process(status);
  }).detach();
  log::flush();
  close_handler_lookups();
  async::shutdown_runtimes();
  if (again) {
    std::string program;
    {
      std::lock_guard lock(core.restart_program_mutex);
      program = core.restart_program;
    }
    exec_again(status, program);
  }
  detail::end_process(status);
}

void App::exit(int status) const {
  if (core_->phase.load() == Core::ended) detail::end_process(status);
  async::post_main([weak = std::weak_ptr(core_), status] {
    if (const auto core = weak.lock()) {
      if (core->phase.load() == Core::ended) detail::end_process(status);
      request_exit(*core, status);
    }
  });
}

void App::restart() const {
  core_->restart_requested.store(true);
  exit(0);
}

void App::restart_into(std::filesystem::path program) const {
  {
    std::lock_guard lock(core_->restart_program_mutex);
    core_->restart_program = program.string();
  }
  restart();
}

}  // namespace tarn::shell
