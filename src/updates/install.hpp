// The update installation (command update_install): takes the published
// offer, downloads its artifact while the user can still cancel, proves the
// bytes (verify_artifact) before anything is stopped, stops core work in a
// fixed order, runs the installer and restarts into the new version. On a
// failure or a cancel the host is put back as it was: install-in-progress
// and retiring lowered, the core resumed when it ran and the gate allows it.
//
// Where a cancel (update_cancel) lands: while downloading, the transfer is
// abandoned at once and the core never touched; while verifying, after the
// verification (whose failure wins); while stopping, after the stop, and the
// core is resumed; once installing, update_cancel refuses and the installer
// runs on.
//
// The updater lock is taken only for short steps, never across a wait. The
// account-operation lock is held from the start of the stop until the
// installer has run or the core is resumed. Every change of the state is
// published (through the host) after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "updates/state.hpp"
#include "util/result.hpp"

namespace tarn::updates {

inline constexpr std::string_view kOfferChangedCheckAgain = "This update offer changed. Check for updates again.";
inline constexpr std::string_view kNotInstallable = "This update is not available for installation.";
inline constexpr std::string_view kOfferGone = "This update offer is no longer available.";
inline constexpr std::string_view kDownloadClientFailed = "Cannot start the update download.";
inline constexpr std::string_view kDownloadNotStarted = "The update download could not start.";
inline constexpr std::string_view kNoArtifact = "The update server did not return the artifact.";
inline constexpr std::string_view kLengthDiffers = "The update length differs from its signed receipt.";
inline constexpr std::string_view kExceedsSignedLength = "The update exceeds its signed length.";
inline constexpr std::string_view kDownloadInterrupted = "The update download was interrupted.";
inline constexpr std::string_view kInstallerTaskFailed = "The installer task failed.";
inline constexpr std::string_view kVerificationTaskFailed = "The update verification task failed.";

inline constexpr std::chrono::milliseconds kDownloadTimeout{900'000};
inline constexpr std::chrono::milliseconds kProgressInterval{80};
inline constexpr std::chrono::milliseconds kUpdateCoreStopBudget{20'000};

// "{installer's sentence} Core restart also failed: {core's sentence}"
std::string with_core_restart_failure(std::string_view installer, std::string_view core);

// What the installation stops, resumes and ends through: the rest of the
// host (core link, sign-ins, speech, gate) and the installer and restart.
class InstallHost {
 public:
  virtual ~InstallHost() = default;

  // Sends the state as "update://state"; any thread, never fails.
  virtual void publish(const UpdateState& state) = 0;

  // The account-operation lock, waited for.
  virtual asio::awaitable<async::AsyncMutex::Guard> lock_account_operations() = 0;
  // Whether the core's status is "starting" or "ready".
  virtual bool core_running() = 0;
  virtual void cancel_all_core_requests() = 0;
  virtual asio::awaitable<void> cancel_pending_sign_ins() = 0;
  virtual asio::awaitable<void> stop_active_speech() = 0;
  virtual void clear_hydrated() = 0;
  virtual asio::awaitable<Status> stop_core(std::chrono::milliseconds budget) = 0;
  virtual void reset_supervisor_channel() = 0;
  // The command gate: none means core work may go on.
  virtual asio::awaitable<std::optional<std::string>> require_core_access() = 0;
  // Starts and hydrates the core under the account-operation lock (which
  // the caller must not hold).
  virtual asio::awaitable<Status> ensure_core_started() = 0;

  // The installed program, read before the installer runs: what the restart
  // executes.
  virtual std::filesystem::path installed_program() = 0;
  // Runs the package installer; blocking, so it is called on the blocking
  // pool.
  virtual Status run_installer(const PendingOffer& offer, std::string_view bytes) = 0;
  // Restarts into the installed program; the process then ends.
  virtual void restart(std::filesystem::path program) = 0;
};

struct DownloadSettings {
  std::chrono::milliseconds total_timeout = kDownloadTimeout;
  std::optional<std::filesystem::path> extra_ca_file;  // tests' own CA
};

// What one run answers: a state (an installation already running, or the
// run ended on a cancel), or none (installed; the restart was asked for).
// A failure is the sentence: the offer could not be taken, or the run
// failed.
using InstallAnswer = Result<std::optional<UpdateState>>;

// The whole installation of the offer `offer_id`. Runs on a worker of the
// shell runtime.
asio::awaitable<InstallAnswer> install_update(UpdaterLock& updater, std::shared_ptr<InstallHost> host,
                                              DownloadSettings download, std::string offer_id);

}  // namespace tarn::updates
