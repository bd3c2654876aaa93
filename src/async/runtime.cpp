/*
 * Builds the named thread pools behind the host, shell, blocking and decode runtimes. Each Runtime
 * starts its threads when constructed, and a work guard keeps its io_context running until stop().
 * The four global runtimes are created lazily under one mutex and torn down together by
 * shutdown_runtimes(). spawn_detached starts a coroutine nobody awaits and logs any exception that
 * escapes it.
 */
#include "async/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>

#include "util/log.hpp"
#include "util/numbers.hpp"

namespace tarn::async {

void set_thread_name(std::string_view name) {
  // Linux thread names hold at most 15 bytes plus the terminator, so a longer name is cut instead
  // of being refused.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Runtime::Runtime(std::string name, std::size_t threads)
    : name_(std::move(name)), context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      set_thread_name(name_ + "-" + format_int(i));
      for (;;) {
        try {
          // A handler's exception unwinds out of run(); the catch logs it and the loop calls run()
          // again, so the thread survives until stop() makes run() return.
          context_.run();
          return;
        } catch (const std::exception& e) {
          log::error("async", std::string("a handler on runtime ") + name_ + " threw: " + e.what());
        } catch (...) {
          log::error("async", "a handler on runtime " + name_ + " threw an unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

namespace {

std::mutex g_runtimes_mutex;
Runtime* g_host = nullptr;
Runtime* g_shell = nullptr;
Runtime* g_blocking = nullptr;
Runtime* g_decode = nullptr;

Runtime& get_or_create(Runtime*& slot, const char* name, std::size_t threads) {
  std::lock_guard lock(g_runtimes_mutex);
  if (!slot) slot = new Runtime(name, threads);  // lives until shutdown_runtimes()
  return *slot;
}

// hardware_concurrency() may report 0; the floor turns that into 2 shell threads and, through
// max(4, 2), 4 blocking threads.
std::size_t cores() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

}  // namespace

Runtime& host_runtime() { return get_or_create(g_host, "tarn-host", 2); }
Runtime& shell_runtime() { return get_or_create(g_shell, "tarn-shell", cores()); }
Runtime& blocking_pool() { return get_or_create(g_blocking, "tarn-block", std::max<std::size_t>(4, cores())); }
Runtime& decode_pool() { return get_or_create(g_decode, "tarn-decode", 2); }

void shutdown_runtimes() {
  Runtime* all[4];
  {
    std::lock_guard lock(g_runtimes_mutex);
    all[0] = std::exchange(g_shell, nullptr);
    all[1] = std::exchange(g_host, nullptr);
    all[2] = std::exchange(g_blocking, nullptr);
    all[3] = std::exchange(g_decode, nullptr);
  }
  // Every runtime is stopped and joined before any is deleted, so no thread is still running while
  // memory is freed.
  for (Runtime* r : all) {
    if (r) r->stop();
  }
  for (Runtime* r : all) delete r;
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string target) {
  asio::co_spawn(executor, std::move(task), [target = std::move(target)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(target, std::string("task failed: ") + ex.what());
    } catch (...) {
      log::error(target, "task failed with an unknown exception");
    }
  });
}

}  // namespace tarn::async
