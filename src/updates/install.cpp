/*
 * Drives one update installation as a chain of coroutines. take_offer claims the offer under the
 * updater lock. run_install then races the download against the run's cancel signal on a strand of
 * its own and verifies the bytes on the blocking pool. stop_then_install stops core work in order,
 * runs the installer and asks for a restart. The updater lock is held only inside short
 * synchronous helpers. A cancel is checked between stages, so it takes effect at the next check
 * rather than in the middle of a step, and each non-restart ending goes through final_step, which
 * publishes after the lock is released.
 */
#include "updates/install.hpp"

#include <atomic>
#include <charconv>
#include <memory>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "net/http.hpp"
#include "updates/artifact.hpp"
#include "util/text.hpp"

namespace tarn::updates {

namespace {

using Clock = std::chrono::steady_clock;

// ---- taking the offer ----

struct Taken {
  // A copy of the pending offer, so the run keeps its own offer whatever later happens to the
  // shared one.
  PendingOffer offer;
  // The run's cancel signal, starting false; the same watch is stored in the shared state as
  // download_cancel.
  async::Watch<bool> cancel;
};

// A state to answer (a run is in progress), a sentence, or the run's copy.
using Take = std::variant<UpdateState, std::string, Taken>;

// Checks in this order under one lock: the id must match the current offer; a run already in
// progress answers its state instead of starting a second run; the phase must be available; the
// pending offer must exist. Only then is the run claimed: downloading, zero bytes, unknown total
// and a bumped revision.
Take take_offer(UpdaterLock& updater, std::string_view offer_id) {
  auto shared = updater.lock();
  UpdateState& state = shared->state;
  if (!state.offer_id || *state.offer_id != offer_id) return std::string(kOfferChangedCheckAgain);
  if (shared->install_in_progress) {
    UpdateState copy = state;
    copy.retiring = shared->retiring;
    return copy;
  }
  if (state.phase != UpdatePhase::available) return std::string(kNotInstallable);
  if (!shared->pending) return std::string(kOfferGone);
  Taken taken{*shared->pending, async::Watch<bool>(false)};
  shared->download_cancel = taken.cancel;
  shared->install_in_progress = true;
  state.user_initiated = true;
  state.phase = UpdatePhase::downloading;
  state.downloaded = 0;
  state.total = std::nullopt;
  ++state.revision;
  return taken;
}

bool cancel_requested(const async::Watch<bool>& cancel) { return cancel.current().value; }

void clear_retiring(UpdaterLock& updater) { updater.lock()->retiring = false; }

// ---- the download ----

enum class Fetched { bytes, cancelled, failed };

struct Download {
  // Defaults to failed, so a Download that was never filled in reads as a failure.
  Fetched how = Fetched::failed;
  // The body when how is bytes, the failure sentence when failed, empty when cancelled.
  std::string bytes_or_sentence;
};

Download failed_download(std::string_view sentence) { return {Fetched::failed, std::string(sentence)}; }

// What the head inspector saw, read once the transfer has ended.
struct HeadSeen {
  // Stays zero when the transfer ended before any head was inspected.
  std::uint16_t status = 0;
  // Set only for a 200 response whose Content-Length does not match the signed size.
  bool length_differs = false;
};

// Progress from the transfer's thread: every 80 ms, or at the full size.
// Nothing more is recorded once the run was cancelled.
class Progress {
 public:
  Progress(UpdaterLock& updater, std::shared_ptr<InstallHost> host, std::uint64_t total,
           std::shared_ptr<const std::atomic<bool>> abort)
      : updater_(&updater), host_(std::move(host)), total_(total), abort_(std::move(abort)) {}

  // Rate-limits by time: a call within kProgressInterval of the last recorded one is dropped,
  // except at the full size. For example, with last_ at 0 ms, a chunk at 50 ms is skipped and one
  // at 85 ms is recorded. Because last_ starts at construction, chunks in the first 80 ms are
  // skipped too.
  void operator()(std::uint64_t received) {
    const auto now = Clock::now();
    if (received != total_ && now - last_ < kProgressInterval) return;
    if (abort_->load()) return;
    UpdateState copy;
    {
      auto shared = updater_->lock();
      // Checked under the lock so nothing is written once a cancel has been raised; the early
      // return also leaves last_ unchanged.
      if (shared->download_cancel && cancel_requested(*shared->download_cancel)) return;
      ++shared->state.revision;
      shared->state.downloaded = received;
      shared->state.total = total_;
      copy = shared->state;
      copy.retiring = shared->retiring;
    }
    // Published outside the lock, from the copy taken inside it.
    host_->publish(copy);
    last_ = now;
  }

 private:
  UpdaterLock* updater_;
  std::shared_ptr<InstallHost> host_;
  std::uint64_t total_;
  std::shared_ptr<const std::atomic<bool>> abort_;
  Clock::time_point last_ = Clock::now();
};

// True when any Content-Length header is unparsable, has trailing text or names another size. A
// response with no Content-Length passes, and its body is then bounded by max_response_bytes. With
// expected 1000, "1000 " passes after trimming, while "1000x" or "999" does not.
bool declared_length_differs(const std::vector<net::HttpHeader>& headers, std::uint64_t expected) {
  for (const net::HttpHeader& h : headers) {
    if (!equals_ascii_ignoring_case(h.name, "Content-Length")) continue;
    std::uint64_t declared = 0;
    const std::string_view value = trim_ascii(h.value);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    if (ec != std::errc() || end != value.data() + value.size() || declared != expected) return true;
  }
  return false;
}

asio::awaitable<Download> fetch_artifact(UpdaterLock& updater, std::shared_ptr<InstallHost> host,
                                         const PendingOffer& offer, DownloadSettings settings,
                                         std::shared_ptr<std::atomic<bool>> abort) {
  // The receipt's size caps the body, pre-sizes its buffer and is the only length the head may
  // declare.
  const std::uint64_t signed_size = offer.receipt.bytes;
  auto seen = std::make_shared<HeadSeen>();
  net::HttpRequest request;
  request.url = offer.release.download_url;
  request.https_only = true;
  request.total_timeout = settings.total_timeout;
  request.max_response_bytes = signed_size;
  request.reserve_body = signed_size;
  request.abort = abort;
  request.extra_ca_file = settings.extra_ca_file;
  // Runs on the head: any status but 200, or a mismatching length, refuses the body. seen keeps
  // what was found so the head_refused case can pick its sentence after the transfer.
  request.inspect_head = [seen, signed_size](std::uint16_t status, const std::vector<net::HttpHeader>& headers) {
    seen->status = status;
    if (status != 200) return false;
    seen->length_differs = declared_length_differs(headers, signed_size);
    return !seen->length_differs;
  };
  // Progress shares the abort flag, so it stops recording once the race has abandoned the
  // transfer.
  request.on_chunk = Progress(updater, std::move(host), signed_size, abort);
  auto send = net::send_http(std::move(request));
  auto answer = co_await std::move(send);
  if (answer) {
    // The inspector let only a 200 through.
    co_return Download{Fetched::bytes, std::move(answer->body)};
  }
  // Maps each failure kind to one sentence; aborted is the only kind answered as a cancel rather
  // than a failure.
  switch (answer.error().kind) {
    case net::HttpFailure::setup:
      co_return failed_download(kDownloadClientFailed);
    case net::HttpFailure::refused:
    case net::HttpFailure::no_answer:
      co_return failed_download(kDownloadNotStarted);
    case net::HttpFailure::head_refused:
      co_return failed_download(seen->length_differs ? kLengthDiffers : kNoArtifact);
    case net::HttpFailure::over_cap:
      co_return failed_download(kExceedsSignedLength);
    case net::HttpFailure::read_error:
      co_return failed_download(kDownloadInterrupted);
    case net::HttpFailure::aborted:
      co_return Download{Fetched::cancelled, {}};
  }
  // Reached only for a kind outside the listed cases.
  co_return failed_download(kDownloadInterrupted);
}

// Finishes once the signal is true.
asio::awaitable<void> wait_for_cancel(async::Watch<bool> cancel) {
  // Waits on each version change until a true value is seen; a change that is still false keeps it
  // waiting.
  auto seen = cancel.current();
  while (!seen.value) seen = co_await cancel.changed(seen.version);
}

// The race on a strand of its own, so that abandoning the transfer never
// races its completion.
asio::awaitable<Download> race_download(UpdaterLock& updater, std::shared_ptr<InstallHost> host,
                                        const PendingOffer& offer, DownloadSettings settings,
                                        async::Watch<bool> cancel) {
  using namespace asio::experimental::awaitable_operators;
  // Also held by the request and the progress callback, so the flag stays valid for the transfer
  // whatever happens to this frame.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto fetch = fetch_artifact(updater, std::move(host), offer, std::move(settings), abort);
  auto watch = wait_for_cancel(cancel);
  // The || operator completes with whichever side finishes first and cancels the other; index 0 is
  // the download, index 1 the cancel watch.
  auto first = co_await (std::move(fetch) || std::move(watch));
  if (first.index() == 1) {
    // The transfer on the blocking pool sees the flag within its poll.
    abort->store(true);
    co_return Download{Fetched::cancelled, {}};
  }
  co_return std::move(std::get<0>(first));
}

// ---- the endings ----

UpdateState final_step(UpdaterLock& updater, InstallHost& host) {
  // Ends the run in one locked step: install-in-progress, retiring and the stored cancel signal
  // are cleared together, and the revision is bumped so the published copy reads as new.
  UpdateState copy;
  {
    auto shared = updater.lock();
    ++shared->state.revision;
    shared->install_in_progress = false;
    shared->retiring = false;
    shared->download_cancel.reset();
    copy = shared->state;
    copy.retiring = shared->retiring;
  }
  host.publish(copy);
  return copy;
}

InstallAnswer cancel_ending(UpdaterLock& updater, InstallHost& host, const async::Watch<bool>& cancel) {
  // Sets cancelled only when the signal is raised; otherwise the phase is left as the caller set
  // it, and the final state is answered as success.
  if (cancel_requested(cancel)) set_update_phase(updater, UpdatePhase::cancelled);
  return std::optional<UpdateState>(final_step(updater, host));
}

InstallAnswer failure_ending(UpdaterLock& updater, InstallHost& host, std::string sentence) {
  // The sentence is both recorded in the state and returned as the run's failure.
  fail_update(updater, sentence);
  final_step(updater, host);
  return fail(std::move(sentence));
}

void publish_phase(UpdaterLock& updater, InstallHost& host, UpdatePhase phase) {
  set_update_phase(updater, phase);
  host.publish(snapshot_update_state(updater));
}

// "installing" unless the run was cancelled meanwhile.
bool begin_installing(UpdaterLock& updater, const async::Watch<bool>& cancel) {
  // The cancel check and the switch to installing share one lock, so no cancel recorded in the
  // state can land between them; retiring is raised in the same step.
  auto shared = updater.lock();
  if (cancel_requested(cancel) || shared->state.phase == UpdatePhase::cancelled) return false;
  ++shared->state.revision;
  shared->state.phase = UpdatePhase::installing;
  shared->retiring = true;
  return true;
}

// Puts the core back as it was: the lock released first, since the start
// takes it itself.
asio::awaitable<Status> resume_after_update_abort(InstallHost& host, async::AsyncMutex::Guard& lock,
                                                  bool core_was_running) {
  // Released first because ensure_core_started takes the account-operation lock itself.
  lock.unlock();
  host.reset_supervisor_channel();
  // A core that was not running stays stopped; a gate that refuses core work also counts as
  // success, with the core left stopped.
  if (!core_was_running) co_return Ok{};
  auto gate = host.require_core_access();
  if (const auto refused = co_await std::move(gate); refused) co_return Ok{};
  auto start = host.ensure_core_started();
  co_return co_await std::move(start);
}

// The task owns what it reads: a wait that is dropped leaves it running.
asio::awaitable<Status> run_verification(std::shared_ptr<const std::string> bytes,
                                         std::shared_ptr<const PendingOffer> offer) {
  // Captures shared pointers rather than references, so the blocking task keeps bytes and offer
  // alive even if this coroutine is dropped mid-wait.
  auto verify = [bytes, offer] {
    return verify_artifact(*bytes, offer->receipt, offer->release.signature, offer->key_text);
  };
  auto run = async::run_blocking(std::move(verify));
  auto done = co_await std::move(run);
  // An empty result means the blocking task produced no value, which is distinct from a
  // verification that answered a failure.
  if (!done) co_return fail(std::string(kVerificationTaskFailed));
  co_return std::move(done).value();
}

// Stops core work, then installs, or puts the core back.
asio::awaitable<InstallAnswer> stop_then_install(UpdaterLock& updater, std::shared_ptr<InstallHost> host,
                                                 std::shared_ptr<const PendingOffer> offer,
                                                 std::shared_ptr<const std::string> bytes, async::Watch<bool> cancel) {
  // Nothing was stopped before the bytes were proved; from here on the gate
  // refuses core and vault work.
  publish_phase(updater, *host, UpdatePhase::stopping);
  // Held from here across the whole stop; the stop-failure and resume paths release it explicitly
  // before ending.
  auto locking = host->lock_account_operations();
  async::AsyncMutex::Guard lock = co_await std::move(locking);
  // Read before the stop, since it decides whether the core is started again after an abort.
  const bool core_was_running = host->core_running();
  host->cancel_all_core_requests();
  auto sign_ins = host->cancel_pending_sign_ins();
  co_await std::move(sign_ins);
  auto speech = host->stop_active_speech();
  co_await std::move(speech);
  host->clear_hydrated();
  auto stopping = host->stop_core(kUpdateCoreStopBudget);
  if (auto stopped = co_await std::move(stopping); !stopped) {
    // An unproved stop is never followed by a start.
    lock.unlock();
    co_return failure_ending(updater, *host, std::move(stopped).error());
  }

  // A cancel that arrived during the stop is honoured here: the phase is set to cancelled,
  // retiring is cleared and the core is resumed if it ran. A failed resume turns the cancel into a
  // failure.
  if (!begin_installing(updater, cancel)) {
    set_update_phase(updater, UpdatePhase::cancelled);
    clear_retiring(updater);
    auto resume = resume_after_update_abort(*host, lock, core_was_running);
    if (auto resumed = co_await std::move(resume); !resumed) {
      co_return failure_ending(updater, *host, std::move(resumed).error());
    }
    co_return cancel_ending(updater, *host, cancel);
  }
  host->publish(snapshot_update_state(updater));

  // Read before the installer replaces the program's files.
  std::filesystem::path program = host->installed_program();
  // The installer blocks, so it runs on the blocking pool; the lambda holds its own shared
  // references to host, offer and bytes.
  auto install = [host, offer, bytes] { return host->run_installer(*offer, *bytes); };
  auto installing = async::run_blocking(std::move(install));
  auto installed = co_await std::move(installing);
  std::string sentence;
  // Three outcomes: the task produced nothing, the installer answered a failure, or it succeeded.
  if (!installed) {
    sentence = std::string(kInstallerTaskFailed);
  } else if (!*installed) {
    sentence = std::move(*installed).error();
  } else {
    // No final_step on success: the empty optional tells the caller the restart was asked for.
    host->restart(std::move(program));
    co_return std::optional<UpdateState>();
  }
  fail_update(updater, sentence);
  clear_retiring(updater);
  // After a failed install the core is resumed as after a cancel. A resume failure is appended,
  // giving for example "The installer could not finish. Core restart also failed: " followed by
  // the core's sentence.
  auto resume = resume_after_update_abort(*host, lock, core_was_running);
  if (auto resumed = co_await std::move(resume); !resumed) {
    sentence = with_core_restart_failure(sentence, resumed.error());
  }
  co_return failure_ending(updater, *host, std::move(sentence));
}


// From the download on, for a run that took the offer.
asio::awaitable<InstallAnswer> run_install(UpdaterLock& updater, std::shared_ptr<InstallHost> host,
                                           DownloadSettings download, std::shared_ptr<const PendingOffer> offer,
                                           async::Watch<bool> cancel) {
  // A fresh strand per run, taken from the current executor, so the race's two sides never run at
  // the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Download fetched = co_await asio::co_spawn(
      strand, race_download(updater, host, *offer, std::move(download), cancel), asio::use_awaitable);
  if (fetched.how == Fetched::cancelled) co_return cancel_ending(updater, *host, cancel);
  if (fetched.how == Fetched::failed) co_return failure_ending(updater, *host, std::move(fetched.bytes_or_sentence));
  // The download can finish with bytes just as a cancel is raised, so the signal is checked again
  // before verifying.
  if (cancel_requested(cancel)) co_return cancel_ending(updater, *host, cancel);
  const auto bytes = std::make_shared<const std::string>(std::move(fetched.bytes_or_sentence));

  publish_phase(updater, *host, UpdatePhase::verifying);
  auto verification = run_verification(bytes, offer);
  // A verification failure ends the run even when a cancel is also pending, because the cancel is
  // checked only after it.
  if (auto verified = co_await std::move(verification); !verified) {
    co_return failure_ending(updater, *host, std::move(verified).error());
  }
  if (cancel_requested(cancel)) co_return cancel_ending(updater, *host, cancel);
  auto stop_and_install = stop_then_install(updater, host, offer, bytes, cancel);
  co_return co_await std::move(stop_and_install);
}

}  // namespace

// With installer "A." and core "B.", the result is "A. Core restart also failed: B.".
std::string with_core_restart_failure(std::string_view installer, std::string_view core) {
  return std::string(installer) + " Core restart also failed: " + std::string(core);
}

asio::awaitable<InstallAnswer> install_update(UpdaterLock& updater, std::shared_ptr<InstallHost> host,
                                              DownloadSettings download, std::string offer_id) {
  Take take = take_offer(updater, offer_id);
  // Each alternative of the variant is an ending except Taken: an in-progress state is answered as
  // success, and a sentence is answered as a failure.
  if (auto* running = std::get_if<UpdateState>(&take)) co_return std::optional<UpdateState>(*running);
  if (auto* sentence = std::get_if<std::string>(&take)) co_return fail(std::move(*sentence));
  Taken& taken = std::get<Taken>(take);
  // Moved into a shared const offer so the verification and installer tasks can hold it.
  auto offer = std::make_shared<const PendingOffer>(std::move(taken.offer));
  // Publishes the downloading state that take_offer set, now outside its lock.
  host->publish(snapshot_update_state(updater));
  auto run = run_install(updater, std::move(host), std::move(download), std::move(offer), taken.cancel);
  co_return co_await std::move(run);
}

}  // namespace tarn::updates
