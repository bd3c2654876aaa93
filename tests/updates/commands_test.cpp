// The update commands through the program's dispatcher, with the program's
// own Services on a real application handle, as this development build
// (package format "none") runs them.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "app/menu.hpp"
#include "app/state.hpp"
#include "auth/host_app.hpp"
#include "fixture_assets.hpp"
#include "support/command_call.hpp"
#include "support/main_loop.hpp"
#include "updates/check.hpp"
#include "updates/state.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own host application, with a freshly built Context managed on it and a
// listener that collects every update-state event payload, so a test can count and compare what
// was published.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    auto built = build_context(generated::fixture_assets());
    // A fixture assets bundle that does not build throws, so the test fails in construction
    // instead of running without a context.
    if (!built) throw std::runtime_error(built.error());
    context_ = std::make_shared<const Context>(std::move(built).value());
    // The status test compares its currentVersion with this same context's version_text.
    app().manage(ManagedContext{context_});
    // The callback appends to events_ while the test body reads it through events(), so both take
    // mutex_.
    listener_ = app().listen(std::string(updates::kUpdateStateEvent), [this](std::string_view, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }
  // Unlistening here, before the members go, keeps the callback from reaching a fixture that no
  // longer exists.
  ~UpdateCommands() override { app().unlisten(listener_); }

  shell::App& app() { return host_.app; }
  updates::UpdaterLock& updater() { return *app_state(app()).updater; }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    // A copy is returned, so callers can index and compare it without holding the lock.
    return events_;
  }
  // {"ok": …} answers as their JSON value; anything else as it came.
  json ok_of(const std::string& envelope) {
    // json::parse throws on text that is not JSON. An envelope without "ok", such as {"err":…},
    // records a failure and yields a null json.
    const json parsed = json::parse(envelope);
    if (!parsed.contains("ok")) ADD_FAILURE() << envelope;
    return parsed.value("ok", json());
  }

  // host_ is declared first, so it is built before the listener is registered and destroyed after
  // the destructor has unlistened.
  auth::HostApp host_;
  std::shared_ptr<const Context> context_;
  std::mutex mutex_;
  std::vector<json> events_;
  shell::ListenerId listener_ = 0;
};

TEST_F(UpdateCommands, StatusFirstAnswersRevisionOneInDeclaredOrder) {
  // The whole answer is compared as text, so key order, nulls and the empty notes all count. A
  // fresh updater snapshot is at revision 0 (see the ill-typed test), yet this answers 1 on both
  // calls.
  const std::string expected = R"({"ok":{"revision":1,"phase":"idle","retiring":false,"userInitiated":false,)"
                               R"("offerId":null,"version":null,"build":null,"notes":"","currentVersion":")" +
                               context_->version_text +
                               R"(","currentBuild":20,"downloaded":0,"total":null,"detail":null}})";
  EXPECT_EQ(test::dispatch_call(app(), "update_status"), expected);
  EXPECT_EQ(test::dispatch_call(app(), "update_status"), expected) << "the second call keeps the revision";
  EXPECT_TRUE(events().empty()) << "status sends no event";
}

TEST_F(UpdateCommands, CheckOfADevelopmentBuildFailsAndPublishesTwice) {
  const json state = ok_of(test::dispatch_call(app(), "update_check", json::object()));
  EXPECT_EQ(state["phase"], "failed");
  EXPECT_EQ(state["detail"], updates::kNoChannel);
  EXPECT_EQ(state["userInitiated"], false);
  // Events can arrive after the call has answered, so the main loop is run for up to 5s until two
  // have been seen.
  ASSERT_TRUE(test::iterate_until([&] { return events().size() >= 2; }, 5s));
  const auto published = events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["phase"], "checking");
  EXPECT_LT(published[0]["revision"].get<std::uint64_t>(), published[1]["revision"].get<std::uint64_t>());
  // The second event is the final "failed" state, identical to what the command answered.
  EXPECT_EQ(published[1], state);

  const json with_null = ok_of(test::dispatch_call(app(), "update_check", json{{"userInitiated", nullptr}}));
  EXPECT_EQ(with_null["userInitiated"], false) << "null counts as false";
}

TEST_F(UpdateCommands, AnIllTypedUserInitiatedIsRefusedBeforeTheBody) {
  // The boolean check happens in argument decoding: the updater revision stays 0 and nothing is
  // published.
  const std::string answer = test::dispatch_call(app(), "update_check", json{{"userInitiated", "yes"}});
  EXPECT_EQ(answer, R"({"err":"invalid args `userInitiated` for command `update_check`: invalid type: a string, expected a boolean"})")
      << answer;
  EXPECT_EQ(updates::snapshot_update_state(updater()).revision, 0u) << "the body never ran";
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdateCommands, TheMenuItemAsksForAUserInitiatedCheck) {
  // The menu path returns no answer, so its result is read from the published events and the
  // updater snapshot.
  handle_menu_event(app(), shell::MenuEvent{"app.checkUpdates"});
  ASSERT_TRUE(test::iterate_until([&] { return events().size() >= 2; }, 5s));
  const auto state = updates::snapshot_update_state(updater());
  EXPECT_TRUE(state.user_initiated);
  EXPECT_EQ(state.phase, updates::UpdatePhase::failed);
  EXPECT_EQ(events().back()["userInitiated"], true);
}

TEST_F(UpdateCommands, CancelByOfferAndPhase) {
  // An unknown offer id is refused with the offer-changed sentence; a missing offerId fails in
  // argument decoding.
  EXPECT_EQ(test::dispatch_call(app(), "update_cancel", json{{"offerId", "00"}}), R"({"err":"This update offer changed."})");
  EXPECT_NE(test::dispatch_call(app(), "update_cancel", json::object()).find("missing required argument"),
            std::string::npos);
  updates::publish_update_offer(updater(), updates::PendingOffer{}, "0.3.0", 21, "");
  const std::string id = *updates::snapshot_update_state(updater()).offer_id;
  // Just after an offer is published the phase is not a download phase, so a matching id is still
  // refused, and neither refusal publishes anything.
  EXPECT_EQ(test::dispatch_call(app(), "update_cancel", json{{"offerId", id}}),
            R"({"err":"The update is no longer in a cancellable download phase."})");
  EXPECT_TRUE(events().empty());

  // A cancel flag must exist and the phase must be stopping before cancel succeeds; the command
  // then sets the flag to true.
  updater().lock()->download_cancel.emplace(false);
  updates::set_update_phase(updater(), updates::UpdatePhase::stopping);
  const json state = ok_of(test::dispatch_call(app(), "update_cancel", json{{"offerId", id}}));
  EXPECT_EQ(state["phase"], "cancelled");
  EXPECT_EQ(state["retiring"], true) << "retiring stays for the installation to clear";
  EXPECT_TRUE(updater().lock()->download_cancel->current().value);
  // Exactly one event, equal to the answered state, follows a successful cancel.
  ASSERT_TRUE(test::iterate_until([&] { return !events().empty(); }, 5s));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], state);
}

}  // namespace
}  // namespace tarn::app
