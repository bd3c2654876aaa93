// Ending a loopback callback wait (net/callback_listener.hpp) from outside
// it: kept apart, and light, so that a record which holds a listener's stop
// (a pending sign-in, say) need not pull in the socket headers.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace tarn::net {

// Ends a wait from any thread or task. stop() asks the loop it was given to
// close its port and its connections, and completes once it has: at once
// when that loop has ended, and at once for a stop that was never given to a
// loop (a default-made one is given to none). Copies share one stop.
class CallbackStop {
 public:
  CallbackStop() = default;
  static CallbackStop make();

  asio::awaitable<void> stop() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarn::net
