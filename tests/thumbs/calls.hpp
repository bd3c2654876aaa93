// Helpers for tests of work on the decode pool: both of its threads taken by
// the test, and thumbnail calls answered on a thread of the test's own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "async/runtime.hpp"
#include "support/run_task.hpp"
#include "thumbs/fetch.hpp"
#include "util/result.hpp"

namespace tarn::thumbs::test_support {

// Both decode threads taken by work of the test's own until release().
class DecodeThreadsHeld {
 public:
  DecodeThreadsHeld() {
    for (int i = 0; i < 2; ++i) {
      asio::post(async::decode_pool().executor(), [this] {
        started_.count_down();
        released_.wait();
      });
    }
    started_.wait();
  }
  ~DecodeThreadsHeld() { release(); }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::latch started_{2};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

// Calls (renders or fetches) started from one thread of the test's own,
// each answer kept in the order it came; a call may be given a cancellation
// signal, emitted on that thread.
class Calls {
 public:
  using Task = asio::awaitable<Result<std::string>>;

  Calls() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
  // Waits for every call still out: release the decode threads first.
  ~Calls() {
    work_.reset();
    runner_.join();
  }

  void start(Task task, asio::cancellation_signal* signal = nullptr) {
    auto done = [this](std::exception_ptr error, std::optional<Result<std::string>> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(!error && answer ? std::move(*answer) : Result<std::string>(fail(std::string("thrown"))));
      changed_.notify_all();
    };
    auto call = test::as_optional(std::move(task));
    if (signal) {
      asio::co_spawn(io_, std::move(call), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
    } else {
      asio::co_spawn(io_, std::move(call), std::move(done));
    }
  }
  void cancel(asio::cancellation_signal& signal) {
    asio::post(io_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }
  // Waits until `count` answers are in (the limit only keeps a broken build
  // from hanging); all answers so far.
  std::vector<Result<std::string>> wait_for(std::size_t count,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
    return answers_;
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<std::string>> answers_;
  std::thread runner_;
};

inline std::size_t count_busy(const std::vector<Result<std::string>>& answers) {
  return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [](const auto& a) {
    return !a.ok() && a.error() == kDecodesBusy;
  }));
}

}  // namespace tarn::thumbs::test_support
