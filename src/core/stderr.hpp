// The core's standard error: a pump task keeps its last 32,768 bytes in a
// StderrRing, and close_core_stderr (second half of the tree cleanup) proves
// that nothing holds the pipe open any more.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace tarn::core {

class StderrRing {
 public:
  static constexpr std::size_t kCapacity = 32768;

  // Appends, dropping the oldest bytes beyond the capacity.
  void append(std::string_view chunk);
  std::string bytes() const;
  // The bytes as UTF-8, each broken character (a maximal invalid
  // subsequence) replaced by one U+FFFD. Once older bytes were dropped the
  // first line is partial (what is left of a secret whose key word was cut
  // off): the text then starts after the first "\n", or is empty.
  std::string text() const;

 private:
  mutable std::mutex mutex_;  // held only for a copy or an append
  std::string buffer_;
  bool dropped_ = false;  // bytes were dropped from the front
};

// The handle of one launch's pump.
class StderrPump {
 public:
  struct State;
  explicit StderrPump(std::shared_ptr<State> state) : state_(std::move(state)) {}
  StderrPump(StderrPump&&) noexcept = default;
  StderrPump& operator=(StderrPump&&) noexcept = default;
  ~StderrPump();

  bool finished() const;

 private:
  friend asio::awaitable<Status> close_core_stderr(StderrPump pump);
  std::shared_ptr<State> state_;
};

// Starts the task that reads `stderr_fd` in chunks of at most 4,096 bytes
// into `ring` until end of input or the first read error.
StderrPump pump_core_stderr(const asio::any_io_executor& executor, UniqueFd stderr_fd,
                            std::shared_ptr<StderrRing> ring);

// Waits up to 2 s for the pump to finish. Failure: "Core stderr did not close
// after tree cleanup; restart refused.". The pump is stopped either way.
asio::awaitable<Status> close_core_stderr(StderrPump pump);

}  // namespace tarn::core
