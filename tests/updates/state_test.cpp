// The update record: revisions, phases, the cancel by phase, the notes cut,
// offer ids and the exact JSON form.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "updates/state.hpp"

namespace tarn::updates {
namespace {

// The receipt is default-built and the key text fixed, so two offers from this helper compare
// equal.
PendingOffer some_offer() { return PendingOffer{ReleaseRecord{"0.3.0", "notes", "https://x/y", "sig", "{}"}, Receipt{}, "key"}; }

class UpdateRecord : public ::testing::Test {
 protected:
  // A fixed id source makes offer ids known in advance; 16 bytes give 32 hex digits.
  UpdateRecord() {
    updater_.lock()->offer_id_source = [] {
      OfferIdBytes bytes{};
      bytes[15] = 0x2a;  // a small value: 30 leading zero digits
      return bytes;
    };
  }
  // Reads the revision from a fresh snapshot, so a step's effect is seen only after it stores.
  std::uint64_t revision() { return snapshot_update_state(updater_).revision; }
  // An offer in `phase` with a cancel signal; answers the offer id.
  std::string offer_in(UpdatePhase phase) {
    // Publishing sets the phase to available; a cancel signal then stands for a download in
    // progress.
    publish_update_offer(updater_, some_offer(), "0.3.0", 21, "n");
    updater_.lock()->download_cancel.emplace(false);
    if (phase != UpdatePhase::available) set_update_phase(updater_, phase);
    return *snapshot_update_state(updater_).offer_id;
  }
  // Each test gets its own updater state.
  UpdaterLock updater_{"updater state"};
};

// Recording the installed version stores only on change: the first store gives revision 1, the
// same pair changes nothing, and a new build stores again.
TEST_F(UpdateRecord, FirstRecordingIsRevisionOneAndRepeatsChangeNothing) {
  record_installed_version(updater_, "0.2.18", 20);
  const UpdateState first = snapshot_update_state(updater_);
  EXPECT_EQ(write_update_state(first),
            R"({"revision":1,"phase":"idle","retiring":false,"userInitiated":false,"offerId":null,"version":null,)"
            R"("build":null,"notes":"","currentVersion":"0.2.18","currentBuild":20,"downloaded":0,"total":null,)"
            R"("detail":null})");
  record_installed_version(updater_, "0.2.18", 20);
  EXPECT_EQ(snapshot_update_state(updater_), first);
  record_installed_version(updater_, "0.2.18", 21);
  EXPECT_EQ(revision(), 2u) << "a changed build stores";
}

// Unlike record_installed_version, these stores raise the revision even when the call repeats an
// earlier one.
TEST_F(UpdateRecord, EachStoreRaisesTheRevisionByOne) {
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"set phase", [&] { set_update_phase(updater_, UpdatePhase::checking); }},
      {"same phase again", [&] { set_update_phase(updater_, UpdatePhase::checking); }},
      {"publish", [&] { publish_update_offer(updater_, some_offer(), "0.3.0", 21, "notes"); }},
      {"fail", [&] { fail_update(updater_, "why"); }},
      {"fail again alike", [&] { fail_update(updater_, "why"); }},
  };
  // Each step is measured from the revision just before it, so the steps must run in order.
  for (const Step& step : steps) {
    const auto before = revision();
    step.run();
    EXPECT_EQ(revision(), before + 1) << step.name;
  }
}

// downloaded and total are written directly through the lock, which does not raise the revision,
// so publishing gives revision 1 and the JSON shows it keeps 77 and 99.
TEST_F(UpdateRecord, PublishedOfferAndItsJson) {
  {
    auto shared = updater_.lock();
    shared->state.downloaded = 77;
    shared->state.total = 99;
  }
  publish_update_offer(updater_, some_offer(), "0.3.0", 21, "Fixes \"quotes\"");
  const UpdateState state = snapshot_update_state(updater_);
  EXPECT_EQ(state.offer_id, "0000000000000000000000000000002a") << "leading zeros kept";
  EXPECT_EQ(write_update_state(state),
            R"({"revision":1,"phase":"available","retiring":false,"userInitiated":false,)"
            R"("offerId":"0000000000000000000000000000002a","version":"0.3.0","build":21,"notes":"Fixes \"quotes\"",)"
            R"("currentVersion":"","currentBuild":0,"downloaded":77,"total":99,"detail":null})");
  // The stored pending offer is the one given to publish.
  EXPECT_EQ(updater_.lock()->pending, some_offer());
  // Failing keeps the offer and fills detail with the given sentence.
  fail_update(updater_, "The update service could not be reached.");
  EXPECT_EQ(nlohmann::json::parse(write_update_state(snapshot_update_state(updater_)))["detail"],
            "The update service could not be reached.");
}

// With no source set, publish makes its own ids; two publishes must give different ones.
TEST_F(UpdateRecord, SecureOfferIdsAre32LowerCaseHexDigitsAndDiffer) {
  updater_.lock()->offer_id_source = nullptr;
  publish_update_offer(updater_, some_offer(), "0.3.0", 21, "");
  const std::string first = *snapshot_update_state(updater_).offer_id;
  publish_update_offer(updater_, some_offer(), "0.3.0", 21, "");
  const std::string second = *snapshot_update_state(updater_).offer_id;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
}

// The cut counts characters, not bytes: 8000 a's plus one 3-byte character is 8001 characters, so
// the last one drops whole.
TEST_F(UpdateRecord, NotesAreCutAfter8000CharactersNeverInsideOne) {
  const std::string notes = std::string(8000, 'a') + "\xe2\x82\xac";  // 8,001 characters, the last one 3 bytes
  publish_update_offer(updater_, some_offer(), "0.3.0", 21, notes);
  EXPECT_EQ(snapshot_update_state(updater_).notes, std::string(8000, 'a'));
  // 7999 a's, a 3-byte character and b: the first 8000 characters end with the 3-byte character,
  // so 8002 bytes remain.
  const std::string multibyte = std::string(7999, 'a') + "\xe2\x82\xac" + "b";
  publish_update_offer(updater_, some_offer(), "0.3.0", 21, multibyte);
  EXPECT_EQ(snapshot_update_state(updater_).notes, std::string(7999, 'a') + "\xe2\x82\xac");
  publish_update_offer(updater_, some_offer(), "0.3.0", 21, "short");
  EXPECT_EQ(snapshot_update_state(updater_).notes, "short");
}

// Once stopping sets retiring, neither failed nor fail_update clears it, in the snapshot or in the
// shared state.
TEST_F(UpdateRecord, RetiringRisesOnStoppingAndInstallingAndStays) {
  set_update_phase(updater_, UpdatePhase::downloading);
  EXPECT_FALSE(snapshot_update_state(updater_).retiring) << "downloading";
  set_update_phase(updater_, UpdatePhase::stopping);
  EXPECT_TRUE(snapshot_update_state(updater_).retiring) << "stopping";
  set_update_phase(updater_, UpdatePhase::failed);
  fail_update(updater_, "x");
  EXPECT_TRUE(snapshot_update_state(updater_).retiring) << "no later phase lowers it";
  EXPECT_TRUE(updater_.lock()->retiring) << "the gate's read";
}

// Cancel succeeds only while downloading, verifying or stopping; elsewhere it answers
// kNotCancellable and changes nothing.
TEST_F(UpdateRecord, CancelByPhase) {
  struct Row {
    UpdatePhase phase;
    std::string expected;  // "cancelled" or the sentence
  };
  const std::vector<Row> rows = {
      {UpdatePhase::available, std::string(kNotCancellable)},
      {UpdatePhase::downloading, "cancelled"},
      {UpdatePhase::verifying, "cancelled"},
      {UpdatePhase::stopping, "cancelled"},
      {UpdatePhase::installing, std::string(kNotCancellable)},
      {UpdatePhase::failed, std::string(kNotCancellable)},
  };
  // A fresh updater per row keeps one row's cancel signal and revision from reaching the next.
  for (const Row& row : rows) {
    UpdaterLock updater("updater state");
    const std::string name(phase_name(row.phase));
    publish_update_offer(updater, some_offer(), "0.3.0", 21, "n");
    updater.lock()->download_cancel.emplace(false);
    if (row.phase != UpdatePhase::available) set_update_phase(updater, row.phase);
    const std::string id = *snapshot_update_state(updater).offer_id;
    const UpdateState before = snapshot_update_state(updater);
    const auto answer = cancel_update(updater, id);
    const UpdateState after = snapshot_update_state(updater);
    // The cancel signal was created false, so true means cancel_update raised it.
    const bool signalled = updater.lock()->download_cancel->current().value;
    if (row.expected == "cancelled") {
      ASSERT_TRUE(answer.ok()) << name;
      EXPECT_EQ(answer->phase, UpdatePhase::cancelled) << name;
      EXPECT_EQ(answer->revision, before.revision + 1) << name;
      EXPECT_EQ(*answer, after) << name;
      EXPECT_TRUE(signalled) << name;
      // Cancelling does not clear retiring: it stays true from stopping and false otherwise.
      EXPECT_EQ(after.retiring, row.phase == UpdatePhase::stopping) << name << ": retiring left as it was";
    } else {
      ASSERT_FALSE(answer.ok()) << name;
      EXPECT_EQ(answer.error(), row.expected) << name;
      EXPECT_EQ(after, before) << name << ": nothing changes";
      EXPECT_FALSE(signalled) << name;
    }
  }
}

// Cancel needs the exact id of the current offer: no offer, an older id, a prefix, a longer string
// or an empty string all give kOfferChanged.
TEST_F(UpdateRecord, CancelWithAStaleOrAbsentIdChangesNothing) {
  const auto absent = cancel_update(updater_, "0000000000000000000000000000002a");
  ASSERT_FALSE(absent.ok()) << "no offer stored";
  EXPECT_EQ(absent.error(), kOfferChanged) << "no offer stored";
  const std::string old_id = offer_in(UpdatePhase::downloading);
  // An id source with first byte 1 and the rest zero differs from the fixture's, so the second
  // offer gets a new id.
  updater_.lock()->offer_id_source = [] { return OfferIdBytes{1}; };
  const std::string new_id = offer_in(UpdatePhase::downloading);
  ASSERT_NE(old_id, new_id);
  const UpdateState before = snapshot_update_state(updater_);
  for (const std::string& id : {old_id, new_id.substr(0, 31), new_id + "0", std::string()}) {
    const auto answer = cancel_update(updater_, id);
    ASSERT_FALSE(answer.ok()) << "id " << id;
    EXPECT_EQ(answer.error(), kOfferChanged) << "id " << id;
  }
  // No refused attempt stores anything or raises the cancel signal.
  EXPECT_EQ(snapshot_update_state(updater_), before);
  EXPECT_FALSE(updater_.lock()->download_cancel->current().value);
}

// Published from several threads, states may reach the order out of turn:
// only rising (or repeated) revisions go out.
TEST(UpdatePublishOrder, AnOlderRevisionAfterANewerOneIsDropped) {
  // Revisions 4 and 1 come after 5 was sent and are dropped; the repeated 5 and the later 6 go
  // out, giving 3, 5, 5, 6.
  PublishOrder order;
  std::vector<std::uint64_t> sent;
  for (const std::uint64_t revision : {3u, 5u, 4u, 5u, 1u, 6u}) {
    UpdateState state;
    state.revision = revision;
    order.send(state, [&](const UpdateState& s) { sent.push_back(s.revision); });
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{3, 5, 5, 6}));
}

}  // namespace
}  // namespace tarn::updates
