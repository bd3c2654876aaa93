// What the account databases say of a group: the switch file's sources, a
// scan of every group and account entry (the system's through getgrent_r
// and getpwent_r, or a test's files), the subordinate group ids, and the
// stamps of the files an answer was read from. Blocking, and as slow as the
// databases: the walks ask through the remembered answers (answers.hpp).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "util/file.hpp"

namespace tarn::folders {

// What a file was when it was looked at: a changed file differs in one of
// these (a missing one is all zero).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // A change in place whose modification time was put back still moves it.
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
// The switch file, the passwd and group files, the subordinate group ids and
// the four folders of the init system's user records.
using SourceStamps = std::array<FileStamp, 8>;

// The stamps of the files a read of `test`'s databases (none: the system's) depends on.
SourceStamps source_stamps(const testing::AccountDatabases* test);

// What the databases (a test's, or the system's) say of `gid` for the user
// `me`. `by_sources` (when given) is set when the answer is unknown because
// the switch names a source that does not list every entry: an answer that
// holds until those files change.
GroupFacts read_group_facts(gid_t gid, uid_t me, const testing::AccountDatabases* test, bool* by_sources = nullptr);

}  // namespace tarn::folders
