// Installing a new session: the connected-since rule, what a stored session
// opens, and the two failure paths (revoked, or kept and locked) with a vault
// that fails only the four-entry transaction.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "auth/new_session.hpp"
#include "auth/session_record.hpp"
#include "util/time.hpp"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AccountAnswer;

// Fixture that runs store_new_session on the shell with the fixture's session and data folder, and
// can make the vault fail at the session token write.
class NewSession : public AccountFixture {
 protected:
  // Returns std::nullopt when the session was stored, otherwise the sentence shown to the user;
  // the three arguments are moved into the call.
  std::optional<std::string> store(std::string token, std::optional<std::string> email, std::string provider) {
    return test::on_shell(store_new_session(session(), data_, std::move(token), std::move(email), std::move(provider)));
  }
  // The four-entry transaction fails at its first token write; everything
  // else (its rollback included) goes through.
  void fail_the_session_transaction() {
    backend_->inject({secrets::Op::set, app("AUTH_SESSION_TOKEN"), 1, kLocked});
  }
};

// AUTH_SINCE is kept only when the stored provider and e-mail both match the new ones and the
// stored value is not empty; in every other row it is rewritten with the current Unix time. A
// missing new e-mail matches a stored empty one.
TEST_F(NewSession, TheConnectedSinceTable) {
  struct Stored {
    std::string provider;
    std::string email;
    std::string since;
  };
  struct Row {
    std::string name;
    std::optional<Stored> before;
    std::string provider;
    std::optional<std::string> email;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"nothing stored", std::nullopt, "email", "a@b.c", false},
      {"same provider and e-mail", Stored{"google", "a@b.c", "1600000000"}, "google", "a@b.c", true},
      {"same e-mail through another provider", Stored{"google", "a@b.c", "1600000000"}, "apple", "a@b.c", false},
      {"another e-mail, same provider", Stored{"google", "a@b.c", "1600000000"}, "google", "x@b.c", false},
      {"no e-mail twice with one provider", Stored{"apple", "", "1600000000"}, "apple", std::nullopt, true},
      {"a stored but empty since", Stored{"google", "a@b.c", ""}, "google", "a@b.c", false},
  };
  // Each row gets a fresh in-memory backend as the default, so entries stored by one row cannot
  // stand in for the next row's starting state.
  for (const Row& row : rows) {
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    if (row.before) {
      put(app("AUTH_PROVIDER"), row.before->provider);
      put(app("AUTH_EMAIL"), row.before->email);
      put(app("AUTH_SINCE"), row.before->since);
    }
    // from and to bracket the call, so a rewritten since is checked without fixing a clock: with
    // from 1700000000 and to 1700000001, either second passes.
    const std::time_t from = unix_now();
    ASSERT_EQ(store("tok", row.email, row.provider), std::nullopt) << row.name;
    const std::time_t to = unix_now();
    const std::string since = vault().at(app("AUTH_SINCE"));
    if (row.kept) {
      EXPECT_EQ(since, "1600000000") << row.name;
    } else {
      // std::stol throws on text that is not a number, which fails the test instead of passing
      // quietly.
      const long written = std::stol(since);
      EXPECT_TRUE(written >= from && written <= to) << row.name << ": " << since;
    }
    // A missing e-mail is written as the empty string, not left absent.
    EXPECT_EQ(vault().at(app("AUTH_EMAIL")), row.email.value_or("")) << row.name;
    EXPECT_EQ(vault().at(app("AUTH_PROVIDER")), row.provider) << row.name;
  }
}

// Starts signed out with an expired notice and a refusing gate; one stored session must open the
// gate, reset the notice to verified with no text, clear signed_out, and write a single "signin
// <provider>" audit line.
TEST_F(NewSession, AStoredSessionOpensTheGateAndIsAudited) {
  session().signed_out.store(true);
  set_session_notice(session(), NoticeCheck::expired, "old text");
  EXPECT_EQ(require_core_access(scope()), "Sign in before using the research core.");
  ASSERT_EQ(store("new-token", "a@b.c", "apple"), std::nullopt);
  EXPECT_EQ(require_core_access(scope()), std::nullopt);
  EXPECT_EQ(session_notice_snapshot(session()), (SessionNotice{NoticeCheck::verified, std::nullopt}));
  EXPECT_FALSE(session().signed_out.load());
  EXPECT_EQ(audit_->lines(), std::vector<std::string>{"signin apple"});
  // The logout endpoint is only reached when the save fails.
  EXPECT_TRUE(server_.requests().empty()) << "a stored session is not revoked";
}

// Runs once per vault word. An old session is seeded, the transaction is failed, and the rollback
// must leave the vault exactly as before, the gate open on the old session, no marker files, and a
// logout request carrying the new token.
TEST_F(NewSession, ASaveThatFailsIsRevokedAndNothingElseChanges) {
  for (const Word word : {Word::secret_service, Word::credentials_file}) {
    const std::string name(word_text(word));
    use_word(word);
    // Faults left from the previous word are cleared first, or the seeding write below would fail
    // too.
    backend_->clear_faults();
    ASSERT_TRUE(store_session_entries("old-token", "old@b.c", "google", "1500000000").ok()) << name;
    // A full copy of the vault, compared whole after the failed store.
    const auto before = vault();
    fail_the_session_transaction();
    EXPECT_EQ(store("new-token", "a@b.c", "email"),
              "Couldn't save the account session to the " + name + ". The new server session was revoked.")
        << name;
    EXPECT_EQ(vault(), before) << name << ": the previous session stays saved";
    EXPECT_EQ(require_core_access(scope()), std::nullopt) << name << ": the gate is not locked";
    EXPECT_FALSE(std::filesystem::exists(pending_marker())) << name;
    EXPECT_FALSE(std::filesystem::exists(token_marker())) << name;
    const auto logouts = server_.requests_to("/v1/auth/logout");
    ASSERT_FALSE(logouts.empty()) << name;
    EXPECT_EQ(logouts.back().body, json({{"token", "new-token"}})) << name;
  }
  // Two lines in all, one per word: neither failure writes a signin line, and each line ends in a
  // space with nothing after it.
  EXPECT_EQ(audit_->lines(), (std::vector<std::string>{"session_store_failed ", "session_store_failed "}));
}

// When the save and the revocation both fail, the new token is kept for a later revoke in memory
// and in the vault, both markers are written, and the gate locks with the sign-out sentence.
TEST_F(NewSession, ASaveAndARevocationThatBothFailLockAccessAcrossARelaunch) {
  ASSERT_TRUE(store_session_entries("old-token", "old@b.c", "google", "1500000000").ok());
  fail_the_session_transaction();
  // A 500 with an empty body makes the revocation fail.
  server_.script("/v1/auth/logout", AccountAnswer::text(500, ""));
  EXPECT_EQ(store("new-token", "a@b.c", "email"),
            "Couldn't save or revoke the new account session. Account access is locked. Retry sign out before "
            "quitting.");
  EXPECT_EQ(session().pending_revoke_token.snapshot(), "new-token");
  EXPECT_TRUE(session().signout_pending.load());
  EXPECT_TRUE(std::filesystem::exists(pending_marker()));
  EXPECT_TRUE(std::filesystem::exists(token_marker()));
  EXPECT_EQ(vault().at(app("AUTH_SIGNOUT_PENDING")), "1");
  EXPECT_EQ(vault().at(app("AUTH_REVOKE_TOKEN")), "new-token");
  // The old token is still stored because the transaction rolled back; the lock comes from the
  // pending sign-out, not from a missing token.
  EXPECT_EQ(vault().at(app("AUTH_SESSION_TOKEN")), "old-token");
  EXPECT_EQ(require_core_access(scope()), signout_sentence());

  // After the session state is rebuilt, the lock still holds because it is kept on disk and in the
  // vault.
  relaunch();
  EXPECT_EQ(require_core_access(scope()), signout_sentence()) << "the next launch is still locked";
  // A new sign-in is refused with the same sentence as core access.
  EXPECT_EQ(ensure_sign_in_allowed(session(), data_), signout_sentence());
}

// A pending marker on disk is enough for the store to refuse before any vault write; reads may
// still happen, only set and remove calls are checked.
TEST_F(NewSession, APendingSignOutRefusesBeforeAnyVaultWrite) {
  tarn::testing::write_text(pending_marker(), std::string(kCleanupMarkerContent));
  // Drops the calls recorded while the fixture was set up, so only the store's own calls are
  // checked.
  backend_->clear_calls();
  EXPECT_EQ(store("new-token", "a@b.c", "email"), signout_sentence());
  for (const auto& call : backend_->calls()) {
    EXPECT_NE(call.op, secrets::Op::set) << "wrote " << call.user;
    EXPECT_NE(call.op, secrets::Op::remove) << "removed " << call.user;
  }
  EXPECT_TRUE(server_.requests().empty());
  // A refused store writes no audit line.
  EXPECT_TRUE(audit_->lines().empty());
}

}  // namespace
}  // namespace tarn::auth
