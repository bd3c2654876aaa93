// File helpers. Files that may hold secrets are written under a temporary
// name with mode 0600, synced, renamed into place in one step, and the
// folder synced, so that a write reported as done survives a power cut.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.hpp"

namespace tarn {

// Writes `data` to `path` atomically: a temporary file beside it (mode
// `mode`, default 0600), fsync, rename over the target, fsync of the folder.
// On any failure the target is unchanged and no temporary file remains; a
// failed folder sync puts the previous file (or its absence) back. (Only on
// a file system that cannot swap two names does a failed folder sync leave
// the new content in place; it is still reported as a failure.) The error
// text names the step and the system's reason, never the content.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Writes `data` to `path` through a temporary file beside it (mode `mode`)
// renamed over the target, without syncing either to disk: a reader sees the
// previous file or the whole new one, never a part, but a power cut may lose
// the write. Only for files the host makes again when they are missing or
// differ (a picture handed to another program), never for the user's data.
// On failure no temporary file remains; the error text names the step and
// the system's reason, never the content. The test hook of
// set_atomic_write_fault sees its steps (open, write, rename).
Status write_file_replace(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Removes what write_file_atomic(path) leaves beside `path` when the process
// dies in the middle of a write: entries of its folder whose names are
// exactly the temporary-name pattern of `path` ("." and the file name,
// ".tmp-", 12 lower-case hexadecimal digits) and that are files or links (a
// link is removed itself, never followed). Folders and every other name
// stay; failures are ignored. Only for a caller that alone writes `path`
// (it holds the file's lock): another writer's temporary file would be
// removed under it.
void remove_atomic_write_leftovers(const std::filesystem::path& path);

// Flushes a folder's entries to disk, so that a file created or renamed in it
// survives a power cut. A file system without folder sync counts as done.
Status sync_folder(const std::filesystem::path& dir);

// Reads a whole file, refusing files larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

// Why a folder is not this user's alone.
struct PrivateFolderError {
  enum class Kind {
    cannot_make,     // it (or a missing parent) could not be created or opened
    not_ours,        // a link that is not followed, not a folder, owned by another
                     // user, reached through a link and writable by others, or
                     // along a path others may change or through /proc
    open_to_others,  // group or other bits set, and they could not be taken away
  };
  Kind kind;
  int error = 0;  // errno of the failed step; 0 for not_ours
  // For not_ours: which folder (or link) failed and why, the home folder
  // written "~", as in "~/.local is writable by others"; "it ..." when the
  // folder itself is at fault ("it is a link").
  std::string reason;
  // For not_ours: the folder (or link) at fault as the reason shows it,
  // "~/.local" or the folder itself.
  std::string at;
  // For not_ours: what the user can do about it, then choose Retry.
  enum class Mend {
    none,            // nothing this user can do alone (another user's folder, /proc)
    narrow_writers,  // `at` may be written by others: taking their write away mends it
    move_aside,      // the folder itself is at fault (a file, a link, another user's),
                     // or `at` is root's and others may write to it: this user
                     // cannot narrow it, only move it aside
    retry,           // who may write to `at` could not be read in time: only Retry helps
  };
  Mend mend = Mend::none;
};

// The sentence a refusal of `folder` is told with: "<folder> is not a folder
// of this user alone: <reason>", followed by "; move it aside and try again"
// when the folder itself is at fault and that mends it; for a folder that could not be made or narrowed,
// "<folder> cannot be made a folder of this user alone: <system reason>".
std::string private_folder_sentence(const std::filesystem::path& folder, const PrivateFolderError& error);

// What every not_ours sentence holds, right after the folder's path.
inline constexpr std::string_view kNotPrivateFolder = " is not a folder of this user alone";

// What a link at the folder's own name counts as.
enum class FolderLink {
  refused,  // never followed: the folder must be there itself
  // Followed when it leads to a folder of the effective user that neither
  // group nor others may write to, along a path no other account can change
  // (see make_private_folder): users move a data folder to another disk this
  // way. Links below the folder are the callers' to refuse.
  followed_if_ours,
};

// Makes `folder` and every folder missing on the way to it with mode 0700,
// whatever the file-creation mask (what a program makes for its own data is
// its user's alone); folders that exist are left as they are. The error is
// the system's, of the first step that failed.
Result<void, std::error_code> make_own_folders(const std::filesystem::path& folder);

// Makes `folder` a folder of the effective user alone: missing parents are
// made as make_own_folders makes them, the folder itself with mode 0700;
// then it must be a folder owned by the effective user (a link at its name
// counts as `link` says), reached along a path no other account can change,
// and group and other permission bits of an existing folder are taken away,
// as is its default access list (what others' programs make in it would
// otherwise get the rights that list names).
// A path no other account can change: every folder a name of the path, or of
// a link on it, is looked up in is this user's or root's, and no one but
// its owner may write to it, unless it is sticky or the only group that may
// (by its mode, or its access list under the list's mask) is this user's
// private group (see GroupFacts), and its access list lets no other user
// write; no step goes through /proc. Every check is made on the opened
// folder, so a name swapped between two checks is not passed by; a group's
// answer is waited for at most kGroupLookupBound in all. Files the host keeps for this user go only into such a
// folder, where no other account can plant a link or swap a file.
Result<void, PrivateFolderError> make_private_folder(const std::filesystem::path& folder,
                                                     FolderLink link = FolderLink::refused);

// Why an account other than this user and root could change a folder or a
// file: the one at fault as shown (the home folder as "~"), the whole reason
// ("~/.local is writable by others") and what this user can do about it.
struct WriterRefusal {
  std::string at;
  std::string reason;
  PrivateFolderError::Mend mend = PrivateFolderError::Mend::none;
};

// The one rule for "who else may change this": the walk of
// make_private_folder asks it of every folder on the way, the research
// runtime's check of every folder above a runtime this user is trusted to
// own and of the runtime's own entries. It passes a folder or file owned by
// this user or root that no one else may write to: "others" may not write
// (a folder's sticky bit may let them add names, when the caller lets it
// count); its group, and the users and groups its access list names, only
// when the one that may write is this user's private group (see GroupFacts)
// and the list lets no other user write. One rule serves one walk: its wait
// for what the account databases say of groups is one bound, kGroupLookupBound
// from the rule's making, for every question the walk asks.
class WriterRule {
 public:
  enum class Sticky {
    protects_names,  // a sticky folder passes: others may add names, never move ours
    means_nothing,   // the folder's own entries count (what a runtime holds)
  };
  WriterRule();
  // `entry`: the folder (opened O_PATH or for reading) or the file (opened
  // for reading: its access list is read through it); `st`: its status, read
  // through `entry`; `path`: how a refusal names it. None when it passes.
  // Blocks while the account databases are read, no longer than the bound.
  std::optional<WriterRefusal> judge(int entry, const struct stat& st, const std::filesystem::path& path,
                                     Sticky sticky) const;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// How long a walk waits for what the account databases say of a group (one
// wait for the whole walk): a lookup that has not answered by then counts as
// late ("could not be read in time; choose Retry"), and the walk goes on. The lookup
// itself runs on to its end on its own thread, so that a later walk may have
// its answer; one that runs on far longer (a directory that stopped
// answering) makes room for one fresh lookup of the same group.
inline constexpr std::chrono::milliseconds kGroupLookupBound{3000};

// What the walk needs to know of a group that may write to a folder on the
// way. Only this user's private group lets no other account in: the primary
// group of this user's account, named as the account is, whose member list
// names nobody else and which is no other account's primary group (the
// convention under which a mask of 002 is given at all).
struct GroupFacts {
  enum class Standing {
    private_group,  // this user's private group
    others,         // another account is in it: named in its member list (in
                    // any entry of its number) or whose primary group it is;
                    // or anyone may join it by its password, or another
                    // account's subordinate group ids cover it
    not_a_member,   // this user is neither listed in it nor has it as primary group
    not_private,    // this user's, but not their private group: not their
                    // primary group, not named as they are, or without an entry
    unknown,        // the databases could not be read whole: a source that does
                    // not list every entry (a directory service), or a read that
                    // failed or stopped part way
    late,           // no answer within the bound: never remembered, the next
                    // walk asks again (joining the lookup still running)
  };
  std::string name;  // the group's name (its first entry's), or its number when it has none
  Standing standing = Standing::unknown;
  // Both databases were read to their end from sources that list every entry
  // (the name service switch names only files, compat, db or systemd for
  // them). An incomplete answer is `unknown`, or `others` when the part read
  // already showed another member.
  bool complete = false;
};

// What the account databases say of `group` now, read whole (getgrent_r and
// getpwent_r, or a test's files): may block as long as they take. The walks
// ask through a bounded wait and remember an answer (at most 256 groups)
// until the switch, passwd, group or subordinate group ids file changes; an
// incomplete one no longer than a few seconds.
GroupFacts group_facts(unsigned group);

// Who a folder's access list lets write to it beyond its owner and "others",
// read from the value of its attribute "system.posix_acl_access" (version 2:
// a 4-byte version, then entries of a 2-byte tag, 2-byte permissions and a
// 4-byte id, little-endian). A right counts under the list's mask, which
// bounds every entry but the owner's and others'.
struct AccessListWriters {
  bool readable = false;         // the known version, a whole number of entries, at most one mask
  bool extended = false;         // entries beyond the owner's, the owning group's and others'
  bool owning_group = false;     // the owning group's entry has write under the mask
  std::vector<unsigned> users;   // named users with write under the mask, in the list's order
  std::vector<unsigned> groups;  // named groups with write under the mask, in the list's order
  bool unknown_writer = false;   // an entry of a kind not known here grants write
};
AccessListWriters access_list_writers(std::string_view value);

namespace testing {
// The steps of an atomic write at which a test may inject a failure.
enum class AtomicWriteStep { open, write, sync, rename, sync_folder };
// When set, called before each step, and only for the steps that run, in
// their order (a test may read the order from it); returning true makes that
// step fail with EIO. Only test targets call this.
void set_atomic_write_fault(std::function<bool(AtomicWriteStep)> hook);

// Only test targets call what follows.
//
// Account databases of a test's own, read by group_facts in place of the
// system's: files in the formats of /etc/passwd, /etc/group and
// /etc/nsswitch.conf (a missing switch file counts as "files" for both).
struct AccountDatabases {
  std::filesystem::path passwd;
  std::filesystem::path group;
  std::filesystem::path nsswitch;
  // When set, called before each entry is read, with "passwd" or "group" and
  // the entry's place (from 0); an answer other than 0 makes that read fail
  // with it as its error.
  std::function<int(std::string_view database, std::size_t entry)> fault;
  // A file in the format of /etc/subgid; empty: none.
  std::filesystem::path subgid = {};
  // Folders of the init system's user records (in place of /etc/userdb,
  // /run/userdb, /run/host/userdb and /usr/lib/userdb); at most four are read.
  std::vector<std::filesystem::path> userdb = {};
};
// Makes group_facts read `databases` (none: the system's) and forgets every
// remembered answer. Lookups already running end on what they read, and
// what they find is neither remembered nor joined.
void set_account_databases(std::optional<AccountDatabases> databases);
// When set, called as a walk reads a folder's access list; an answer other
// than 0 makes the read fail with it as its error (ENODATA: no list).
void set_access_list_fault(std::function<int()> hook);
// Forgets every remembered answer, as a new process would start.
void forget_group_facts();
// Sets after how long a running lookup is stale, so that a walk starts a fresh
// one in its place (one per group, a few in all; 30 s by default).
void set_group_lookup_stale_after(std::chrono::milliseconds after);
// Sets how long an incomplete answer is given again (5 s by default).
void set_incomplete_answer_kept_for(std::chrono::milliseconds kept_for);
// How many answers are remembered now.
std::size_t remembered_group_answers();
// Sets how long a walk waits for a group's answer (kGroupLookupBound by default).
void set_group_lookup_bound(std::chrono::milliseconds bound);
// Waits until every lookup thread has ended (a test first opens any gate it
// holds them at).
void wait_for_group_lookups();
// How many lookups have been started since the process began.
std::size_t group_lookups_started();
// How many lookup threads have not ended yet.
std::size_t group_lookup_threads();
// Who "this user" is to the writer rule's owner checks (none: the effective
// user), so that a test run as root can see a folder of root's as another
// user would.
void set_this_user(std::optional<uid_t> uid);
}  // namespace testing

}  // namespace tarn
