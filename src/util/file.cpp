#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "util/encoding.hpp"
#include "util/fd.hpp"

namespace tarn {
namespace {

std::mutex g_fault_mutex;
std::function<bool(testing::AtomicWriteStep)> g_fault;

bool injected(testing::AtomicWriteStep step) {
  std::lock_guard lock(g_fault_mutex);
  return g_fault && g_fault(step);
}

// Runs the system call of one step of a write, answering its result (-1 with
// errno on failure). The hook and the call go together, so a test's hook
// sees exactly the steps that reach the disk, in their order.
template <class Call>
int run_step(testing::AtomicWriteStep step, Call&& call) {
  if (injected(step)) {
    errno = EIO;
    return -1;
  }
  return call();
}

std::string sys_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// How the new file took its place, which decides what a failed folder sync
// can undo.
enum class Placed {
  swapped,   // the previous file now sits under the temporary name
  fresh,     // there was no file before
  replaced,  // the previous file is gone (a file system that cannot swap)
};

// The temporary file of a write of `path`: hidden, beside it, named after it
// and a random suffix of kTemporaryDigits lower-case hexadecimal digits.
constexpr std::size_t kTemporaryBytes = 6;
constexpr std::size_t kTemporaryDigits = 2 * kTemporaryBytes;

std::string temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporaryDigits) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 0 when all of `data` went to `fd`, else -1 with errno.
int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Makes the rename durable.
Status sync_folder_step(const std::filesystem::path& dir) {
  if (injected(testing::AtomicWriteStep::sync_folder)) return fail(sys_error("could not sync the folder", EIO));
  return sync_folder(dir);
}

}  // namespace

Status sync_folder(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sys_error("could not sync the folder", errno));
  // EINVAL: a file system without folder sync has nothing more to write.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(sys_error("could not sync the folder", errno));
  return Ok{};
}

namespace testing {
void set_atomic_write_fault(std::function<bool(AtomicWriteStep)> hook) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(hook);
}
}  // namespace testing

namespace {

// Writes `data` to a new temporary file beside `path` with exactly `mode`,
// synced to the disk when `durable`; answers its name. On failure nothing is
// left behind.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view data, unsigned mode,
                                              bool durable) {
  using testing::AtomicWriteStep;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = dir / (temporary_prefix(path) + random_hex(kTemporaryBytes));

  UniqueFd fd(run_step(AtomicWriteStep::open, [&] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  }));
  if (!fd) return fail(sys_error("could not create the temporary file", errno));
  const auto abandon = [&](std::string_view what, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(sys_error(what, err));
  };
  // The umask may have narrowed the mode; make it exactly what was asked.
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon("could not set the file mode", errno);

  const int written = run_step(AtomicWriteStep::write, [&] {
    return write_all(fd.get(), data);
  });
  if (written != 0) return abandon("could not write the temporary file", errno);
  // Without this the rename can reach the disk before the data does, and a
  // power cut then leaves an empty file in the previous one's place.
  if (durable && run_step(AtomicWriteStep::sync, [&] { return ::fsync(fd.get()); }) != 0) {
    return abandon("could not sync the temporary file", errno);
  }
  if (fd.close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("could not close the temporary file", err));
  }
  return tmp;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  using testing::AtomicWriteStep;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto written = write_temporary(path, data, mode, true);
  if (!written) return fail(written.error());
  const std::filesystem::path& tmp = *written;
  // A file already in place is swapped with the new one rather than replaced:
  // the previous content stays under the temporary name until the folder sync
  // has made the change durable, so that a failed sync can undo it. (Never a
  // folder: a swap would move it away.)
  struct stat st {};
  const bool had_file = ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  Placed placed = Placed::swapped;
  const int moved = run_step(AtomicWriteStep::rename, [&] {
    if (had_file && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return 0;
    // Nothing to swap with, or a file system that cannot swap.
    placed = had_file ? Placed::replaced : Placed::fresh;
    return ::rename(tmp.c_str(), path.c_str());
  });
  if (moved != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("could not move the file into place", err));
  }
  Status synced = sync_folder_step(dir);
  if (synced.ok()) {
    if (placed == Placed::swapped) ::unlink(tmp.c_str());
    return Ok{};
  }
  // The caller is told the write failed: leave what it will read then as it was.
  if (placed == Placed::swapped) ::rename(tmp.c_str(), path.c_str());
  if (placed == Placed::fresh) ::unlink(path.c_str());
  return synced;
}

Status write_file_replace(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  using testing::AtomicWriteStep;
  const auto written = write_temporary(path, data, mode, false);
  if (!written) return fail(written.error());
  const std::filesystem::path& tmp = *written;
  if (run_step(AtomicWriteStep::rename, [&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("could not move the file into place", err));
  }
  return Ok{};
}

void remove_atomic_write_leftovers(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporary_prefix(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const std::unique_ptr<DIR, DirCloser> folder(::fdopendir(fd));
  if (!folder) {
    ::close(fd);
    return;
  }
  // Removing entries while reading the folder is allowed; an entry may then
  // be seen or not, and a later write takes what this one missed.
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlinkat(fd, entry->d_name, 0);
  }
}

namespace {

// `path` as a refusal shows it: the home folder (HOME, when absolute) as "~".
std::string shown(const std::filesystem::path& path) {
  const std::string text = path.lexically_normal().string();
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return text;
  std::string_view base(home);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") return text;
  if (text == base) return "~";
  if (text.size() > base.size() && text.starts_with(base) && text[base.size()] == '/') {
    return "~" + text.substr(base.size());
  }
  return text;
}

// Why a folder on the way fails: the folder or link at fault as shown, the
// whole reason ("~/.local is writable by others") and what mends it.
using WayRefusal = WriterRefusal;

WayRefusal refusal(const std::filesystem::path& path, std::string_view why,
                   PrivateFolderError::Mend mend = PrivateFolderError::Mend::none) {
  std::string at = shown(path);
  std::string reason = at;
  reason += why;
  return {std::move(at), std::move(reason), mend};
}

// ---- the account databases ----

using Clock = std::chrono::steady_clock;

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
// Answers remembered at most; past that an answer is still given but asked
// again the next time.
constexpr std::size_t kMaxRememberedGroups = 256;
// How long an incomplete answer (a read that failed or stopped part way) is
// given again before the databases are asked anew: long enough that the
// walks of a burst of vault calls and log lines share one slow read, short
// enough that a Retry a moment later asks again.
constexpr std::chrono::milliseconds kIncompleteKeptFor{5000};
// A lookup running this long is stale: a walk may start a fresh one in its
// place (walks before that join it, and are told "not in time" after the bound).
constexpr std::chrono::milliseconds kGroupLookupStaleAfter{30000};
// Stale lookups, replaced by a fresh one, left running at most.
constexpr std::size_t kMaxStuckLookups = 4;

// Sources whose enumeration (getpwent_r, getgrent_r) yields every entry they
// answer for: local files and the local service of the init system. A
// directory service (sss, ldap, winbind, nis...) lists nothing or only what
// it has cached, so a scan says nothing of who else is in a group.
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

// Whether the switch file at `switch_file` lets a scan see every account and
// group (the files `passwd` and `group` read for compat's special lines). A
// missing switch file reads the files; one that cannot be read whole does not
// count.
bool sources_list_every_entry(const std::filesystem::path& switch_file, const std::filesystem::path& passwd,
                              const std::filesystem::path& group) {
  const auto text = read_small_file(switch_file, kMaxSwitchBytes);
  if (!text) return text.error() == ENOENT;
  const SwitchSources sources = switch_sources(*text);
  if (!sources.lists_every_entry) return false;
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

// What a file was when it was looked at: a changed file differs in one of
// these (a missing one is all zero).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
using SourceStamps = std::array<FileStamp, 4>;

SourceStamps source_stamps(const testing::AccountDatabases* test) {
  SourceStamps stamps;
  const auto files = source_files(test);
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    if (files[i].empty() || ::stat(files[i].c_str(), &st) != 0) continue;
    stamps[i] = {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  }
  return stamps;
}

// What the databases (a test's, or the system's) say of `gid` for the user
// `me`. `by_sources` (when given) is set when the answer is unknown because
// the switch names a source that does not list every entry: an answer that
// holds until those files change.
GroupFacts read_group_facts(gid_t gid, uid_t me, const testing::AccountDatabases* test, bool* by_sources = nullptr) {
  using Standing = GroupFacts::Standing;
  GroupFacts facts;
  facts.name = std::to_string(gid);
  const auto files = source_files(test);
  if (!sources_list_every_entry(files[0], files[1], files[2])) {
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

// ---- the remembered answers ----

// One question being answered on its own thread; walks that ask the same
// question meanwhile wait for this one.
struct GroupLookup {
  bool done = false;
  bool replaced = false;  // stale: a fresh lookup took its place
  Clock::time_point started;
  GroupFacts facts;
  Clock::time_point deadline;  // the longest any walk waits for it
};

using GroupKey = std::pair<uid_t, gid_t>;

// An answer given again without asking: until one of the files it was read
// from changes, and an incomplete one (not owed to the switch's sources) no
// longer than kIncompleteKeptFor.
struct RememberedAnswer {
  SourceStamps stamps;  // the files as they were before the read
  GroupFacts facts;
  std::optional<Clock::time_point> incomplete_since;  // none: as long as the files stay
};

struct GroupAnswers {
  std::mutex mutex;
  std::condition_variable changed;  // a lookup ended
  std::map<GroupKey, RememberedAnswer> known;  // at most kMaxRememberedGroups
  std::map<GroupKey, std::shared_ptr<GroupLookup>> running;
  // Groups whose lookup went past its deadline and was replaced by a fresh
  // one, while the replaced one has not ended (one per group, kMaxStuckLookups
  // in all).
  std::set<GroupKey> stuck;
  std::optional<testing::AccountDatabases> databases;  // a test's, or none: the system's
  std::chrono::milliseconds bound = kGroupLookupBound;
  std::chrono::milliseconds stale_after = kGroupLookupStaleAfter;
  std::chrono::milliseconds incomplete_kept_for = kIncompleteKeptFor;
  std::uint64_t generation = 0;  // changes when answers are forgotten
  std::size_t threads = 0;       // lookup threads not yet ended
  std::size_t started = 0;
};

GroupAnswers& group_answers() {
  static auto* answers = new GroupAnswers;  // never destroyed: a lookup may outlive main
  return *answers;
}

void run_group_lookup(std::shared_ptr<GroupLookup> lookup, GroupKey key,
                      std::optional<testing::AccountDatabases> databases, std::uint64_t generation) {
  ::pthread_setname_np(::pthread_self(), "tarn-groups");
  GroupFacts facts;
  facts.name = std::to_string(key.second);
  bool by_sources = false;
  SourceStamps stamps;
  try {
    // Before the read: a change made while it runs makes the stamps differ.
    stamps = source_stamps(databases ? &*databases : nullptr);
    facts = read_group_facts(key.second, key.first, databases ? &*databases : nullptr, &by_sources);
  } catch (const std::exception&) {
    // Out of memory: unknown, asked again later.
    by_sources = false;
  }
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  lookup->facts = std::move(facts);
  lookup->done = true;
  if (lookup->replaced) answers.stuck.erase(key);
  if (answers.generation == generation) {
    // A complete answer, and an unknown one owed to the switch, hold until
    // the files change; any other a few seconds.
    std::optional<Clock::time_point> incomplete_since;
    if (!lookup->facts.complete && !by_sources) incomplete_since = Clock::now();
    if (answers.known.contains(key) || answers.known.size() < kMaxRememberedGroups) {
      answers.known.insert_or_assign(key, RememberedAnswer{stamps, lookup->facts, incomplete_since});
    }
    if (const auto running = answers.running.find(key); running != answers.running.end() && running->second == lookup) {
      answers.running.erase(running);
    }
  }
  --answers.threads;
  answers.changed.notify_all();
}

// When a walk starting now stops waiting for answers.
Clock::time_point walk_deadline() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return Clock::now() + answers.bound;
}

// What is known of `gid`: the remembered answer, else the answer of a lookup
// (this walk's own, or one another walk started), waited for until
// `deadline` or the lookup's own deadline, whichever comes first. Unknown
// when neither brought it.
GroupFacts group_answer(gid_t gid, Clock::time_point deadline) {
  GroupAnswers& answers = group_answers();
  const GroupKey key{::geteuid(), gid};
  std::unique_lock lock(answers.mutex);
  if (const auto known = answers.known.find(key); known != answers.known.end()) {
    const RememberedAnswer& kept = known->second;
    const bool in_time =
        !kept.incomplete_since || Clock::now() < *kept.incomplete_since + answers.incomplete_kept_for;
    if (in_time && kept.stamps == source_stamps(answers.databases ? &*answers.databases : nullptr)) return kept.facts;
    answers.known.erase(known);
  }
  std::shared_ptr<GroupLookup> lookup;
  if (const auto running = answers.running.find(key); running != answers.running.end()) {
    lookup = running->second;
    // A stale lookup may never end (a directory that stopped answering): one
    // fresh lookup takes its place, so that a directory that has come back
    // is asked again; the stuck ones are bounded in all.
    if (!lookup->done && Clock::now() >= lookup->started + answers.stale_after && !answers.stuck.contains(key) &&
        answers.stuck.size() < kMaxStuckLookups) {
      lookup = nullptr;
    }
  }
  if (!lookup) {
    lookup = std::make_shared<GroupLookup>();
    lookup->started = Clock::now();
    lookup->deadline = lookup->started + answers.bound;
    try {
      std::thread(run_group_lookup, lookup, key, answers.databases, answers.generation).detach();
    } catch (const std::system_error&) {
      GroupFacts unknown;
      unknown.name = std::to_string(gid);
      return unknown;
    }
    if (const auto running = answers.running.find(key); running != answers.running.end()) {
      running->second->replaced = true;
      answers.stuck.insert(key);
    }
    answers.running.insert_or_assign(key, lookup);
    ++answers.threads;
    ++answers.started;
  }
  answers.changed.wait_until(lock, std::min(deadline, lookup->deadline), [&] { return lookup->done; });
  if (lookup->done) return lookup->facts;
  GroupFacts late;
  late.name = std::to_string(gid);
  late.standing = GroupFacts::Standing::late;
  return late;
}

// ---- who else may write ----

constexpr std::string_view kAccessListWrite = " has an access list that lets other accounts write";

// The rest of "<folder> is writable by the group <name>" for a group that is
// not this user's private group.
std::string_view group_reason(GroupFacts::Standing standing) {
  using Standing = GroupFacts::Standing;
  switch (standing) {
    case Standing::others: return ", which has other members";
    case Standing::not_a_member: return ", which this user does not belong to";
    case Standing::not_private: return ", which is not this user's private group";
    case Standing::late: return ", whose members could not be read in time; choose Retry";
    case Standing::private_group:
    case Standing::unknown: break;
  }
  return ", whose members could not be read";
}

// A test's failure of the access list's read (set_access_list_fault).
struct AccessListFault {
  std::mutex mutex;
  std::function<int()> hook;
};
AccessListFault& access_list_fault() {
  static auto* fault = new AccessListFault;
  return *fault;
}

// The errno a test makes the read of an access list fail with, 0 for none.
int injected_access_list_error() {
  AccessListFault& fault = access_list_fault();
  const std::lock_guard lock(fault.mutex);
  return fault.hook ? fault.hook() : 0;
}

// The access list of the folder or file `entry` as its attribute holds it;
// none with the error when it cannot be read, an empty text when it has none
// (only its mode counts). A folder may be opened O_PATH; a file must be open
// for reading.
Result<std::string, int> access_list_of(int entry, bool is_folder) {
  // The attribute is read through what was opened; an O_PATH handle reads
  // no attribute, so a folder is opened again, by ".", below it.
  UniqueFd reopened;
  if (is_folder) {
    reopened = UniqueFd(::openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reopened) return Failure{errno};
  }
  const int readable_fd = is_folder ? reopened.get() : entry;
  // Room for a few dozen entries first (the folders of every log line's
  // walk), the largest attribute the system keeps when that is too little.
  std::string value(256, '\0');
  ssize_t n = ::fgetxattr(readable_fd, "system.posix_acl_access", value.data(), value.size());
  if (n < 0 && errno == ERANGE) {
    value.assign(XATTR_SIZE_MAX, '\0');
    n = ::fgetxattr(readable_fd, "system.posix_acl_access", value.data(), value.size());
  }
  if (const int injected = injected_access_list_error()) {
    n = -1;
    errno = injected;
  }
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    return Failure{errno};
  }
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// Why another account could change `entry` (a folder: add, remove or rename
// its entries; a file: its content), its status `st`, or none: it is owned
// by this user or root; open to others for writing only when it is a folder
// whose sticky bit `sticky` lets count (then only an entry's owner may
// remove or rename it); to its group, or to users and groups its access list
// names, only when the only one that may write is this user's private group.
// Waits for a group's answer no later than `deadline`.
std::optional<WayRefusal> who_else_may_change(int entry, const struct stat& st, const std::filesystem::path& path,
                                              Clock::time_point deadline, WriterRule::Sticky sticky) {
  using Mend = PrivateFolderError::Mend;
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return refusal(path, " belongs to another user");
  const bool is_folder = S_ISDIR(st.st_mode);
  if (is_folder && sticky == WriterRule::Sticky::protects_names && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  // What this user can do about others' write: take it away where the
  // folder is theirs; where it is root's, only move it aside (a folder
  // root made in the home, by a program run with sudo).
  const Mend narrow = st.st_uid == me ? Mend::narrow_writers : Mend::move_aside;
  if ((st.st_mode & S_IWOTH) != 0) return refusal(path, " is writable by others", narrow);
  // With an access list the group bits are its mask, which bounds every
  // entry but the owner's and others': without write there, nobody else has it.
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  const auto list = access_list_of(entry, is_folder);
  if (!list) return refusal(path, std::string(" cannot be read: ") + std::strerror(list.error()));
  gid_t writer = st.st_gid;  // the one group that may write
  bool by_list = false;      // and whether only the list's named entries grant it
  if (!list->empty()) {
    const AccessListWriters writers = access_list_writers(*list);
    if (!writers.readable) return refusal(path, " has an access list that cannot be read", narrow);
    if (writers.extended) {
      const auto someone_else = [&](unsigned user) { return user != me; };
      const bool other_user = std::any_of(writers.users.begin(), writers.users.end(), someone_else);
      if (writers.unknown_writer || other_user) return refusal(path, kAccessListWrite, narrow);
      // The group's own entry is judged by its own right, not by the mode's
      // group bits (the mask).
      std::set<gid_t> groups(writers.groups.begin(), writers.groups.end());
      if (writers.owning_group) groups.insert(st.st_gid);
      if (groups.empty()) return std::nullopt;
      // This user has one private group: a second group that may write is
      // another's, whatever the databases say.
      if (groups.size() > 1) return refusal(path, kAccessListWrite, narrow);
      writer = *groups.begin();
      by_list = !writers.owning_group;
    }
  }
  const GroupFacts facts = group_answer(writer, deadline);
  if (facts.standing == GroupFacts::Standing::private_group) return std::nullopt;
  // Not known in time is not known to be others': only asking again helps.
  if (facts.standing == GroupFacts::Standing::late) {
    return refusal(path, " is writable by the group " + facts.name + std::string(group_reason(facts.standing)),
                   Mend::retry);
  }
  if (by_list) return refusal(path, kAccessListWrite, narrow);
  return refusal(path, " is writable by the group " + facts.name + std::string(group_reason(facts.standing)), narrow);
}

// /proc's links (its "self", a process's root, working folder and open
// files) lead where the process that follows them stands, not where their
// text says: a walk over their text proves nothing about later opens.
bool is_proc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

// Walks `path` as the system resolves it, from the root down and along every
// link on the way, and answers none when it leads to `opened` and nobody but
// this user and root can make it lead elsewhere later: every folder a name is
// looked up in passes who_else_may_change, a link in a folder others may
// write to is this user's or root's, and no step enters /proc. Files opened
// by that path later then land in the folder that was checked. Otherwise the
// answer says which folder or link on the way failed, and why.
std::optional<WayRefusal> path_refusal(const std::filesystem::path& path, const struct stat& opened) {
  constexpr int kMaxLinks = 40;  // as the system's own limit
  const WriterRule rule;  // one wait for group answers for the whole walk
  constexpr int kOpenFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) return refusal(path, std::string(" cannot be made absolute: ") + ec.message());
  // From the root to where the walk stands, each folder with its path.
  std::vector<std::pair<UniqueFd, std::filesystem::path>> folders;
  folders.emplace_back(UniqueFd(::open("/", kOpenFolder)), "/");
  if (!folders.back().first) return refusal("/", std::string(" cannot be opened: ") + std::strerror(errno));
  std::deque<std::string> names;
  for (const auto& part : whole.relative_path()) names.push_back(part.string());
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const int at = folders.back().first.get();
    const std::filesystem::path& here_path = folders.back().second;
    const std::filesystem::path entry_path = here_path / name;
    struct stat here {};
    if (::fstat(at, &here) != 0) return refusal(here_path, std::string(" cannot be read: ") + std::strerror(errno));
    if (auto why = rule.judge(at, here, here_path, WriterRule::Sticky::protects_names)) return why;
    struct stat entry {};
    if (::fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return refusal(entry_path, std::string(" cannot be read: ") + std::strerror(errno));
    }
    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinks) return refusal(whole, " goes through too many links");
      const bool others_may_write = (here.st_mode & 022) != 0;
      if (others_may_write && entry.st_uid != ::geteuid() && entry.st_uid != 0) {
        return refusal(entry_path, " is a link of another user in a folder others can write to");
      }
      std::string text(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(at, name.c_str(), text.data(), text.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return refusal(entry_path, " is a link that cannot be read");
      text.resize(static_cast<std::size_t>(n));
      const std::filesystem::path to(text);
      std::vector<std::string> parts;
      for (const auto& part : to.relative_path()) parts.push_back(part.string());
      names.insert(names.begin(), parts.begin(), parts.end());
      if (to.is_absolute()) folders.resize(1);
      continue;
    }
    UniqueFd next(::openat(at, name.c_str(), kOpenFolder));
    if (!next) return refusal(entry_path, std::string(" cannot be opened: ") + std::strerror(errno));
    if (is_proc(next.get())) return refusal(entry_path, " lies in /proc");
    folders.emplace_back(std::move(next), entry_path);
  }
  struct stat reached {};
  if (::fstat(folders.back().first.get(), &reached) != 0 || reached.st_dev != opened.st_dev ||
      reached.st_ino != opened.st_ino) {
    return refusal(whole, " led elsewhere while it was checked");
  }
  return std::nullopt;
}

// Makes every folder of `folder`'s path that does not exist, the outermost
// first, with mode 0700 whatever the mask. Answers 0, or the errno of the
// step that failed.
int make_missing_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno;  // a file on the way, or a folder that cannot be searched
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: judged by whoever uses it
      return errno;
    }
    // The mask may have taken bits of the owner's own away.
    if (::chmod(it->c_str(), 0700) != 0) return errno;
  }
  return 0;
}

}  // namespace

WriterRule::WriterRule() : deadline_(walk_deadline()) {}

std::optional<WriterRefusal> WriterRule::judge(int entry, const struct stat& st, const std::filesystem::path& path,
                                               Sticky sticky) const {
  return who_else_may_change(entry, st, path, deadline_, sticky);
}

GroupFacts group_facts(unsigned group) {
  std::optional<testing::AccountDatabases> databases;
  {
    GroupAnswers& answers = group_answers();
    const std::lock_guard lock(answers.mutex);
    databases = answers.databases;
  }
  return read_group_facts(static_cast<gid_t>(group), ::geteuid(), databases ? &*databases : nullptr);
}

AccessListWriters access_list_writers(std::string_view value) {
  constexpr std::uint32_t kVersion = 2;
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  enum : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  constexpr std::uint16_t kWrite = 02;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value[at])); };
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8); };
  const auto u32 = [&](std::size_t at) {
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  };

  AccessListWriters writers;
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || u32(0) != kVersion) return writers;
  const std::size_t count = (value.size() - kHeader) / kEntry;
  // The mask first: it bounds the entries before it as well as after.
  std::uint16_t mask = 07;
  std::size_t masks = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeader + i * kEntry;
    if (u16(at) == kMask) {
      mask = u16(at + 2);
      ++masks;
    }
  }
  if (masks > 1) return writers;
  writers.readable = true;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeader + i * kEntry;
    const std::uint16_t tag = u16(at);
    const std::uint16_t perm = u16(at + 2);
    const std::uint32_t id = u32(at + 4);
    const bool writes = (perm & mask & kWrite) != 0;
    switch (tag) {
      case kUserObj:
      case kOther:
        break;
      case kGroupObj:
        writers.owning_group = writes;
        break;
      case kMask:
        writers.extended = true;
        break;
      case kUser:
        writers.extended = true;
        if (writes) writers.users.push_back(id);
        break;
      case kGroup:
        writers.extended = true;
        if (writes) writers.groups.push_back(id);
        break;
      default:
        writers.extended = true;
        if ((perm & kWrite) != 0) writers.unknown_writer = true;
        break;
    }
  }
  return writers;
}

namespace testing {
void set_account_databases(std::optional<AccountDatabases> databases) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.databases = std::move(databases);
  answers.known.clear();
  answers.running.clear();
  ++answers.generation;
}

void set_access_list_fault(std::function<int()> hook) {
  AccessListFault& fault = access_list_fault();
  const std::lock_guard lock(fault.mutex);
  fault.hook = std::move(hook);
}

void set_group_lookup_stale_after(std::chrono::milliseconds after) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.stale_after = after;
}

void forget_group_facts() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.known.clear();
  answers.running.clear();
  ++answers.generation;
}

void set_incomplete_answer_kept_for(std::chrono::milliseconds kept_for) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.incomplete_kept_for = kept_for;
}

std::size_t remembered_group_answers() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return answers.known.size();
}

void set_group_lookup_bound(std::chrono::milliseconds bound) {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  answers.bound = bound;
}

void wait_for_group_lookups() {
  GroupAnswers& answers = group_answers();
  std::unique_lock lock(answers.mutex);
  answers.changed.wait(lock, [&] { return answers.threads == 0; });
}

std::size_t group_lookups_started() {
  GroupAnswers& answers = group_answers();
  const std::lock_guard lock(answers.mutex);
  return answers.started;
}
}  // namespace testing

std::string private_folder_sentence(const std::filesystem::path& folder, const PrivateFolderError& error) {
  if (error.kind != PrivateFolderError::Kind::not_ours) {
    return folder.string() + " cannot be made a folder of this user alone: " + std::strerror(error.error);
  }
  std::string sentence = folder.string() + std::string(kNotPrivateFolder) + ": " + error.reason;
  // Only the folder itself ("it ...") is "it"; a folder on the way is named
  // in the reason, and the guidance says what to move.
  if (error.mend == PrivateFolderError::Mend::move_aside && error.reason.starts_with("it ")) {
    sentence += "; move it aside and try again";
  }
  return sentence;
}

Result<void, std::error_code> make_own_folders(const std::filesystem::path& folder) {
  if (const int error = make_missing_folders(folder)) return Failure{std::error_code(error, std::generic_category())};
  return Ok{};
}

Result<void, PrivateFolderError> make_private_folder(const std::filesystem::path& folder, FolderLink link) {
  using Kind = PrivateFolderError::Kind;
  using Mend = PrivateFolderError::Mend;
  const auto refused = [](Kind kind, int error) { return Failure{PrivateFolderError{kind, error, {}, {}, Mend::none}}; };
  const auto at_the_folder = [&](std::string why) {
    return Failure{PrivateFolderError{Kind::not_ours, 0, "it " + std::move(why), shown(folder), Mend::move_aside}};
  };
  if (folder.has_parent_path()) {
    if (const int error = make_missing_folders(folder.parent_path())) return refused(Kind::cannot_make, error);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(Kind::cannot_make, errno);

  // The name itself first: a link there fails to open (ENOTDIR, or ELOOP).
  bool through_link = false;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error != ENOTDIR && error != ELOOP) return refused(Kind::cannot_make, error);
    struct stat named {};
    if (::lstat(folder.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return at_the_folder("is not a folder");
    if (link == FolderLink::refused) return at_the_folder("is a link");
    fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOTDIR || errno == ELOOP) return at_the_folder("is a link to something other than a folder");
      return refused(Kind::cannot_make, errno);
    }
    through_link = true;
  }
  // What was opened is what is judged, whatever the name leads to by now.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(Kind::cannot_make, errno);
  if (!S_ISDIR(st.st_mode)) return at_the_folder(through_link ? "is a link to something other than a folder" : "is not a folder");
  if (st.st_uid != ::geteuid()) {
    return at_the_folder(through_link ? "is a link to a folder of another user" : "belongs to another user");
  }
  // Behind a link lies a folder the host did not make: when others may
  // write to it, what they planted there would be used, so it is not taken.
  // Bits that only let others read are taken away, as at the name itself.
  if (through_link && (st.st_mode & 022) != 0) return at_the_folder("is a link to a folder others can write to");
  // The host opens its files by path for as long as it runs: another account
  // able to rename a folder on the way (or a link) could swap this folder
  // for its own after this check, whether or not its own name is a link.
  if (auto why = path_refusal(folder, st)) {
    return Failure{PrivateFolderError{Kind::not_ours, 0, std::move(why->reason), std::move(why->at), why->mend}};
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return refused(Kind::open_to_others, errno);
  // A default access list hands the rights it names to whatever is made in
  // the folder, by this user's programs or others': the folder keeps none.
  if (::fremovexattr(fd.get(), "system.posix_acl_default") != 0 && errno != ENODATA && errno != ENOTSUP) {
    return refused(Kind::open_to_others, errno);
  }
  return Ok{};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sys_error("could not open the file", errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("could not read the file", errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("the file is too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarn
