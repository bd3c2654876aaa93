// Where the session stands as the interface reads it, and the stored account
// as the bootstrap answer reads it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "auth/session_answers.hpp"
#include "auth/session_record.hpp"
#include "logs/process_log.hpp"
#include "logs/setup.hpp"
#include "session_fixture.hpp"

namespace tarn::auth {
namespace {

namespace fs = std::filesystem;
using tarn::testing::write_text;

// How the session token is arranged in the vault: absent, stored as "", stored as "tok", or stored
// as "tok" with every read of it failing.
enum class Token { absent, empty, present, failing };

// Disk state: no marker, a pending marker file with kCleanupMarkerContent, or a folder where the
// marker file is expected, so the marker cannot be read as a file.
enum class Disk { nothing, pending_marker, folder_at_marker };

class Answers : public SessionFixture {
 protected:
  // Relaunches, then empties the data folder and installs a fresh backend, so each row starts with
  // no markers and an empty vault.
  void arrange(Token token, Disk disk) {
    relaunch();
    fs::remove_all(data_);
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    if (token == Token::empty) put(app(kAuthSessionToken), "");
    if (token == Token::present || token == Token::failing) put(app(kAuthSessionToken), "tok");
    // The value is stored first and its reads fail after that, so the entry exists but cannot be
    // read.
    if (token == Token::failing) fail_reads_of(kAuthSessionToken);
    if (disk == Disk::pending_marker) write_text(pending_marker(), std::string(kCleanupMarkerContent));
    if (disk == Disk::folder_at_marker) fs::create_directories(pending_marker());
  }
};

// read_auth_state for each mix of token, notice and disk, under both vault words. A missing or
// empty token gives none. A failing read follows the notice, or gives retry with kLockedRead if
// nothing was checked. A pending marker sets signout_pending, and gives expired with a token or
// none without one. An unreadable marker gives retry with the unverified notice.
TEST_F(Answers, TheSessionStateOfEachSituation) {
  struct Row {
    std::string label;
    Token token;
    SessionNotice notice;
    Disk disk;
    std::function<AuthState()> expected;  // built after the backend word is chosen
  };
  using S = SessionCheck;
  using N = NoticeCheck;
  const std::vector<Row> rows = {
      {"no token", Token::absent, {N::verified, std::nullopt}, Disk::nothing, [] { return AuthState{S::none, false, {}}; }},
      {"the empty token is none", Token::empty, {N::verified, std::nullopt}, Disk::nothing,
       [] { return AuthState{S::none, false, {}}; }},
      {"a failing token read follows a verified notice", Token::failing, {N::verified, std::nullopt}, Disk::nothing,
       [] { return AuthState{S::verified, false, {}}; }},
      {"a failing token read follows an expired notice", Token::failing, {N::expired, "gone"}, Disk::nothing,
       [] { return AuthState{S::expired, false, "gone"}; }},
      // A keyring prompt cancelled at launch: nothing was checked and the token cannot be read.
      {"a failing token read before any check says the vault's refusal", Token::failing, {N::unchecked, std::nullopt},
       Disk::nothing, [] { return AuthState{S::retry, false, kLockedRead}; }},
      {"an unchecked session is retry", Token::present, {N::unchecked, std::nullopt}, Disk::nothing,
       [] { return AuthState{S::retry, false, {}}; }},
      {"verified", Token::present, {N::verified, std::nullopt}, Disk::nothing,
       [] { return AuthState{S::verified, false, {}}; }},
      // The unverified notice is told as things stand at the read, not as set.
      {"retry is told as it stands now", Token::present, {N::retry, "stale text"}, Disk::nothing,
       [] { return AuthState{S::retry, false, session_unverified_notice()}; }},
      {"expired keeps its text", Token::present, {N::expired, std::string(kSessionExpiredNotice)}, Disk::nothing,
       [] { return AuthState{S::expired, false, std::string(kSessionExpiredNotice)}; }},
      {"a pending marker at launch with a token", Token::present, {}, Disk::pending_marker,
       [] { return AuthState{S::expired, true, signout_sentence()}; }},
      {"a pending marker at launch without a token", Token::absent, {}, Disk::pending_marker,
       [] { return AuthState{S::none, true, signout_sentence()}; }},
      {"an unreadable marker, whatever the notice held", Token::present, {N::expired, "old"}, Disk::folder_at_marker,
       [] { return AuthState{S::retry, false, session_unverified_notice()}; }},
      {"an unreadable marker without a token", Token::absent, {N::verified, std::nullopt}, Disk::folder_at_marker,
       [] { return AuthState{S::retry, false, session_unverified_notice()}; }},
  };
  // arrange runs for every row inside each word, so no row sees the vault or disk left by another.
  for (const Word word : {Word::secret_service, Word::credentials_file}) {
    use_word(word);
    for (const Row& row : rows) {
      const std::string label = std::string(word_text(word)) + ": " + row.label;
      arrange(row.token, row.disk);
      // The notice is set after arrange, so the relaunch inside arrange comes before it.
      set_session_notice(session(), row.notice.check, row.notice.text);
      const AuthState got = read_auth_state(scope());
      // Prints the notice read, to show which text differed.
      EXPECT_EQ(got, row.expected()) << label << "\n  notice: " << got.notice.value_or("(none)");
    }
  }
}

// The JSON keys come in the order session, signout_pending, notice, and refusal appears only when
// there is one. A missing notice and an empty guidance are both written as null. A byte that is
// not valid UTF-8, like 0xF6 here, becomes the replacement character EF BF BD.
TEST_F(Answers, TheStateIsWrittenInItsDeclaredOrder) {
  struct Row {
    std::string label;
    AuthState state;
    std::string json;
  };
  const std::vector<Row> rows = {
      {"no notice is null", {SessionCheck::none, false, std::nullopt},
       R"({"session":"none","signout_pending":false,"notice":null})"},
      {"pending with its sentence", {SessionCheck::expired, true, "Sign out is incomplete."},
       R"({"session":"expired","signout_pending":true,"notice":"Sign out is incomplete."})"},
      {"verified", {SessionCheck::verified, false, std::nullopt},
       R"({"session":"verified","signout_pending":false,"notice":null})"},
      {"retry with a quote in the text", {SessionCheck::retry, false, "say \"again\""},
       R"({"session":"retry","signout_pending":false,"notice":"say \"again\""})"},
      {"a refused data folder with what mends it",
       {SessionCheck::retry, false, "n", logs::FolderRefusal{"/d is not a folder of this user alone: ~/x is writable by others",
                                                             "Make ~/x writable by you alone (for example chmod go-w ~/x), then choose Retry."}},
       R"({"session":"retry","signout_pending":false,"notice":"n","refusal":{"sentence":"/d is not a folder of this user )"
       R"(alone: ~/x is writable by others","guidance":"Make ~/x writable by you alone (for example chmod go-w ~/x), )"
       R"(then choose Retry."}})"},
      {"a refused data folder nothing this user does mends",
       {SessionCheck::none, false, std::nullopt, logs::FolderRefusal{"/d is not a folder of this user alone: it is a link", ""}},
       R"({"session":"none","signout_pending":false,"notice":null,"refusal":{"sentence":"/d is not a folder of this user )"
       R"(alone: it is a link","guidance":null}})"},
      // A home folder's name in Latin-1: the byte no UTF-8 text holds is replaced.
      {"a refused folder whose name is not UTF-8",
       {SessionCheck::retry, false, std::nullopt,
        logs::FolderRefusal{"/home/j\xF6rg/d is not a folder of this user alone: it is a link", ""}},
       R"({"session":"retry","signout_pending":false,"notice":null,"refusal":{"sentence":"/home/j)" "\xEF\xBF\xBD" R"(rg/d is not a )"
       R"(folder of this user alone: it is a link","guidance":null}})"},
  };
  for (const Row& row : rows) EXPECT_EQ(write_auth_state(row.state), row.json) << row.label;
}

// A refused data folder goes with the state while it stands, in the
// unverified notice start-up set as well, and is gone from the next read
// once it no longer does.
TEST_F(Answers, ARefusedDataFolderGoesWithTheStateOnlyWhileItStands) {
  // A refusal with both a sentence and a guidance.
  const logs::FolderRefusal refusal{"/d is not a folder of this user alone: ~/x is writable by others",
                                    "Make ~/x writable by you alone (for example chmod go-w ~/x), then choose Retry."};
  // The refusal is recorded before the retry notice is set, so the unverified notice is set while
  // the refusal stands.
  logs::record_folder_refusal(refusal);
  put(app(kAuthSessionToken), "tok");
  set_session_notice(session(), NoticeCheck::retry, session_unverified_notice());
  const AuthState refused = read_auth_state(scope());
  EXPECT_EQ(refused.refusal, refusal);
  // While it stands, the notice reads "The saved account session could not be verified: " followed
  // by the refusal sentence and a full stop.
  EXPECT_EQ(refused.notice, "The saved account session could not be verified: " + refusal.sentence + ".");
  // Once the refusal is cleared, the next read has no refusal and the plain unverified notice, so
  // the notice is built at read time, not fixed when it was set.
  logs::clear_folder_refusal();
  const AuthState mended = read_auth_state(scope());
  EXPECT_EQ(mended.refusal, std::nullopt);
  EXPECT_EQ(mended.session, SessionCheck::retry);
  EXPECT_EQ(mended.notice, session_unverified_notice());
  EXPECT_EQ(mended.notice.value_or("").find("writable by others"), std::string::npos)
      << "the mended refusal is still told: " << mended.notice.value_or("");
}

// The state's own vault reads judge a standing refusal again: when that
// takes the data folder the user has mended, the state read tells no
// refusal (not the one it found before its reads).
TEST_F(Answers, AStateReadThatTakesAMendedFolderTellsNoRefusal) {
  // Clears what the logs module remembers of folders, so open_logs judges the folder anew; it is
  // cleared again at the end so later tests start clean.
  logs::testing::forget_logs_dirs();
  const fs::path open_above = dir_ / "open";
  fs::create_directories(open_above);
  // A parent folder that others may write makes open_logs refuse the data folder beneath it.
  fs::permissions(open_above, fs::perms(0777));
  logs::open_logs(open_above / "data");
  ASSERT_TRUE(logs::folder_refused()) << "a folder others may write was taken";
  put(app(kAuthSessionToken), "tok");

  // The parent is made safe before the read. The state's own vault reads judge the refusal again
  // and find it mended, so no refusal is reported even though one stood before.
  fs::permissions(open_above, fs::perms(0755));
  const AuthState state = read_auth_state(scope());
  EXPECT_FALSE(logs::folder_refused()) << "the state's reads did not take the mended folder";
  EXPECT_EQ(state.refusal, std::nullopt) << state.refusal.value_or(logs::FolderRefusal{}).sentence;
  logs::testing::forget_logs_dirs();
}

// read_account_record returns a record only while the gate passes and the e-mail can be read. A
// missing or unreadable provider or since becomes "", and an empty e-mail still counts. A missing
// or unreadable e-mail, or an update being prepared, gives no record.
TEST_F(Answers, TheAccountRecordOnlyWhileTheGatePasses) {
  struct Row {
    std::string label;
    std::function<void()> arrange;
    std::optional<AccountRecord> expected;
  };
  // Stores the four entries of a signed-in account; each row starts from these and changes one
  // thing.
  const auto signed_in = [this] {
    put(app(kAuthSessionToken), "tok");
    put(app(kAuthEmail), "a@b.c");
    put(app(kAuthProvider), "google");
    put(app(kAuthSince), "1700000000");
  };
  const std::vector<Row> rows = {
      {"signed in", signed_in, AccountRecord{"a@b.c", "google", "1700000000"}},
      {"while an update is prepared",
       [&] {
         signed_in();
         // Marks the updater as retiring, as while an update is prepared.
         updater_.lock()->retiring = true;
       },
       std::nullopt},
      {"the gate refuses: no token",
       [&] {
         signed_in();
         // An empty token counts as no session, so the gate refuses.
         put(app(kAuthSessionToken), "");
       },
       std::nullopt},
      {"the gate refuses: a sign-out is pending",
       [&] {
         signed_in();
         // Even an empty marker file stands for a pending sign-out.
         write_text(pending_marker(), "");
       },
       std::nullopt},
      {"no provider stored",
       [&] {
         signed_in();
         (void)vault_clear_app(kAuthProvider);
       },
       AccountRecord{"a@b.c", "", "1700000000"}},
      {"provider and since unreadable",
       [&] {
         signed_in();
         fail_reads_of(kAuthProvider);
         fail_reads_of(kAuthSince);
       },
       AccountRecord{"a@b.c", "", ""}},
      {"an empty e-mail is still an account",
       [&] {
         signed_in();
         put(app(kAuthEmail), "");
       },
       AccountRecord{"", "google", "1700000000"}},
      {"no e-mail",
       [&] {
         signed_in();
         (void)vault_clear_app(kAuthEmail);
       },
       std::nullopt},
      {"the e-mail unreadable",
       [&] {
         signed_in();
         fail_reads_of(kAuthEmail);
       },
       std::nullopt},
  };
  // Each row relaunches, empties the data folder, sets retiring back to false and installs a fresh
  // backend, so one row's changes do not leak into the next.
  for (const Row& row : rows) {
    relaunch();
    fs::remove_all(data_);
    // Needed because the update row leaves retiring set to true.
    updater_.lock()->retiring = false;
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    row.arrange();
    EXPECT_EQ(read_account_record(scope()), row.expected) << row.label;
  }
}

}  // namespace
}  // namespace tarn::auth
