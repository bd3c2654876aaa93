// The command gate, the sign-out state it rests on and the cleanup markers:
// the order of refusals, what is read from disk and when it is no longer
// read, and how a sign-out is recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "auth/session_record.hpp"
#include "logs/process_log.hpp"
#include "secrets/transaction.hpp"
#include "session_fixture.hpp"

namespace tarn::auth {
namespace {

namespace fs = std::filesystem;
using tarn::testing::mode_of;
using tarn::testing::read_text;
using tarn::testing::write_text;

// The marker's content as a string, used both to plant marker files and to compare what was
// written.
const std::string kMarkerBytes(kCleanupMarkerContent);

// ---- markers ---------------------------------------------------------------

class Markers : public SessionFixture {};

// The look-up answers present for any regular file, whatever its bytes, and absent when nothing is
// there. A folder, a symbolic link (even one to a regular file, or a dangling one) and a fifo all
// answer kMarkerNotRegular.
TEST_F(Markers, WhatALookAtTheNameFinds) {
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> make;
    Result<MarkerPresence> expected;
  };
  const fs::path target = dir_ / "elsewhere";
  write_text(target, "x");
  const std::vector<Row> rows = {
      {"nothing", [](const fs::path&) {}, MarkerPresence::absent},
      {"the marker's own bytes", [](const fs::path& p) { write_text(p, kMarkerBytes); }, MarkerPresence::present},
      {"an empty regular file", [](const fs::path& p) { write_text(p, ""); }, MarkerPresence::present},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, fail(std::string(kMarkerNotRegular))},
      {"a link to a regular file", [&](const fs::path& p) { fs::create_symlink(target, p); },
       fail(std::string(kMarkerNotRegular))},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); },
       fail(std::string(kMarkerNotRegular))},
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fail(std::string(kMarkerNotRegular))},
  };
  for (const Row& row : rows) {
    // Each row gets its own folder, named by its index in rows, so what one row made cannot meet
    // the next.
    const fs::path folder = dir_ / ("case-" + std::to_string(&row - rows.data()));
    fs::create_directories(folder);
    const fs::path marker = folder / kCleanupPendingMarker;
    row.make(marker);
    const auto found = check_cleanup_marker(marker);
    ASSERT_EQ(found.ok(), row.expected.ok()) << row.label;
    if (found) {
      EXPECT_EQ(*found, *row.expected) << row.label;
    } else {
      EXPECT_EQ(found.error(), row.expected.error()) << row.label;
    }
  }
  // A look-up that fails for another reason: a file where a folder should be.
  EXPECT_EQ(check_cleanup_marker(target / kCleanupPendingMarker).error(), kMarkerUnreadable);
}

TEST_F(Markers, WritingMakesTheFoldersAndExactlyTheMarkerAndLeavesAnExistingOneAlone) {
  // The marker sits below a folder that does not exist yet. The write must make that folder on its
  // way.
  const fs::path marker = data_ / "deeper" / kCleanupPendingMarker;
  ASSERT_TRUE(write_cleanup_marker(marker).ok());
  EXPECT_EQ(read_text(marker), "account-cleanup-pending-v1\n");
  // The write leaves exactly these 27 bytes, with mode 0600.
  EXPECT_EQ(read_text(marker).size(), 27u);
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(check_cleanup_marker(marker).value(), MarkerPresence::present);

  // A umask that takes the owner's write bit away does not change the mode.
  const fs::path other = data_ / kTokenRequiredMarker;
  // Mask 0277 would take away the owner's write bit. The marker still ends up 0600. The old mask
  // is restored before asserting, so a failure cannot leave the process's mask changed.
  const mode_t old_mask = ::umask(0277);
  const Status written = write_cleanup_marker(other);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(mode_of(other), 0600u);

  // Under the usual mask 002 the folders made on the way are this user's alone.
  const fs::path deep = data_ / "made" / "here" / kCleanupPendingMarker;
  // Under mask 002 a plain folder would keep its group and other bits. The folders made on the way
  // still end up 0700.
  const mode_t usual_mask = ::umask(002);
  const Status made = write_cleanup_marker(deep);
  ::umask(usual_mask);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(mode_of(data_ / "made"), 0700u);
  EXPECT_EQ(mode_of(data_ / "made" / "here"), 0700u);

  // A file already at the name is not rewritten. Its content and its 0644 mode are kept, and the
  // write still reports success.
  const fs::path existing = data_ / "existing";
  write_text(existing, "someone else's content");
  ::chmod(existing.c_str(), 0644);
  ASSERT_TRUE(write_cleanup_marker(existing).ok());
  EXPECT_EQ(read_text(existing), "someone else's content");
  EXPECT_EQ(mode_of(existing), 0644u);
}

// A link at the marker's name is refused, whether its target exists or not. The link stays in
// place, an absent target is not created, and a present one keeps its content.
TEST_F(Markers, APlantedLinkIsRefusedAndNothingIsWrittenThroughIt) {
  fs::create_directories(data_);
  const fs::path absent_target = dir_ / "absent-target";
  const fs::path present_target = dir_ / "present-target";
  write_text(present_target, "precious");
  for (const fs::path& target : {absent_target, present_target}) {
    const fs::path marker = data_ / kCleanupPendingMarker;
    fs::remove(marker);
    fs::create_symlink(target, marker);
    EXPECT_EQ(write_cleanup_marker(marker).error(), kMarkerNotRegular) << target;
    EXPECT_TRUE(fs::is_symlink(marker)) << target;
  }
  EXPECT_FALSE(fs::exists(absent_target));
  EXPECT_EQ(read_text(present_target), "precious");
}

TEST_F(Markers, AParentThatCannotBeMadeAnswersTheSaveSentence) {
  // A dangling link in place of a folder: the look-up finds nothing, but the
  // folder cannot be made where the link is.
  fs::create_symlink(dir_ / "nowhere" / "deeper", dir_ / "gone");
  // The look-up through the dangling link finds nothing, but making the folders fails, so the
  // answer is the save sentence.
  EXPECT_EQ(write_cleanup_marker(dir_ / "gone" / "data" / kCleanupPendingMarker).error(), kMarkerSaveFailed);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "nothing is made through the link";

  // A regular file in place of a folder already fails the look-up.
  const fs::path file = dir_ / "a-file";
  write_text(file, "x");
  // A file standing where a folder should be fails the look-up itself, so the answer is
  // kMarkerUnreadable. The file is left unchanged.
  EXPECT_EQ(write_cleanup_marker(file / "data" / kCleanupPendingMarker).error(), kMarkerUnreadable);
  EXPECT_EQ(read_text(file), "x");
}

// Removal succeeds when the marker is already gone or its folder does not exist. A folder at the
// name answers kMarkerRemoveFailed and is left where it is.
TEST_F(Markers, RemovingIsDoneOnceAndAMissingMarkerIsNoFailure) {
  const fs::path marker = data_ / kCleanupPendingMarker;
  ASSERT_TRUE(write_cleanup_marker(marker).ok());
  EXPECT_TRUE(remove_cleanup_marker(marker).ok());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(remove_cleanup_marker(marker).ok()) << "already gone";
  EXPECT_TRUE(remove_cleanup_marker(dir_ / "no-folder" / kCleanupPendingMarker).ok());
  fs::create_directories(marker);
  EXPECT_EQ(remove_cleanup_marker(marker).error(), kMarkerRemoveFailed);
  EXPECT_TRUE(fs::is_directory(marker));
}

// ---- the gate --------------------------------------------------------------

enum class Source { nothing, pending_marker, vault_flag, token_marker, unreadable_marker, unreadable_flag, unreadable_marker_beside_flag };
// How the session token is arranged. failing stores a token and then makes its reads fail.
enum class Token { absent, empty, present, failing };
// The sentence require_core_access is expected to return; passes stands for no sentence at all.
enum class Refusal { passes, update, sign_in, signout, token_read, unverified };
// What the session notice must hold after the gate: unchanged, expired with the sign-out sentence,
// or retry with the unverified notice.
enum class NoticeAfter { unchanged, expired_signout, retry_unverified };

struct GateRow {
  std::string label;
  bool retiring;
  bool signed_out;
  Source source;
  Token token;
  NoticeCheck notice;
  Refusal refusal;
  NoticeAfter after;
};

class Gate : public SessionFixture {
 protected:
  // Each source plants one sign-out sign. The vault flag counts even holding the empty text, and
  // the token marker counts even as an empty file. A folder at the pending marker's name makes
  // that marker unreadable, and the last case pairs such a folder with a flag of "1".
  void arrange(Source source, Token token) {
    switch (source) {
      case Source::nothing: break;
      case Source::pending_marker: write_text(pending_marker(), kMarkerBytes); break;
      case Source::vault_flag: put(app(kAuthSignoutPending), ""); break;  // even the empty text
      case Source::token_marker: write_text(token_marker(), ""); break;   // even an empty file
      case Source::unreadable_marker: fs::create_directories(pending_marker()); break;
      case Source::unreadable_flag: fail_reads_of(kAuthSignoutPending); break;
      case Source::unreadable_marker_beside_flag:
        fs::create_directories(pending_marker());
        put(app(kAuthSignoutPending), "1");
        break;
    }
    switch (token) {
      case Token::absent: break;
      case Token::empty: put(app(kAuthSessionToken), ""); break;
      case Token::present: put(app(kAuthSessionToken), "tok"); break;
      case Token::failing:
        put(app(kAuthSessionToken), "tok");
        fail_reads_of(kAuthSessionToken);
        break;
    }
  }

  // The expected sentence for each refusal; signout and unverified are read from their own
  // functions rather than fixed here.
  std::optional<std::string> sentence(Refusal refusal) {
    switch (refusal) {
      case Refusal::passes: return std::nullopt;
      case Refusal::update: return "The app is preparing an update. Try again after it restarts.";
      case Refusal::sign_in: return "Sign in before using the research core.";
      case Refusal::signout: return signout_sentence();
      case Refusal::token_read: return kLockedRead;
      case Refusal::unverified: return session_unverified_notice();
    }
    return std::nullopt;
  }

  // Each row starts from a relaunch with no data folder, a fresh default backend and an updater
  // that is not retiring. No row's settled state or planted source can then reach the next.
  void fresh() {
    relaunch();
    fs::remove_all(data_);
    backend_ = std::make_shared<secrets::MemoryBackend>();
    secrets::set_default_backend(backend_);
    updater_.lock()->retiring = false;
  }
};

TEST_F(Gate, RefusalsComeInTheirOrderWithTheBackendWord) {
  using enum Source;
  using enum Token;
  using enum Refusal;
  using enum NoticeAfter;
  using N = NoticeCheck;
  // The expected order of refusals: retiring first, then signed out, then any sign-out source,
  // then a failing token read, then an absent or empty token, then a retry notice. An unreadable
  // source alone still refuses with the sign-out sentence but leaves a retry notice, while a
  // present source beside it sets the expired notice.
  const std::vector<GateRow> rows = {
      {"retiring beats everything, even signed out", true, true, pending_marker, failing, N::retry, update, unchanged},
      {"retiring with a good session", true, false, nothing, present, N::verified, update, unchanged},
      {"signed out beats a pending marker", false, true, pending_marker, present, N::retry, sign_in, unchanged},
      {"signed out with a good token", false, true, nothing, present, N::verified, sign_in, unchanged},
      {"pending marker", false, false, pending_marker, present, N::verified, signout, expired_signout},
      {"vault flag holding the empty text", false, false, vault_flag, present, N::verified, signout, expired_signout},
      {"empty token-required marker", false, false, token_marker, present, N::verified, signout, expired_signout},
      {"unreadable marker: unknown", false, false, unreadable_marker, present, N::verified, signout, retry_unverified},
      {"unreadable vault flag: unknown", false, false, unreadable_flag, present, N::verified, signout, retry_unverified},
      {"a present source behind an unreadable one locks", false, false, unreadable_marker_beside_flag, present,
       N::verified, signout, expired_signout},
      {"pending marker beats a failing token", false, false, pending_marker, failing, N::retry, signout, expired_signout},
      {"a token read that fails", false, false, nothing, failing, N::verified, token_read, unchanged},
      {"a failing read beats a retry notice", false, false, nothing, failing, N::retry, token_read, unchanged},
      {"absent token", false, false, nothing, absent, N::verified, sign_in, unchanged},
      {"empty token beats a retry notice", false, false, nothing, empty, N::retry, sign_in, unchanged},
      {"retry notice", false, false, nothing, present, N::retry, unverified, unchanged},
      {"unchecked passes", false, false, nothing, present, N::unchecked, passes, unchanged},
      {"verified passes", false, false, nothing, present, N::verified, passes, unchanged},
      {"expired passes", false, false, nothing, present, N::expired, passes, unchanged},
  };
  // Both vault words run the whole table, and the word is prefixed to each label so a failure
  // names its backend.
  for (const Word word : {Word::secret_service, Word::credentials_file}) {
    use_word(word);
    for (const GateRow& row : rows) {
      const std::string label = std::string(word_text(word)) + ": " + row.label;
      fresh();
      arrange(row.source, row.token);
      updater_.lock()->retiring = row.retiring;
      session().signed_out = row.signed_out;
      // The notice is set to "before" so that the unchanged rows can detect any rewrite the gate
      // makes.
      set_session_notice(session(), row.notice, "before");
      EXPECT_EQ(require_core_access(scope()), sentence(row.refusal)) << label;
      const SessionNotice after = session_notice_snapshot(session());
      switch (row.after) {
        case NoticeAfter::unchanged: EXPECT_EQ(after, (SessionNotice{row.notice, "before"})) << label; break;
        case NoticeAfter::expired_signout:
          EXPECT_EQ(after, (SessionNotice{NoticeCheck::expired, signout_sentence()})) << label;
          break;
        case NoticeAfter::retry_unverified:
          EXPECT_EQ(after, (SessionNotice{NoticeCheck::retry, session_unverified_notice()})) << label;
          break;
      }
    }
  }
}

// A folder at the marker's name gives unknown, and the gate refuses. Neither signout_pending nor
// signout_settled is set, so the next check reads the disk again.
TEST_F(Gate, AFolderAtTheMarkersNameKeepsTheStateUnknownAndReadsAgain) {
  put(app(kAuthSessionToken), "tok");
  set_session_notice(session(), NoticeCheck::verified, std::nullopt);
  fs::create_directories(pending_marker());
  EXPECT_EQ(check_signout_pending(session(), data_), SignoutState::unknown);
  EXPECT_EQ(require_core_access(scope()), signout_sentence());
  EXPECT_FALSE(session().signout_pending.load());
  EXPECT_FALSE(session().signout_settled.load());

  // Unknown is not remembered: once the folder is gone the next look settles.
  fs::remove(pending_marker());
  EXPECT_EQ(check_signout_pending(session(), data_), SignoutState::clear);
  EXPECT_TRUE(session().signout_settled.load());
}

// A data folder refused at start-up is why nothing can be read: the notice
// the page shows says so in the refusal's own words, not "retry".
TEST_F(Gate, AnUnreadableStateAfterARefusedDataFolderIsToldWithTheRefusal) {
  const std::string refusal =
      "/home/ada/.local/share/Tarnagent is not a folder of this user alone: ~/.local is writable by the group staff, "
      "which has other members";
  // A recorded folder refusal changes the notice for an unreadable state: it carries the refusal's
  // own text after a colon.
  logs::record_folder_refusal(refusal);
  put(app(kAuthSessionToken), "tok");
  fail_reads_of(kAuthSignoutPending);
  EXPECT_EQ(check_signout_pending(session(), data_), SignoutState::unknown);
  const std::string notice = "The saved account session could not be verified: " + refusal + ".";
  EXPECT_EQ(session_notice_snapshot(session()), (SessionNotice{NoticeCheck::retry, notice}));
  // The refusal is forgotten so later tests do not see it. Without it, the notice starts with the
  // retry wording.
  logs::testing::forget_logs_dirs();
  // Without a refusal the notice is the one that asks for a retry.
  EXPECT_EQ(session_unverified_notice().rfind("The saved account session could not be verified. Retry when ", 0), 0u);
}

TEST_F(Gate, OnceKnownTheStateIsNotReadAgainUntilTheNextLaunch) {
  put(app(kAuthSessionToken), "tok");

  // Settled clear: markers and a vault flag made by hand change nothing.
  EXPECT_EQ(require_core_access(scope()), std::nullopt);
  write_text(pending_marker(), kMarkerBytes);
  write_text(token_marker(), "");
  put(app(kAuthSignoutPending), "1");
  backend_->clear_calls();
  EXPECT_EQ(check_signout_pending(session(), data_), SignoutState::clear);
  EXPECT_EQ(backend_->calls(), std::vector<secrets::Call>{}) << "nothing read once settled";
  EXPECT_EQ(require_core_access(scope()), std::nullopt);

  // The next launch reads the disk again and locks.
  relaunch();
  EXPECT_EQ(require_core_access(scope()), signout_sentence());

  // Locked: removing every source changes nothing in this run.
  fs::remove(pending_marker());
  fs::remove(token_marker());
  ASSERT_TRUE(vault_clear_app(kAuthSignoutPending).ok());
  set_session_notice(session(), NoticeCheck::verified, std::nullopt);
  backend_->clear_calls();
  // A locked state is answered from memory. With every source removed, nothing is read and the
  // notice keeps its verified value.
  EXPECT_EQ(check_signout_pending(session(), data_), SignoutState::locked);
  EXPECT_EQ(backend_->calls(), std::vector<secrets::Call>{}) << "nothing read once locked";
  EXPECT_EQ(session_notice_snapshot(session()), (SessionNotice{NoticeCheck::verified, std::nullopt}))
      << "a locked answer from memory leaves the notice alone";
  EXPECT_EQ(require_core_access(scope()), signout_sentence());

  // The next relaunch finds no source and passes again.
  relaunch();
  EXPECT_EQ(require_core_access(scope()), std::nullopt);
}

// ---- recording a sign-out --------------------------------------------------

TEST_F(Gate, MarkingASignOutAttemptsBothWritesAndAnswersTheMarkerFirst) {
  struct Row {
    std::string label;
    bool marker_fails;
    bool vault_fails;
    std::optional<std::string> answer;
  };
  // The sentence expected when only the vault write fails: the restored-save text behind the vault
  // prefix.
  const std::string vault_text = "vault operation failed: " + std::string(secrets::kSaveFailedRestored);
  const std::vector<Row> rows = {
      {"both written", false, false, std::nullopt},
      {"the marker fails", true, false, std::string(kMarkerSaveFailed)},
      {"the vault fails", false, true, vault_text},
      {"both fail: the marker's text", true, true, std::string(kMarkerSaveFailed)},
  };
  // Both writes are attempted whatever happens. When both fail, the marker's error is the answer.
  // The in-memory signout_pending is set in every row.
  for (const Row& row : rows) {
    fresh();
    // The blocking link from a previous row is removed, so only a row with marker_fails has it.
    fs::remove(dir_ / "blocked");
    fs::path marker = pending_marker();
    if (row.marker_fails) {
      fs::create_symlink(dir_ / "nowhere" / "deeper", dir_ / "blocked");  // no folder can be made there
      marker = dir_ / "blocked" / "data" / kCleanupPendingMarker;
    }
    if (row.vault_fails) fail_writes_of(kAuthSignoutPending);
    const Status marked = mark_signout_pending(marker, session());
    EXPECT_EQ(marked.ok() ? std::nullopt : std::optional(marked.error()), row.answer) << row.label;
    EXPECT_TRUE(session().signout_pending.load()) << row.label;
    EXPECT_EQ(fs::is_regular_file(marker), !row.marker_fails) << row.label;
    if (!row.marker_fails) {
      EXPECT_EQ(read_text(marker), kMarkerBytes) << row.label;
    }
    const auto calls = backend_->calls();
    // The set of the pending flag to "1" must appear among the recorded calls, its last field
    // equal to row.vault_fails, even when that write fails.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        secrets::Call{secrets::Op::set, secrets::kService, app(kAuthSignoutPending), "1", row.vault_fails}),
              calls.end())
        << row.label << ": the vault write is attempted";
    EXPECT_EQ(vault().contains(app(kAuthSignoutPending)), !row.vault_fails) << row.label;
  }
}

TEST_F(Gate, AGateRunningDuringTheWritesAlreadyRefuses) {
  put(app(kAuthSessionToken), "tok");
  set_session_notice(session(), NoticeCheck::verified, std::nullopt);
  // The state is now settled clear, so a later gate cannot learn of the sign-out by reading the
  // disk.
  ASSERT_EQ(require_core_access(scope()), std::nullopt);  // settled clear: the disk is no longer read

  std::vector<std::optional<std::string>> seen;
  // The seam runs before the marker is written. A gate run at that moment already refuses with the
  // sign-out sentence, although the state was settled clear.
  auth::testing::set_marker_write_seam([&](const fs::path& path) {
    EXPECT_FALSE(fs::exists(path)) << "the seam runs before the first write";
    seen.push_back(require_core_access(scope()));
  });
  ASSERT_TRUE(mark_signout_pending(pending_marker(), session()).ok());
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{signout_sentence()}));
}

}  // namespace
}  // namespace tarn::auth
