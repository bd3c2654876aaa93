/*
 * Runs the acceptance checks for a packaged core and formats their results as PASS/FAIL lines and
 * metadata JSON. The main check, contend_with_second_core, launches a second core on a data dir
 * that a running core already owns, then expects that second core to refuse. The launch and the
 * collection of the child's stdout and stderr each run as blocking work awaited from the
 * coroutine. The child is polled for exit and both pipes are read until it ends or the deadline
 * passes. A child still running at the deadline has its process group killed and is awaited before
 * any verdict is returned.
 */
#include "acceptance/checks.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::acceptance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = " \u2014 ";
constexpr std::string_view kIntegrityFailed = "the packaged core failed its integrity check";
constexpr std::string_view kLaunchFailed = "the packaged core could not be launched";
constexpr std::string_view kSecondWriterBooted = "a second core booted on the data dir the running one owns";
constexpr std::string_view kSecondWriterLingered = "second writer did not refuse within 15 seconds";
// After the second core ended: how long its pipes may stay quiet before
// whatever they held is taken as all (a grandchild may keep them open).
constexpr int kDrainQuietMs = 200;

// Encoding through nlohmann::json and dump() gives a quoted JSON string with its quotes,
// backslashes and control characters escaped.
std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// ---- the second core's output ----

struct Collected {
  std::optional<core::ChildExit> exit;  // none: still running at the deadline
  std::string out;
  std::string err;
};

// Reads what is ready on `fd` into `into`; false once the pipe reached its end.
bool read_ready(int fd, std::string& into) {
  // Each call reads at most one buffer's worth, and the poll loop calls it again while data
  // remains. The pipe stays open on EAGAIN, but end of file or any other error closes it.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Blocking: both pipes read until the child has ended (then until they end
// or stay quiet) or until the deadline.
Collected collect(core::CoreChild& child, int out_fd, int err_fd, std::chrono::steady_clock::time_point deadline) {
  Collected collected;
  bool out_open = out_fd >= 0;
  bool err_open = err_fd >= 0;
  for (;;) {
    // The exit is checked again on every pass. The deadline only ends collection while the child
    // is still running; after it exits, reading goes on until both pipes end or stay quiet.
    collected.exit = child.try_exit();
    const auto now = std::chrono::steady_clock::now();
    if (!collected.exit && now >= deadline) return collected;
    // With both pipes closed, nothing is left to poll, so the loop sleeps 20 ms at a time until
    // the child exits or the deadline passes.
    if (!out_open && !err_open) {
      if (collected.exit) return collected;
      ::usleep(20'000);
      continue;
    }
    // A closed pipe gets fd -1, which poll ignores.
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    const int wait_ms = collected.exit ? kDrainQuietMs : 50;
    const int ready = ::poll(fds, 2, wait_ms);
    // On a poll failure the result returns with whatever exit was seen; if the child had not
    // exited, the caller treats it as lingering.
    if (ready < 0 && errno != EINTR) return collected;
    // A quiet 200 ms wait after exit ends the drain. Before exit, a 50 ms timeout only loops back
    // to check the deadline.
    if (ready == 0 && collected.exit) return collected;
    if (fds[0].revents != 0) out_open = read_ready(out_fd, collected.out);
    if (fds[1].revents != 0) err_open = read_ready(err_fd, collected.err);
  }
}

// Only '\n' becomes a space, so a '\r' inside the text stays as it is.
std::string one_line(std::string_view bytes) {
  std::string text(trim(utf8_lossy(bytes)));
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string check_line(bool passed, std::string_view name, std::string_view detail) {
  std::string line = passed ? "PASS " : "FAIL ";
  line += name;
  line += kDash;
  line += detail;
  return line;
}

// An absent or unparseable value falls back to the default; for example, "abc" gives
// kDefaultHoldSeconds.
std::uint64_t hold_seconds(std::optional<std::string_view> value) {
  if (!value) return kDefaultHoldSeconds;
  return parse_unsigned_decimal(*value).value_or(kDefaultHoldSeconds);
}

std::chrono::steady_clock::time_point hold_deadline(std::chrono::steady_clock::time_point now, std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - now;
  const auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // The result saturates instead of overflowing: when seconds reaches or exceeds the whole seconds
  // left before time_point::max(), max() is returned.
  if (room_seconds < 0 || seconds >= static_cast<std::uint64_t>(room_seconds)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::string metadata_json(const Metadata& metadata) {
  // The keys are written in alphabetical order. An absent package becomes JSON null, and the seal
  // digest is lowercased.
  std::string out = "{\"build\":" + format_int(metadata.build);
  out += ",\"client\":\"mantle\"";
  out += std::string(",\"debug\":") + (metadata.debug ? "true" : "false");
  out += ",\"identifier\":" + json_text(metadata.identifier);
  out += ",\"namespace\":" + json_text(metadata.acceptance_namespace);
  out += ",\"package\":" + (metadata.package ? json_text(*metadata.package) : std::string("null"));
  out += ",\"platform\":\"linux-x86_64\"";
  out += ",\"runtime_seal_sha256\":" + json_text(ascii_lower(metadata.runtime_seal_sha256));
  out += ",\"source_commit\":" + json_text(metadata.source_commit);
  out += ",\"version\":" + json_text(metadata.version);
  out += '}';
  return out;
}

Result<core::CoreChild> launch_second_core(const fs::path& runtime_root, const fs::path& data_dir,
                                           std::string_view launch_id, const core::RuntimeTrust& trust) {
  // Each failure maps to a fixed message, and the underlying error text is dropped.
  auto command = core::resolve_research_runtime(runtime_root, launch_id, trust);
  if (!command) return fail(std::string(kIntegrityFailed));
  auto child = core::spawn_core_process(command->program, command->args, runtime_root, data_dir);
  if (!child) return fail(std::string(kLaunchFailed));
  return std::move(child).value();
}

asio::awaitable<CheckOutcome> contend_with_second_core(fs::path runtime_root, SecondCoreLauncher launch,
                                                      std::chrono::milliseconds wait) {
  const fs::path packaged = runtime_root / "tarnagentd" / "tarnagentd";
  std::error_code ec;
  const fs::file_status packaged_status = fs::symlink_status(packaged, ec);
  // symlink_status is used, so a dangling symlink at that path still counts as present.
  if (ec || !fs::exists(packaged_status)) co_return CheckOutcome{false, "no packaged core at " + utf8_lossy(packaged.native()) + " to contend with"};

  auto launched = co_await async::run_blocking(std::move(launch));
  // There are two layers of failure here: run_blocking itself failing, and the launcher's own
  // Result failing.
  if (!launched) co_return CheckOutcome{false, "could not spawn: " + launched.error()};
  if (!*launched) co_return CheckOutcome{false, "could not spawn: " + launched->error()};
  core::CoreChild child = std::move(*launched).value();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();

  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The lambda gets raw fds, and their UniqueFd owners stay alive in this coroutine frame across
  // the await.
  auto collecting = [&child, out_fd = out.get(), err_fd = err.get(), deadline] {
    return collect(child, out_fd, err_fd, deadline);
  };
  auto collected = co_await async::run_blocking(std::move(collecting));
  if (!collected || !collected->exit) {
    // Never left behind: the whole group goes and the child is reaped
    // before the verdict is printed.
    auto kill = core::kill_core_process_group(static_cast<std::int64_t>(child.pid()), child);
    co_await std::move(kill);
    if (!collected) co_return CheckOutcome{false, "could not spawn: " + collected.error()};
    co_return CheckOutcome{false, std::string(kSecondWriterLingered)};
  }
  const core::ChildExit& exit = *collected->exit;
  // A refusal needs all three of these: an exit other than ChildExit{false, 0}, no TARNAGENT_READY
  // on stdout, and "already running" on stderr.
  const bool refused = !(exit == core::ChildExit{false, 0}) &&
                       collected->out.find("TARNAGENT_READY") == std::string::npos &&
                       collected->err.find("already running") != std::string::npos;
  if (!refused) co_return CheckOutcome{false, std::string(kSecondWriterBooted)};
  co_return CheckOutcome{true, "second core refused: " + one_line(collected->err)};
}

}  // namespace tarn::acceptance
