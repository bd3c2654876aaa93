#include "util/folders/accounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace tarn::folders {
namespace {

// Where the switch names the sources of the account databases.
constexpr const char* kSwitchFile = "/etc/nsswitch.conf";
// Who may map which group numbers into a user namespace of their own (and so
// act with those numbers' rights here).
constexpr const char* kSubordinateGroups = "/etc/subgid";
// The largest subordinate-ids file read; a longer one is not trusted to be whole.
constexpr std::size_t kMaxSubordinateBytes = 16 << 20;
// The largest switch file read; a longer one is not trusted to be whole.
constexpr std::size_t kMaxSwitchBytes = 1 << 20;
// An entry's buffer starts at this and doubles up to kMaxEntryBuffer; an entry
// larger than that stops the read, which then is not whole.
constexpr std::size_t kEntryBuffer = 16 * 1024;
constexpr std::size_t kMaxEntryBuffer = 16 * 1024 * 1024;

// Where the init system's service finds user and group records of its own
// (name.user, name.group, user:group.membership); its enumeration lists the
// accounts of the passwd and group files it reads, but what it resolves from
// these records a scan may not see.
constexpr std::array<const char*, 4> kUserRecordFolders = {"/etc/userdb", "/run/userdb", "/run/host/userdb",
                                                           "/usr/lib/userdb"};
// Entries of a record folder read at most; more count as records.
constexpr std::size_t kMaxRecordFolderEntries = 100000;

// Sources whose enumeration (getpwent_r, getgrent_r) yields every entry they
// answer for: local files and the local service of the init system (while
// it has no records of its own, see user_records_present). A directory
// service (sss, ldap, winbind, nis...) lists nothing or only what it has
// cached, so a scan says nothing of who else is in a group.
bool lists_every_entry(std::string_view source) {
  return source == "files" || source == "compat" || source == "db" || source == "systemd";
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// What the switch file's text says of the account databases' sources.
struct SwitchSources {
  // Only sources that list every entry are named for the passwd, group and
  // initgroups databases (and for the sources "compat" consults, when it
  // names them). A database without a line reads its files. Action items
  // ("[NOTFOUND=return]") are not sources.
  bool lists_every_entry = true;
  // "compat" reads the passwd (group) file, whose lines starting with '+' or
  // '-' then bring in entries of a directory service (NIS) when no
  // passwd_compat (group_compat) line names another source.
  bool passwd_plain_compat = false;
  bool group_plain_compat = false;
  // The init system's service is among the sources.
  bool names_systemd = false;
};

SwitchSources switch_sources(std::string_view text) {
  static constexpr std::string_view kDatabases[] = {"passwd", "group", "initgroups", "passwd_compat", "group_compat"};
  SwitchSources sources;
  bool passwd_compat = false;  // "compat" among the passwd database's sources
  bool group_compat = false;
  bool passwd_compat_line = false;
  bool group_compat_line = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view database = line.substr(0, colon);
    while (!database.empty() && is_blank(database.front())) database.remove_prefix(1);
    while (!database.empty() && is_blank(database.back())) database.remove_suffix(1);
    if (std::none_of(std::begin(kDatabases), std::end(kDatabases),
                     [&](std::string_view name) { return same_word(name, database); })) {
      continue;
    }
    const bool is_passwd = same_word(database, "passwd");
    const bool is_group = same_word(database, "group");
    passwd_compat_line = passwd_compat_line || same_word(database, "passwd_compat");
    group_compat_line = group_compat_line || same_word(database, "group_compat");
    std::string_view rest = line.substr(colon + 1);
    bool in_action = false;
    std::string_view word;
    const auto judge = [&] {
      if (word == "compat") {
        passwd_compat = passwd_compat || is_passwd;
        group_compat = group_compat || is_group;
      }
      sources.names_systemd = sources.names_systemd || word == "systemd";
      const bool fine = word.empty() || lists_every_entry(word);
      word = {};
      return fine;
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (in_action) {
        in_action = c != ']';
        continue;
      }
      if (c == '[' || is_blank(c)) {
        if (!judge()) sources.lists_every_entry = false;
        in_action = c == '[';
        continue;
      }
      word = word.empty() ? rest.substr(i, 1) : std::string_view(word.data(), word.size() + 1);
    }
    if (!judge()) sources.lists_every_entry = false;
  }
  sources.passwd_plain_compat = passwd_compat && !passwd_compat_line;
  sources.group_plain_compat = group_compat && !group_compat_line;
  return sources;
}

// Reads a whole file of at most `max_bytes`; none with the errno otherwise
// (EFBIG when it is longer).
Result<std::string, int> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Failure{errno};
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno};
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return Failure{EFBIG};
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Whether the file at `path` has a line starting with '+' or '-' (or cannot
// be read whole, which counts the same).
bool has_compat_lines(const std::filesystem::path& path) {
  const auto text = read_small_file(path, kMaxSubordinateBytes);
  if (!text) return text.error() != ENOENT;
  std::string_view rest = *text;
  while (!rest.empty()) {
    if (rest.front() == '+' || rest.front() == '-') return true;
    const std::size_t end = rest.find('\n');
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return false;
}

// Whether any of `folders` holds a user, group or membership record (or
// cannot be read, or holds too many entries to read, which counts the same).
bool user_records_present(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return true;
    }
    const int listing_fd = ::dup(fd.get());
    if (listing_fd < 0) return true;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
      ::close(listing_fd);
      return true;
    }
    bool found = false;
    std::size_t entries = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (!entry) {
        found = found || errno != 0;
        break;
      }
      const std::string_view name = entry->d_name;
      if (++entries > kMaxRecordFolderEntries || name.ends_with(".user") || name.ends_with(".group") ||
          name.ends_with(".membership")) {
        found = true;
        break;
      }
    }
    ::closedir(listing);
    if (found) return true;
  }
  return false;
}

std::vector<std::filesystem::path> user_record_folders(const testing::AccountDatabases* test) {
  if (test) {
    const std::size_t kept = std::min<std::size_t>(test->userdb.size(), kUserRecordFolders.size());
    return {test->userdb.begin(), test->userdb.begin() + static_cast<std::ptrdiff_t>(kept)};
  }
  return {kUserRecordFolders.begin(), kUserRecordFolders.end()};
}

// Whether the switch file at `switch_file` lets a scan see every account and
// group (the files `passwd` and `group` read for compat's special lines). A
// missing switch file reads the files; one that cannot be read whole does not
// count.
bool sources_list_every_entry(const std::filesystem::path& switch_file, const std::filesystem::path& passwd,
                              const std::filesystem::path& group,
                              const std::vector<std::filesystem::path>& record_folders) {
  const auto text = read_small_file(switch_file, kMaxSwitchBytes);
  if (!text) return text.error() == ENOENT;
  const SwitchSources sources = switch_sources(*text);
  if (!sources.lists_every_entry) return false;
  if (sources.names_systemd && user_records_present(record_folders)) return false;
  if (sources.passwd_plain_compat && has_compat_lines(passwd)) return false;
  if (sources.group_plain_compat && has_compat_lines(group)) return false;
  return true;
}

// getgrent_r and getpwent_r keep their place in the database for the whole
// process: one scan at a time.
std::mutex& scan_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: a lookup may outlive main
  return *mutex;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Calls `visit` with every entry that `next` reads (a getXXent_r-shaped call
// given the entry, a buffer, its size and the answer's place); answers 0 when
// the database was read to its end, else the error that stopped the read.
template <class Entry, class Next, class Visit>
int scan_entries(std::string_view database, const testing::AccountDatabases* test, Next&& next, Visit&& visit) {
  std::vector<char> buffer(kEntryBuffer);
  for (std::size_t index = 0;;) {
    if (test && test->fault) {
      if (const int error = test->fault(database, index)) return error;
    }
    Entry entry{};
    Entry* found = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      // The same entry is read again into a larger buffer.
      if (buffer.size() >= kMaxEntryBuffer) return ERANGE;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && found == nullptr)) return 0;  // the end
    if (error != 0) return error;
    visit(*found);
    ++index;
  }
}

int scan_groups(const testing::AccountDatabases* test, const std::function<void(const struct group&)>& visit) {
  using Entry = struct group;
  if (test) {
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(test->group.c_str(), "re"));
    if (!file) return errno != 0 ? errno : EIO;
    const auto next = [&](Entry* entry, char* buf, std::size_t size, Entry** out) {
      return ::fgetgrent_r(file.get(), entry, buf, size, out);
    };
    return scan_entries<Entry>("group", test, next, visit);
  }
  const auto next = [](Entry* entry, char* buf, std::size_t size, Entry** out) {
    return ::getgrent_r(entry, buf, size, out);
  };
  ::setgrent();
  const int error = scan_entries<Entry>("group", nullptr, next, visit);
  ::endgrent();
  return error;
}

int scan_accounts(const testing::AccountDatabases* test, const std::function<void(const struct passwd&)>& visit) {
  using Entry = struct passwd;
  if (test) {
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(test->passwd.c_str(), "re"));
    if (!file) return errno != 0 ? errno : EIO;
    const auto next = [&](Entry* entry, char* buf, std::size_t size, Entry** out) {
      return ::fgetpwent_r(file.get(), entry, buf, size, out);
    };
    return scan_entries<Entry>("passwd", test, next, visit);
  }
  const auto next = [](Entry* entry, char* buf, std::size_t size, Entry** out) {
    return ::getpwent_r(entry, buf, size, out);
  };
  ::setpwent();
  const int error = scan_entries<Entry>("passwd", nullptr, next, visit);
  ::endpwent();
  return error;
}

// The name the system gives `gid` (getgrgid_r), for a group the scan did not
// list (a directory service's); none when it has none.
std::optional<std::string> system_group_name(gid_t gid) {
  std::vector<char> buffer(kEntryBuffer);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return std::string(found->gr_name);
  }
}

// Whether a group's password field holds a password: anything but the
// placeholders that mean "none" or "see the shadow file" (gshadow is the
// administrator's to keep).
bool has_group_password(const char* field) {
  const std::string_view text = field ? field : "";
  return !(text.empty() || text == "x" || text == "!" || text == "*" || text == "!*");
}

// Reads the subordinate group ids file at `path` ("owner:first:count" lines,
// the owner a name or a user number) and answers whether a range of an
// owner other than `my_name` / `me` covers `gid`; the errno when the file
// exists but cannot be read whole. A missing file gives no one a range.
Result<bool, int> others_may_map(const std::filesystem::path& path, gid_t gid, uid_t me,
                                 const std::optional<std::string>& my_name) {
  const auto text = read_small_file(path, kMaxSubordinateBytes);
  if (!text) {
    if (text.error() == ENOENT) return false;
    return Failure{text.error()};
  }
  const std::string my_number = std::to_string(me);
  const auto number = [](std::string_view field) -> std::optional<std::uint64_t> {
    if (field.empty() || field.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t first_colon = line.find(':');
    if (first_colon == std::string_view::npos) continue;
    const std::size_t second_colon = line.find(':', first_colon + 1);
    if (second_colon == std::string_view::npos) continue;
    const std::string_view owner = line.substr(0, first_colon);
    const auto first = number(line.substr(first_colon + 1, second_colon - first_colon - 1));
    const auto count = number(line.substr(second_colon + 1));
    if (!first || !count) continue;
    if (gid < *first || gid - *first >= *count) continue;
    if (owner == my_number || (my_name && owner == *my_name)) continue;
    return true;
  }
  return false;
}

// The files whose text decides an answer: the switch file, the passwd and
// group files, and the subordinate group ids.
std::array<std::filesystem::path, 4> source_files(const testing::AccountDatabases* test) {
  if (test) return {test->nsswitch, test->passwd, test->group, test->subgid};
  return {kSwitchFile, "/etc/passwd", "/etc/group", kSubordinateGroups};
}

}  // namespace

const std::filesystem::path kNoPath;

SourceStamps source_stamps(const testing::AccountDatabases* test) {
  SourceStamps stamps;
  const auto files = source_files(test);
  const auto folders = user_record_folders(test);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    // The files, then the record folders (a record added or removed moves
    // its folder's times).
    const std::filesystem::path& path =
        i < files.size() ? files[i] : (i - files.size() < folders.size() ? folders[i - files.size()] : kNoPath);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    stamps[i] = {st.st_dev,          st.st_ino,          st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
  }
  return stamps;
}

GroupFacts read_group_facts(gid_t gid, uid_t me, const testing::AccountDatabases* test, bool* by_sources) {
  using Standing = GroupFacts::Standing;
  GroupFacts facts;
  facts.name = std::to_string(gid);
  const auto files = source_files(test);
  if (!sources_list_every_entry(files[0], files[1], files[2], user_record_folders(test))) {
    if (by_sources) *by_sources = true;
    // No scan could be whole, and one through a directory service that lists
    // its entries may be long: only the group's name is asked for.
    if (test) {
      bool named = false;
      scan_groups(test, [&](const struct group& entry) {
        if (entry.gr_gid != gid || std::exchange(named, true)) return;
        facts.name = entry.gr_name;
      });
    } else if (auto name = system_group_name(gid)) {
      facts.name = std::move(*name);
    }
    return facts;
  }

  bool has_entry = false;
  std::set<std::string> listed;  // every name the entries of `gid` list
  std::optional<std::string> my_name;
  std::optional<gid_t> my_group;
  bool others = false;
  int groups_error = 0;
  int accounts_error = 0;
  {
    // A test's files have places of their own.
    std::unique_lock lock(scan_mutex(), std::defer_lock);
    if (!test) lock.lock();
    // Every entry, not just the first of the number: a second entry of the
    // same number puts its members in the same group.
    groups_error = scan_groups(test, [&](const struct group& entry) {
      if (entry.gr_gid != gid) return;
      if (!has_entry) facts.name = entry.gr_name;
      has_entry = true;
      // Whoever knows a group's password may join it (newgrp).
      if (has_group_password(entry.gr_passwd)) others = true;
      for (char** member = entry.gr_mem; member && *member; ++member) listed.emplace(*member);
    });
    accounts_error = scan_accounts(test, [&](const struct passwd& entry) {
      if (entry.pw_uid == me) {
        // The first entry of this user's number is theirs, as getpwuid answers.
        if (!my_name) {
          my_name = entry.pw_name;
          my_group = entry.pw_gid;
        }
        return;
      }
      // Another account is in the group when it is its primary group, or
      // when it bears a name the member list names (even this user's name).
      if (entry.pw_gid == gid || listed.contains(entry.pw_name)) others = true;
    });
  }
  if (!has_entry && !test) {
    if (auto name = system_group_name(gid)) facts.name = std::move(*name);
  }
  // Another account given the number as a subordinate id may act as a member.
  const std::filesystem::path subordinate = test ? test->subgid : std::filesystem::path(kSubordinateGroups);
  if (!subordinate.empty()) {
    const auto mapped = others_may_map(subordinate, gid, me, my_name);
    if (!mapped.ok()) {
      groups_error = groups_error != 0 ? groups_error : mapped.error();
    } else if (*mapped) {
      others = true;
    }
  }
  for (const std::string& member : listed) {
    if (!my_name || member != *my_name) others = true;
  }
  facts.complete = groups_error == 0 && accounts_error == 0;
  const bool primary = my_group && *my_group == gid;
  if (others) {
    facts.standing = Standing::others;
  } else if (!facts.complete) {
    facts.standing = Standing::unknown;
  } else if (!primary && !(my_name && listed.contains(*my_name))) {
    facts.standing = Standing::not_a_member;
  } else if (!primary || !has_entry || facts.name != *my_name) {
    facts.standing = Standing::not_private;
  } else {
    facts.standing = Standing::private_group;
  }
  return facts;
}

}  // namespace tarn::folders
