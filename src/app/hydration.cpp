/*
 * Drives one hydration: the account gate, a session check that may ask the server once, a
 * supervisor start, a wait for a ready core, a credential push, a second gate, and a check that
 * the core's endpoint still matches. Only after all of these are the session marked hydrated, the
 * event sent and a plugin re-arm started. wait_until_ready reads the endpoint and the shared
 * status, then sleeps on the status-change notification or a timer, whichever comes first.
 * ensure_core_started wraps the sequence in the session's account-operation lock, so concurrent
 * callers run it one after another.
 */
#include "app/hydration.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/services.hpp"
#include "app/sign_out_commands.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "auth/gate.hpp"
#include "plugins/rearm.hpp"
#include "secrets/payload.hpp"
#include "util/numbers.hpp"

namespace tarn::app {

namespace {

using namespace std::chrono_literals;

// Floor for the readiness poll: a configured stop_poll of 10 ms still polls every 50 ms.
constexpr std::chrono::milliseconds kFastestReadyPoll = 50ms;

// ---- the session ----

// None when the saved session is verified in this run, after asking the
// account server once when it was never checked.
asio::awaitable<std::optional<std::string>> session_refusal(shell::App app, auth::SessionContext& session) {
  // Verification runs only for an unchecked session; its own result is ignored, and the snapshot
  // read afterwards decides.
  if (auth::session_notice_snapshot(session).check == auth::NoticeCheck::unchecked) {
    auto verify = verify_saved_session(app);
    (void)co_await std::move(verify);
  }
  switch (auth::session_notice_snapshot(session).check) {
    case auth::NoticeCheck::verified:
      co_return std::nullopt;
    // Still unchecked after asking the server means the user must sign in.
    case auth::NoticeCheck::unchecked:
      co_return std::string(auth::kSignInFirst);
    case auth::NoticeCheck::retry:
      co_return auth::session_unverified_notice();
    case auth::NoticeCheck::expired:
      // Whatever the notice says, the user's way on is a new sign-in.
      co_return std::string(kSessionExpired);
  }
  // Reached only for a check value outside the cases named above.
  co_return std::string(auth::kSignInFirst);
}

// ---- the wait for a ready core ----

// Until the status changes or `limit` has passed. Runs on a strand of its
// own, so the loser's cancellation never runs beside the winner.
asio::awaitable<void> status_change_or(async::Notify& changed, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  // The || operator cancels whichever wait did not finish, and as_tuple turns that cancellation
  // into a value instead of an exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await (changed.async_wait(tuple) || timer.async_wait(tuple));
}

asio::awaitable<Result<core::CoreEndpoint>> wait_until_ready(core::SupervisorShared& supervisor,
                                                             std::chrono::milliseconds deadline,
                                                             std::chrono::milliseconds poll) {
  const auto began = std::chrono::steady_clock::now();
  // One strand for the whole wait, reused by every wake-up below.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (;;) {
    auto endpoint = core::read_core_endpoint(supervisor);
    std::string state;
    std::optional<std::string> launch_error;
    {
      // State and launch error are copied under one lock so they belong together, and the lock is
      // released before any await.
      auto status = supervisor.status.lock();
      state = status->state;
      launch_error = status->launch_error;
    }
    if (endpoint && state == "ready") co_return std::move(*endpoint);
    // While the supervisor lives, a failed launch may still be retried.
    if ((state == "failed" || state == "restart-exhausted") && !supervisor.task_alive.load()) {
      co_return fail(launch_error.value_or(std::string(kCoreCouldNotStart)));
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    // The message carries the last state read, for example "core not ready after 20000 ms (state:
    // failed)" while a failed core's supervisor task still lives.
    if (waited >= deadline) co_return fail(core_not_ready_after(deadline, state));
    // Rounding up keeps a sub-millisecond remainder from becoming a zero wait: with 12.3 ms left
    // and a poll of 50, the wake waits 13 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - waited);
    auto wake = status_change_or(supervisor.status_changed, std::min(poll, left));
    co_await asio::co_spawn(strand, std::move(wake), asio::use_awaitable);
  }
}

// ---- the push ----

asio::awaitable<Status> push_credentials(shell::App app, core::CoreEndpoint endpoint) {
  const Services& services = app_services(app);
  // The shared pointer is copied into the blocking task so the brokers outlive this coroutine's
  // suspension.
  std::shared_ptr<auth::BrokerServices> brokers = services.brokers;
  // The only copy of the secrets leaves with the push and is gone after it.
  std::string document;
  {
    auto build = [brokers] { return secrets::build_credential_payload(*brokers); };
    // Two levels of failure: the blocking run itself, whose text is answered as is, and the
    // vault's own error, which gets the kVaultUnavailable prefix.
    auto built = co_await async::run_blocking(std::move(build));
    if (!built) co_return fail(std::move(built).error());
    if (!built->ok()) co_return fail(std::string(kVaultUnavailable) + secrets::format_vault_error(built->error()));
    // The JSON payload is dropped at the end of this block; only the text goes on to the push.
    document = built->value().dump();
  }
  auto push = services.core->push_core_config(std::move(endpoint), std::move(document));
  co_return co_await std::move(push);
}

bool same_process(const core::CoreEndpoint& a, const core::CoreEndpoint& b) {
  // Any differing field counts as another process.
  return a.token == b.token && a.launch_id == b.launch_id && a.socket_path == b.socket_path && a.port == b.port &&
         a.pid == b.pid && a.start_time == b.start_time;
}

}  // namespace

std::string core_not_ready_after(std::chrono::milliseconds deadline, std::string_view state) {
  return "core not ready after " + format_int(deadline.count()) + " ms (state: " + std::string(state) + ")";
}

asio::awaitable<Status> start_and_hydrate_core(shell::App app, std::chrono::milliseconds ready_deadline) {
  const Services& services = app_services(app);
  AppState& state = app_state(app);
  // Shared pointers keep the session and supervisor alive across every suspension below.
  const std::shared_ptr<auth::SessionContext> session = state.session;
  const std::shared_ptr<core::SupervisorShared> supervisor = state.supervisor;

  auto gate = auth::await_core_access(services.account, app);
  if (auto refused = co_await std::move(gate)) co_return fail(std::move(*refused));
  // Checked after the gate, so a refused gate still fails a session that is already hydrated.
  if (session->hydrated.load()) co_return Ok{};

  auto check = session_refusal(app, *session);
  if (auto refused = co_await std::move(check)) co_return fail(std::move(*refused));

  (void)services.core->start_core_supervisor(app);

  const auto poll = std::max(state.supervisor_config->lock()->stop_poll, kFastestReadyPoll);
  auto wait = wait_until_ready(*supervisor, ready_deadline, poll);
  auto ready = co_await std::move(wait);
  if (!ready) co_return fail(std::string(kCoreNotReady) + ready.error());
  const core::CoreEndpoint endpoint = std::move(ready).value();

  auto push = push_credentials(app, endpoint);
  if (Status pushed = co_await std::move(push); !pushed) co_return pushed;

  // The gate is asked again because the account may change while the wait and push are suspended.
  auto again = auth::await_core_access(services.account, app);
  if (auto refused = co_await std::move(again)) co_return fail(std::move(*refused));

  const auto now = core::read_core_endpoint(*supervisor);
  // The endpoint is read again; a missing or different one fails and leaves hydrated false.
  if (!now || !same_process(*now, endpoint)) co_return fail(std::string(kCoreRestartedDuringSetup));

  session->hydrated.store(true);
  emit_app_event(kHydratedEvent, nlohmann::json::object());
  // The re-arm is detached on the shell runtime and gets the endpoint that was verified above.
  async::spawn_detached(async::shell_runtime().executor(), plugins::rearm_plugins(app, services.core, endpoint),
                        "plugins::rearm");
  co_return Ok{};
}

asio::awaitable<Status> ensure_core_started(shell::App app, std::chrono::milliseconds ready_deadline) {
  const std::shared_ptr<auth::SessionContext> session = app_state(app).session;
  // The guard is held until the sequence finishes, waits and push included.
  auto guard = co_await session->account_operation.lock();
  auto run = start_and_hydrate_core(std::move(app), ready_deadline);
  co_return co_await std::move(run);
}

}  // namespace tarn::app
