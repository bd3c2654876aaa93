// What the rest of the host asks of the research core link. The supervisor,
// the trusted loopback client and the relay implement it; until they exist
// the program runs with a stand-in and tests with a fake.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/state.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::core {

// {"state", "attempts", "launch_error" (null when absent), "stderr_tail"},
// its members in this order.
nlohmann::ordered_json write_core_status(const CoreStatus& status);

// A failed call of a manifest operation.
struct CoreCallError {
  std::string kind;
  std::string detail;  // a sentence
  std::optional<int> status;
};

struct CoreReply {
  int status = 0;
  std::string body_json;
};

class CoreLink {
 public:
  virtual ~CoreLink() = default;

  // The Linux value of a section of the embedded timing contract
  // ("handshake_seconds", "ready_seconds"), from 1 to 60 seconds.
  virtual std::chrono::seconds timing_contract_seconds(std::string_view section) = 0;

  // Under the account-operation lock: passes the gate and the session check,
  // starts the supervisor when none runs, waits for a ready core, hands it
  // the credential payload and marks it hydrated ("core://hydrated"). Answers
  // nothing at once when the core is hydrated already, else nothing or the
  // one failure text; a failure leaves a running supervisor running.
  virtual asio::awaitable<Status> ensure_core_started(shell::App app) = 0;
  // The same sequence for a caller that holds the account-operation lock
  // already (core_restart).
  virtual asio::awaitable<Status> start_and_hydrate_core(shell::App app) = 0;

  // Stops the core and waits, up to `budget`, until its cleanup is proved.
  // Errors: "Core cleanup could not be proved; restart is locked." or
  // "core did not stop within {} ms (state: {})".
  virtual asio::awaitable<Status> stop_core(shell::App app, std::chrono::milliseconds budget) = 0;

  // Spawns a supervisor on the host runtime unless restarts are locked, one
  // was started already or the command channel's receiver is taken; true
  // when one was spawned. Nothing waits for it.
  virtual bool start_core_supervisor(const shell::App& app) = 0;

  // A fresh command channel and supervisor_running cleared, after a proven
  // stop; nothing while restarts are locked.
  virtual void reset_supervisor_channel(const shell::App& app) = 0;

  // Clears supervisor_running and tells the web views "core://status"
  // {"state": "stopped"} directly, past the core event reactions.
  virtual void emit_core_stopped(const shell::App& app) = 0;

  // The account gate, then "The research core is still starting.", then
  // "The core is not running yet."; answers the live core.
  virtual asio::awaitable<Result<CoreEndpoint>> require_core_endpoint(shell::App app) = 0;

  // Sends a runtime configuration document to the core; success only when
  // it answered 200 (core/runtime_config.hpp).
  virtual asio::awaitable<Status> push_core_config(CoreEndpoint endpoint, std::string document_json) = 0;

  // One operation of the manifest; `host` allows the host-only ones.
  virtual asio::awaitable<Result<CoreReply, CoreCallError>> call_core_operation(
      CoreEndpoint endpoint, std::string operation, std::optional<std::string> query_json,
      std::optional<std::string> body_json, bool host) = 0;

  // Signals every request of the cancel registry.
  virtual void cancel_all_core_requests(const shell::App& app) = 0;
};

}  // namespace tarn::core
