/*
 * Implements the operations that change the updater's shared record, plus the JSON writer for its
 * published state. Each operation takes the UpdaterLock for one short step, changes the state and
 * raises its revision, so callers can order published copies by revision. snapshot_update_state
 * and cancel_update hand out copies that carry the record's retiring flag. write_update_state
 * builds the JSON text by hand from append_member, append_text and append_number.
 */
#include "updates/state.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tarn::updates {

namespace {

// Indexed by the UpdatePhase value, so this order must match the enum's.
constexpr std::array<std::string_view, 10> kPhaseNames = {
    "idle", "checking", "available", "downloading", "verifying", "stopping", "installing", "upToDate", "failed",
    "cancelled"};

OfferIdBytes secure_offer_id() {
  const std::string bytes = random_bytes(16);
  OfferIdBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

// ---- the writer ----

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  // 24 characters hold the 20 digits of the largest 64-bit value.
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The JSON library escapes the text, so quotes and control characters in notes or details stay
// valid JSON.
void append_text(std::string& out, std::string_view text) { out += nlohmann::json(std::string(text)).dump(); }

void append_member(std::string& out, std::string_view key) {
  // The writer starts from "{", so a size of 1 means no member has been written yet and no comma
  // is needed.
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
}

}  // namespace

// at() throws for a value outside the ten names instead of reading past the table.
std::string_view phase_name(UpdatePhase phase) { return kPhaseNames.at(static_cast<std::size_t>(phase)); }

UpdateState snapshot_update_state(UpdaterLock& updater) {
  auto shared = updater.lock();
  UpdateState copy = shared->state;
  copy.retiring = shared->retiring;
  return copy;
}

void record_installed_version(UpdaterLock& updater, std::string_view version, std::uint64_t build) {
  auto shared = updater.lock();
  // An unchanged identity stores nothing and leaves the revision alone, unlike the other
  // operations.
  if (shared->state.current_version == version && shared->state.current_build == build) return;
  shared->state.current_version = std::string(version);
  shared->state.current_build = build;
  ++shared->state.revision;
}

void set_update_phase(UpdaterLock& updater, UpdatePhase phase) {
  auto shared = updater.lock();
  // This operation only ever raises retiring and never lowers it, so a later phase keeps the flag
  // set.
  if (phase == UpdatePhase::stopping || phase == UpdatePhase::installing) shared->retiring = true;
  ++shared->state.revision;
  shared->state.phase = phase;
}

void publish_update_offer(UpdaterLock& updater, PendingOffer offer, std::string version, std::uint64_t build,
                          std::string_view notes) {
  // The notes are cut before the lock is taken, which keeps the locked step short.
  std::string cut = cut_notes(notes);
  auto shared = updater.lock();
  // A replaceable source lets a test fix the offer id; otherwise 16 bytes from random_bytes become
  // 32 hex digits.
  const OfferIdBytes id = shared->offer_id_source ? shared->offer_id_source() : secure_offer_id();
  UpdateState& state = shared->state;
  ++state.revision;
  state.phase = UpdatePhase::available;
  state.offer_id = offer_id_text(id);
  state.version = std::move(version);
  state.build = build;
  state.notes = std::move(cut);
  // A new offer replaces any earlier pending one.
  shared->pending = std::move(offer);
}

void fail_update(UpdaterLock& updater, std::string detail) {
  auto shared = updater.lock();
  ++shared->state.revision;
  shared->state.phase = UpdatePhase::failed;
  shared->state.detail = std::move(detail);
}

Result<UpdateState> cancel_update(UpdaterLock& updater, std::string_view offer_id) {
  auto shared = updater.lock();
  UpdateState& state = shared->state;
  // A cancel for an older offer id is refused before the phase is checked, so a stale request
  // cannot cancel a newer download.
  if (!state.offer_id || *state.offer_id != offer_id) return fail(std::string(kOfferChanged));
  if (state.phase != UpdatePhase::downloading && state.phase != UpdatePhase::verifying &&
      state.phase != UpdatePhase::stopping) {
    return fail(std::string(kNotCancellable));
  }
  // Setting the watch lets a running download stop itself. The phase moves to cancelled even when
  // no watch exists.
  if (shared->download_cancel) shared->download_cancel->set(true);
  ++state.revision;
  state.phase = UpdatePhase::cancelled;
  UpdateState copy = state;
  copy.retiring = shared->retiring;
  return copy;
}

std::string write_update_state(const UpdateState& state) {
  std::string out = "{";
  append_member(out, "revision");
  append_number(out, state.revision);
  append_member(out, "phase");
  append_text(out, phase_name(state.phase));
  append_member(out, "retiring");
  out += state.retiring ? "true" : "false";
  append_member(out, "userInitiated");
  out += state.user_initiated ? "true" : "false";
  append_member(out, "offerId");
  // An absent optional member is written as null. A build of 0 that is present is written as 0.
  state.offer_id ? append_text(out, *state.offer_id) : void(out += "null");
  append_member(out, "version");
  state.version ? append_text(out, *state.version) : void(out += "null");
  append_member(out, "build");
  state.build ? append_number(out, *state.build) : void(out += "null");
  append_member(out, "notes");
  append_text(out, state.notes);
  append_member(out, "currentVersion");
  append_text(out, state.current_version);
  append_member(out, "currentBuild");
  append_number(out, state.current_build);
  append_member(out, "downloaded");
  append_number(out, state.downloaded);
  append_member(out, "total");
  state.total ? append_number(out, *state.total) : void(out += "null");
  append_member(out, "detail");
  state.detail ? append_text(out, *state.detail) : void(out += "null");
  out += "}";
  return out;
}

std::string offer_id_text(const OfferIdBytes& bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string cut_notes(std::string_view notes, std::size_t count) {
  // Invalid UTF-8 is first turned into valid text by utf8_lossy, so the cut always counts whole
  // code points, at most kMaxNotesCharacters by default.
  if (is_valid_utf8(notes)) return std::string(first_code_points(notes, count));
  const std::string valid = utf8_lossy(notes);
  return std::string(first_code_points(valid, count));
}

}  // namespace tarn::updates
