// The updater's one record for the process (UpdaterShared, kept by the
// application state behind its lock "updater state"), its published form
// UpdateState, and the operations every update step changes it through.
//
// Every operation takes the lock for a short step that does no I/O and sends
// nothing: callers that want the interface to see a change take a snapshot
// after the step and publish it themselves, so an event can carry a newer
// state than the change that caused it, never an older one.
//
// Revision rule: each operation that stores raises the revision by exactly
// one per call; record_installed_version only when it stores.
//
// Also the port through which the rest of the host reaches the support and
// release modules (update check, file manager reveal).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/watch.hpp"
#include "shell/shell.hpp"
#include "updates/receipt.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarn::updates {

enum class UpdatePhase { idle, checking, available, downloading, verifying, stopping, installing, up_to_date, failed, cancelled };

// "idle", "checking", …, "upToDate", "failed", "cancelled".
std::string_view phase_name(UpdatePhase phase);

// The published form, in the order write_update_state writes it.
struct UpdateState {
  std::uint64_t revision = 0;
  UpdatePhase phase = UpdatePhase::idle;
  bool retiring = false;  // the record's flag when the copy was taken
  bool user_initiated = false;
  std::optional<std::string> offer_id;  // 32 lower-case hex digits
  std::optional<std::string> version;
  std::optional<std::uint64_t> build;
  std::string notes;  // at most kMaxNotesCharacters characters
  std::string current_version;
  std::uint64_t current_build = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> detail;
  bool operator==(const UpdateState&) const = default;
};

// The update service's release as the check received it; the installation
// downloads and verifies from it.
struct ReleaseRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // the artifact's signature, as given for the platform
  std::string description_json;  // the service's answer body, byte for byte
  bool operator==(const ReleaseRecord&) const = default;
};

struct PendingOffer {
  ReleaseRecord release;
  Receipt receipt;
  std::string key_text;  // the verification key that verified the receipt
  bool operator==(const PendingOffer&) const = default;
};

using OfferIdBytes = std::array<std::uint8_t, 16>;

struct UpdaterShared {
  UpdateState state;
  std::optional<PendingOffer> pending;
  // The running download watches it; update_cancel sets it to true.
  std::optional<async::Watch<bool>> download_cancel;
  bool install_in_progress = false;
  // Raised on "stopping" and "installing"; lowered only by the installation's
  // failure and abort paths. The command gate refuses while it is set.
  bool retiring = false;
  // Where offer ids come from: the secure random source unless a test
  // replaces it.
  std::function<OfferIdBytes()> offer_id_source;
};

using UpdaterLock = Locked<UpdaterShared>;

inline constexpr std::size_t kMaxNotesCharacters = 8000;
inline constexpr std::string_view kUpdateStateEvent = "update://state";
inline constexpr std::string_view kOfferChanged = "This update offer changed.";
inline constexpr std::string_view kNotCancellable = "The update is no longer in a cancellable download phase.";

// A copy of the stored state whose retiring member is the record's flag.
UpdateState snapshot_update_state(UpdaterLock& updater);
// Stores the installed identity when it differs (one revision step then).
void record_installed_version(UpdaterLock& updater, std::string_view version, std::uint64_t build);
// Raises retiring on "stopping" and "installing" (never lowers it).
void set_update_phase(UpdaterLock& updater, UpdatePhase phase);
// "available" with a new offer id, the version, the build, the notes cut to
// kMaxNotesCharacters characters, and `offer` as the one pending offer.
// total and downloaded keep their values.
void publish_update_offer(UpdaterLock& updater, PendingOffer offer, std::string version, std::uint64_t build,
                          std::string_view notes);
// "failed" with the detail; retiring and install-in-progress stay.
void fail_update(UpdaterLock& updater, std::string detail);

// The cancel of a download phase: kOfferChanged for an id that is not the
// stored one (or none stored), kNotCancellable outside "downloading",
// "verifying" and "stopping"; otherwise sets the cancel signal, moves to
// "cancelled" and answers the state after it. Sends nothing.
Result<UpdateState> cancel_update(UpdaterLock& updater, std::string_view offer_id);

// The JSON object text, members in declared order, null for absent values.
std::string write_update_state(const UpdateState& state);

// Sends published states in rising revision order. States are published
// after the lock is released, from several threads (a cancel on the GTK
// thread, the installation on a worker), so a newer state can be sent
// first; an older one after it would take the pages back, and is dropped.
// `send` runs under the order's own lock and must not publish again.
class PublishOrder {
 public:
  template <class Send>
  void send(const UpdateState& state, Send&& send) {
    std::lock_guard lock(mutex_);
    if (state.revision < sent_) return;
    sent_ = state.revision;
    send(state);
  }

 private:
  std::mutex mutex_;
  std::uint64_t sent_ = 0;
};

// 32 lower-case hex digits, leading zeros kept.
std::string offer_id_text(const OfferIdBytes& bytes);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string cut_notes(std::string_view notes, std::size_t count = kMaxNotesCharacters);

class SupportServices {
 public:
  virtual ~SupportServices() = default;

  // Runs the update check as far as the current phase allows and publishes
  // every change as "update://state"; `user_initiated` marks it as asked for.
  // Every failure ends as the state's "failed" phase, so the answer is a
  // state whenever the real check runs.
  virtual asio::awaitable<Result<UpdateState>> check_for_update(shell::App app, bool user_initiated) = 0;

  // Shows the item in its folder in the desktop's file manager.
  virtual asio::awaitable<Status> reveal_in_folder(shell::App app, std::filesystem::path path) = 0;
};

}  // namespace tarn::updates
