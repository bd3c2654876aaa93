// The acceptance runner as the program runs it: in an accepted acceptance
// run the setup hook starts it once with the run's phase. It stands up the
// loopback account server, points the account client at it, runs the
// phase's checks against the real host (vault, command gate, core link,
// sign-out) through the managed Services, prints one line per check on
// standard output (each flushed at once) and ends the process through the
// quit sequence: status 0 when every check passed, else 1.
//
// Output, in order: "PASS isolation/vault-and-data — <namespace>",
// "ACCEPTANCE_METADATA <json>", the loopback line, the phase's checks,
// then "ACCEPTANCE <phase> PASS|FAIL". A run without an accepted
// configuration prints nothing and quits with 1.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "acceptance/checks.hpp"
#include "acceptance/config.hpp"
#include "acceptance/fake_account_server.hpp"
#include "acceptance/runner.hpp"
#include "core/runtime_trust.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kSeedNeedsIsolation = "Acceptance session requires an isolated vault.";
inline constexpr std::string_view kSeedNeedsLoopback = "acceptance must point the account API at loopback first";

// What the runner reads and does beyond the Services; the defaults are the
// program's. Tests replace the parts that would end or leave the process.
struct AcceptanceRunnerOptions {
  // The trust the program's core link was given: the metadata's seal digest
  // and the second core's runtime check.
  core::RuntimeTrust trust;
  // One output line without its line end; default: standard output, flushed.
  std::function<void(std::string_view)> write_line;
  // The end of the run; default: quit_gracefully.
  std::function<asio::awaitable<void>(shell::App, int)> quit;
  // The decision of this process; default: acceptance::acceptance_config().
  std::function<acceptance::AcceptanceOutcome()> config;
  // The account server's listener; default: bind_loopback_listener().
  std::function<Result<acceptance::BoundListener>()> bind;
  // TARNAGENT_ACCEPTANCE_HOLD_SECS; default: the environment (not UTF-8
  // counts as unset).
  std::function<std::optional<std::string>()> hold_value;
  // Where the packaged core and the data folder are; default:
  // paths::core_source_root() and paths::resolve_data_dir().
  std::function<std::filesystem::path()> core_root;
  std::function<std::filesystem::path()> data_dir;
  // The second core of the single-writer test for (runtime root, data
  // folder, launch id); default: acceptance::launch_second_core.
  std::function<Result<core::CoreChild>(const std::filesystem::path&, const std::filesystem::path&, const std::string&)>
      second_core;
  std::chrono::milliseconds second_core_wait = acceptance::kSecondCoreWait;
};

// Writes a signed-in session for the loopback account into the isolated
// vault: the account address, or kSeedNeedsIsolation (normal run), the
// refusal's sentence, kSeedNeedsLoopback or the vault's sentence.
asio::awaitable<Result<std::string>> seed_acceptance_session(shell::App app, acceptance::AcceptanceOutcome outcome);

class HostAcceptanceRunner final : public acceptance::AcceptanceRunner {
 public:
  explicit HostAcceptanceRunner(AcceptanceRunnerOptions options);
  // Shuts the loopback server down and joins its thread.
  ~HostAcceptanceRunner() override;

  // One run; never returns normally in the program (the quit ends the
  // process). Run once per runner.
  asio::awaitable<void> run_acceptance(shell::App app, acceptance::AcceptancePhase phase) override;

  // Raised by the loopback server's thread.
  const acceptance::AccountRequestCounters& counters() const;

 private:
  struct Server;
  AcceptanceRunnerOptions options_;
  std::shared_ptr<acceptance::AccountRequestCounters> counters_;
  std::unique_ptr<Server> server_;
};

}  // namespace tarn::app
