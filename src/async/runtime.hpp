// The host's runtimes: an io_context run by a fixed set of named threads.
//  - host runtime: exactly two threads; carries the core supervisor.
//  - shell runtime: asynchronous command bodies and background tasks.
//  - blocking pool: blocking work (vault, file walks, name resolution,
//    installers), reached through run_blocking().
//  - decode pool: two threads for decoding untrusted images, reached through
//    run_decoding(). A costly image holds at most these two, never the
//    blocking pool that transfers and the vault wait on; further decodes
//    wait their turn.
// They are created on first use and live until shutdown_runtimes(); they are
// never destroyed by static destructors.
//
// Compiler trap (g++ 12): inside a coroutine, an aggregate or lambda temporary
// whose members have destructors, written directly in a co_await expression
// (`co_await run_blocking([s = std::string(x)] {...})`), is destroyed twice.
// Bind such a callable to a named local first, then pass std::move(local).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarn::async {

class Runtime {
 public:
  // `name` prefixes the thread names ("<name>-<n>", cut to Linux's 15 bytes).
  Runtime(std::string name, std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  const std::string& name() const { return name_; }
  std::size_t thread_count() const { return threads_.size(); }

  // Stops the loop and joins the threads; pending handlers are dropped.
  // Idempotent; must not be called from one of this runtime's own threads.
  void stop();

 private:
  std::string name_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

Runtime& host_runtime();
Runtime& shell_runtime();
Runtime& blocking_pool();
Runtime& decode_pool();

// Stops every runtime created so far. Call once, at final exit.
void shutdown_runtimes();

// Starts a task that nobody awaits. An exception escaping it is logged under
// `target` and goes no further.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string target);

// Names the calling thread (cut to 15 bytes).
void set_thread_name(std::string_view name);

}  // namespace tarn::async
