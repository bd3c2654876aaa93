// The acceptance runner as the start-up sees it: started once, detached, in
// an accepted acceptance run, after everything it drives exists. When its run
// ends it runs the quit sequence with status 1 (a check failed) or 0. The
// acceptance module implements it; until it exists the program runs with a
// stand-in and tests with a fake.
#pragma once

#include <asio/awaitable.hpp>

#include "acceptance/config.hpp"
#include "shell/shell.hpp"

namespace tarn::acceptance {

class AcceptanceRunner {
 public:
  virtual ~AcceptanceRunner() = default;
  virtual asio::awaitable<void> run_acceptance(shell::App app, AcceptancePhase phase) = 0;
};

}  // namespace tarn::acceptance
