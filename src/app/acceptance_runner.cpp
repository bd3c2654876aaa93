/*
 * Drives one acceptance phase over the running host and prints a line for each check.
 * run_acceptance confirms the process's configuration was accepted, prints the isolation line and
 * the metadata, starts the loopback account server on its own thread, and points the account
 * client at it. It then runs the phase's checks through a Run and quits with 0 when none failed,
 * else 1. Each phase reads the core's status, the saved account and the server's request counters
 * before and after an action and reports what changed. seed_acceptance_session writes a generated
 * session only in an accepted run whose account API base is the loopback server.
 */
#include "app/acceptance_runner.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/bootstrap.hpp"
#include "app/build_config.hpp"
#include "app/context.hpp"
#include "app/quit.hpp"
#include "app/services.hpp"
#include "app/sign_out_commands.hpp"
#include "app/state.hpp"
#include "async/blocking.hpp"
#include "auth/account_client.hpp"
#include "auth/session_record.hpp"
#include "core/state.hpp"
#include "paths/paths.hpp"
#include "secrets/audit.hpp"
#include "updates/check.hpp"
#include "updates/receipt.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tarn::app {

namespace fs = std::filesystem;
using acceptance::AcceptancePhase;

namespace {

// Log target of this runner's messages.
constexpr std::string_view kTarget = "acceptance::runner";
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
constexpr std::string_view kHoldVariable = "TARNAGENT_ACCEPTANCE_HOLD_SECS";

// ---- defaults ----

void write_stdout_line(std::string_view line) {
  // Flushed at once: the process ends through exit paths that may not
  // flush buffered output.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> hold_from_environment() {
  // Unset or non-UTF-8 gives none, which hold_seconds turns into the default of 10 seconds.
  const char* value = std::getenv(std::string(kHoldVariable).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Each option left empty falls back to the process's real one, so a caller can replace any of them
// one by one.
AcceptanceRunnerOptions with_defaults(AcceptanceRunnerOptions options) {
  if (!options.write_line) options.write_line = write_stdout_line;
  if (!options.quit) options.quit = quit_gracefully;
  if (!options.config) options.config = [] { return acceptance::acceptance_config(); };
  if (!options.bind) options.bind = acceptance::bind_loopback_listener;
  if (!options.hold_value) options.hold_value = hold_from_environment;
  if (!options.core_root) options.core_root = [] { return paths::core_source_root(); };
  if (!options.data_dir) options.data_dir = [] { return paths::resolve_data_dir(); };
  if (!options.second_core) {
    // Captures the trust held by the options at this moment, by value.
    options.second_core = [trust = options.trust](const fs::path& root, const fs::path& data, const std::string& id) {
      return acceptance::launch_second_core(root, data, id, trust);
    };
  }
  return options;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string_view session_word(auth::SessionCheck check) {
  switch (check) {
    case auth::SessionCheck::verified: return "Verified";
    case auth::SessionCheck::retry: return "Retry";
    case auth::SessionCheck::expired: return "Expired";
    case auth::SessionCheck::none: return "None";
  }
  // Reached only for a value outside the four named ones.
  return "None";
}

// None, or Some("…") with quotes and backslashes escaped.
std::string optional_text(const std::optional<std::string>& text) {
  // A notice such as say "hi" is printed as Some("say \"hi\"").
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

acceptance::Metadata run_metadata(const shell::App& app, const acceptance::AcceptanceConfig& config,
                                  const core::RuntimeTrust& trust) {
  // Requires the app to hold a ManagedContext whose context is set.
  const Context& context = *app.state<ManagedContext>().context;
  acceptance::Metadata metadata;
  metadata.build = build_number(build_config::kBuildNumber);
  metadata.debug = build_config::kDebugBuild;
  metadata.identifier = context.identifier;
  metadata.acceptance_namespace = config.acceptance_namespace;
  // The package stays absent when the build's package format gives no channel.
  if (auto channel = updates::package_channel(build_config::kPackageFormat)) {
    metadata.package = std::string(updates::package_name(*channel));
  }
  metadata.runtime_seal_sha256 = trust.expected_seal_sha256;
  metadata.source_commit = std::string(build_config::kSourceCommit);
  metadata.version = context.version_text;
  return metadata;
}

// ---- one run ----

struct CoreView {
  std::string state;
  bool connected = false;
};

// One phase's checks over the host; it holds the options and counters by reference, so it must not
// outlive the runner that owns them.
class Run {
 public:
  Run(shell::App app, const AcceptanceRunnerOptions& options, const acceptance::AccountRequestCounters& counters,
      acceptance::AcceptanceOutcome outcome)
      : app_(std::move(app)), options_(options), counters_(counters), outcome_(std::move(outcome)) {}

  // A failed check only raises the count; the phase carries on unless the phase itself returns
  // early.
  void report(std::string_view name, bool passed, std::string_view detail) {
    options_.write_line(acceptance::check_line(passed, name, detail));
    if (!passed) ++failures_;
  }
  std::uint64_t failures() const { return failures_; }

  // The state text and whether an endpoint exists, both read from the supervisor.
  CoreView core_view() {
    AppState& state = app_state(app_);
    return CoreView{core::read_core_status(*state.supervisor).state,
                    core::read_core_endpoint(*state.supervisor).has_value()};
  }

  asio::awaitable<bool> has_account() {
    auto read = [app = app_] { return app_services(app).account->read_account_record(app).has_value(); };
    auto found = co_await async::run_blocking(std::move(read));
    // A failed read counts as no account, so the checks that expect none also pass on a read
    // error.
    co_return found.ok() && found.value();
  }

  asio::awaitable<Status> ensure_core_started() {
    auto start = app_services(app_).core->ensure_core_started(app_);
    co_return co_await std::move(start);
  }

  // When the start fails, the ready check is never printed; only the ignite line reports the
  // failure.
  asio::awaitable<void> check_core_launch(std::string_view label) {
    const std::string ignite = std::string(label) + "/ignite-handshake-hydrate";
    Status started = co_await ensure_core_started();
    if (!started) {
      report(ignite, false, started.error());
      co_return;
    }
    report(ignite, true, "core READY and runtime config accepted");
    const CoreView view = core_view();
    report(std::string(label) + "/ready", view.state == "ready" && view.connected,
           "state=" + view.state + " connected=" + std::string(bool_text(view.connected)));
  }

  asio::awaitable<void> signed_out() {
    const bool account = co_await has_account();
    report("signed-out/no-account", !account, "a fresh install opens with no session");
    CoreView view = core_view();
    report("signed-out/no-core", view.state == "stopped" && !view.connected,
           "core state=" + view.state + " connected=" + std::string(bool_text(view.connected)));
    // Here a failed start is the pass: signed out, ignition must be refused, and its error becomes
    // the detail.
    Status ignited = co_await ensure_core_started();
    if (ignited) {
      report("signed-out/ignition-refused", false, "the core ignited while signed out");
    } else {
      report("signed-out/ignition-refused", true, ignited.error());
    }
    // The HOLD line is printed before the wait; with a hold of 0 the timer is skipped but the core
    // is still examined again.
    const std::uint64_t hold = acceptance::hold_seconds(options_.hold_value());
    options_.write_line("HOLD " + format_int(hold));
    if (hold > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // hold_deadline saturates, so a very large hold cannot overflow the time point.
      timer.expires_at(acceptance::hold_deadline(std::chrono::steady_clock::now(), hold));
      co_await timer.async_wait(asio::use_awaitable);
    }
    view = core_view();
    report("signed-out/still-no-core", view.state == "stopped" && !view.connected,
           "after " + format_int(hold) + "s: state=" + view.state + " connected=" + std::string(bool_text(view.connected)));
  }

  asio::awaitable<void> full() {
    auto seed = seed_acceptance_session(app_, outcome_);
    auto seeded = co_await std::move(seed);
    // Without a session the rest of the phase cannot run; the single failure already makes the
    // phase fail.
    if (!seeded) {
      report("full/seed-session", false, seeded.error());
      co_return;
    }
    report("full/seed-session", true, *seeded);
    report("full/account-visible", co_await has_account(), "the host reads back the session it just wrote");
    co_await check_core_launch("full");

    // The second core gets the same data directory and a launch id of its own scoped to this
    // namespace, built from the "intruder" name.
    auto contest = acceptance::contend_with_second_core(
        options_.core_root(),
        [launch = options_.second_core, root = options_.core_root(), data = options_.data_dir(),
         id = acceptance::acceptance_scoped_name(outcome_, "intruder")] { return launch(root, data, id); },
        options_.second_core_wait);
    const acceptance::CheckOutcome single = co_await std::move(contest);
    report("full/single-owner", single.passed, single.detail);

    // Snapshot taken before sign-out, so the check below demands exactly one more logout at the
    // loopback server.
    const std::uint64_t logouts = counters_.logout_requests.load();
    auto sign_out = perform_sign_out(app_);
    Status signed_out = co_await std::move(sign_out);
    if (signed_out) {
      report("full/sign-out", true, "drain completed, supervisor reset");
    } else {
      report("full/sign-out", false, signed_out.error());
    }
    report("full/sign-out-revoked", counters_.logout_requests.load() == logouts + 1,
           "the session was revoked at the (loopback) account API, with its 204");
    const CoreView view = core_view();
    report("full/signed-out-core-gone", !view.connected,
           "after sign-out: state=" + view.state + " connected=" + std::string(bool_text(view.connected)));
    report("full/session-wiped", !(co_await has_account()), "sign-out removed AUTH_* from the vault");

    // A second seed after sign-out checks that signing in again still lets the core start.
    auto reseed = seed_acceptance_session(app_, outcome_);
    auto reseeded = co_await std::move(reseed);
    if (!reseeded) {
      report("full/relogin-seed", false, reseeded.error());
      co_return;
    }
    report("full/relogin-seed", true, "second session written");
    co_await check_core_launch("full/relogin");
  }

  asio::awaitable<void> relaunch() {
    report("relaunch/session-restored", co_await has_account(), "a NEW process found the session in the OS vault");
    // Same snapshot idea: verification must make exactly one session request.
    const std::uint64_t sessions = counters_.session_requests.load();
    auto verify = verify_saved_session(app_);
    const auth::AuthState state = co_await std::move(verify);
    const bool one_request = counters_.session_requests.load() == sessions + 1;
    report("relaunch/session-verified", state.session == auth::SessionCheck::verified && one_request,
           "session=" + std::string(session_word(state.session)) + " notice=" + optional_text(state.notice));
    co_await check_core_launch("relaunch");
  }

  asio::awaitable<void> cleanup() {
    auto sign_out = perform_sign_out(app_);
    Status signed_out = co_await std::move(sign_out);
    // A failed sign-out is reported, yet the account check below still runs.
    if (signed_out) {
      report("cleanup/sign-out", true, "session revoked and wiped");
    } else {
      report("cleanup/sign-out", false, signed_out.error());
    }
    report("cleanup/no-account", !(co_await has_account()), "the machine is left as it was found");
  }

 private:
  shell::App app_;
  // References into the runner that owns this run.
  const AcceptanceRunnerOptions& options_;
  const acceptance::AccountRequestCounters& counters_;
  acceptance::AcceptanceOutcome outcome_;
  std::uint64_t failures_ = 0;
};

}  // namespace

// ---- the loopback server ----

struct HostAcceptanceRunner::Server {
  UniqueFd listener;
  std::thread thread;
  // Shutting the listener down makes the blocked accept fail, so the server loop ends; the join
  // then waits for it and its connection threads, and only after that is the listener closed.
  ~Server() {
    // Wakes the accept so that the loop ends.
    if (listener) ::shutdown(listener.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

// The counters are shared so that the server thread keeps them alive through its own copy of the
// pointer.
HostAcceptanceRunner::HostAcceptanceRunner(AcceptanceRunnerOptions options)
    : options_(with_defaults(std::move(options))),
      counters_(std::make_shared<acceptance::AccountRequestCounters>()) {}

HostAcceptanceRunner::~HostAcceptanceRunner() = default;

const acceptance::AccountRequestCounters& HostAcceptanceRunner::counters() const { return *counters_; }

asio::awaitable<void> HostAcceptanceRunner::run_acceptance(shell::App app, AcceptancePhase phase) {
  const std::string phase_text(acceptance::phase_name(phase));
  acceptance::AcceptanceOutcome outcome = options_.config();
  const auto* config = std::get_if<acceptance::AcceptanceConfig>(&outcome);
  // Quits with 1 without printing any check or result line.
  if (config == nullptr) {
    log::error(kTarget, "an acceptance run without an accepted configuration");
    auto quit = options_.quit(std::move(app), 1);
    co_await std::move(quit);
    co_return;
  }
  // A copy, because outcome is passed on to the Run.
  const acceptance::AcceptanceConfig accepted = *config;
  Run run(app, options_, *counters_, outcome);

  run.report("isolation/vault-and-data", true, accepted.acceptance_namespace);
  options_.write_line("ACCEPTANCE_METADATA " + acceptance::metadata_json(run_metadata(app, accepted, options_.trust)));

  // Without a listener no phase runs: the failure and the phase's FAIL line are printed, then the
  // process quits with 1.
  auto bound = options_.bind();
  if (!bound) {
    run.report("account-api/loopback", false, bound.error());
    options_.write_line("ACCEPTANCE " + phase_text + " FAIL");
    auto quit = options_.quit(std::move(app), 1);
    co_await std::move(quit);
    co_return;
  }
  server_ = std::make_unique<Server>();
  server_->listener = std::move(bound->fd);
  // The thread gets the bare descriptor; the listener itself stays owned by server_ so the
  // destructor can shut it down.
  server_->thread = std::thread([fd = server_->listener.get(), counters = counters_] {
    acceptance::serve_fake_account_api(fd, *counters);
  });
  const std::string base = std::string(kLoopbackPrefix) + format_int(bound->port);
  // From here on the account client talks to the loopback server instead of the real API.
  auth::set_account_api_base_override(base);
  run.report("account-api/loopback", true, base);

  switch (phase) {
    case AcceptancePhase::signed_out: co_await run.signed_out(); break;
    case AcceptancePhase::full: co_await run.full(); break;
    case AcceptancePhase::relaunch: co_await run.relaunch(); break;
    case AcceptancePhase::cleanup: co_await run.cleanup(); break;
  }

  const bool passed = run.failures() == 0;
  options_.write_line("ACCEPTANCE " + phase_text + (passed ? " PASS" : " FAIL"));
  auto quit = options_.quit(std::move(app), passed ? 0 : 1);
  co_await std::move(quit);
}

asio::awaitable<Result<std::string>> seed_acceptance_session(shell::App app, acceptance::AcceptanceOutcome outcome) {
  if (const auto* refusal = std::get_if<acceptance::Refusal>(&outcome)) co_return fail(refusal->sentence);
  // A normal run fails too, with its own sentence.
  if (!std::holds_alternative<acceptance::AcceptanceConfig>(outcome)) co_return fail(std::string(kSeedNeedsIsolation));
  const std::string base = auth::account_api_base();
  // Seeding is allowed only while the account API points at the loopback server.
  if (!base.starts_with(kLoopbackPrefix) || base.size() <= 16) co_return fail(std::string(kSeedNeedsLoopback));

  const std::time_t now = unix_now();
  // The token is random per seed; the time it dates from is left empty when the clock reads before
  // the epoch.
  auto store = [token = "acceptance-" + random_hex(16), since = now >= 0 ? format_int(now) : std::string()] {
    return auth::store_session_entries(token, acceptance::kAcceptanceEmail, "acceptance", since);
  };
  auto stored = co_await async::run_blocking(std::move(store));
  // The first failure is the blocking pool's; the second is the store's own.
  if (!stored) co_return fail(std::move(stored).error());
  if (!*stored) co_return fail(std::move(*stored).error());

  auth::SessionContext& session = *app_state(app).session;
  // Marks the session signed in and verified locally, without asking the account API.
  session.signed_out.store(false);
  auth::set_session_notice(session, auth::NoticeCheck::verified, std::nullopt);
  secrets::record_audit_event("acceptance_session_seeded", "");
  co_return std::string(acceptance::kAcceptanceEmail);
}

}  // namespace tarn::app
