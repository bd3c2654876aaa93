#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/encoding.hpp"
#include "util/fd.hpp"

namespace tarn {
namespace {

std::mutex g_fault_mutex;
std::function<bool(testing::AtomicWriteStep)> g_fault;

std::mutex g_group_facts_mutex;
std::function<GroupFacts(unsigned)> g_group_facts;  // guarded by g_group_facts_mutex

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
void set_group_facts(std::function<GroupFacts(unsigned group)> facts) {
  const std::lock_guard lock(g_group_facts_mutex);
  g_group_facts = std::move(facts);
}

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

// The passwd database is read with getpwent, whose place in it is the
// process's own: one reader at a time.
std::mutex g_passwd_scan_mutex;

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
struct WayRefusal {
  std::string at;
  std::string reason;
  PrivateFolderError::Mend mend = PrivateFolderError::Mend::none;
};

WayRefusal refusal(const std::filesystem::path& path, std::string_view why,
                   PrivateFolderError::Mend mend = PrivateFolderError::Mend::none) {
  std::string at = shown(path);
  std::string reason = at;
  reason += why;
  return {std::move(at), std::move(reason), mend};
}

// Why another account could add, remove or rename an entry of this folder,
// or none: it is owned by this user or root, and open to others for writing
// only when sticky (then only an entry's owner may remove or rename it), and
// to its group only when sticky or when the group is this user's alone.
std::optional<WayRefusal> who_else_may_change(const struct stat& folder, const std::filesystem::path& path) {
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return refusal(path, " belongs to another user");
  if ((folder.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((folder.st_mode & S_IWOTH) != 0) return refusal(path, " is writable by others", PrivateFolderError::Mend::narrow_writers);
  if ((folder.st_mode & S_IWGRP) == 0) return std::nullopt;
  GroupFacts facts;
  {
    std::unique_lock lock(g_group_facts_mutex);
    if (g_group_facts) {
      facts = g_group_facts(folder.st_gid);
    } else {
      lock.unlock();
      facts = group_facts(folder.st_gid);
    }
  }
  if (!facts.has_this_user) {
    return refusal(path, " is writable by the group " + facts.name + ", which this user does not belong to",
                   PrivateFolderError::Mend::narrow_writers);
  }
  if (facts.has_others) {
    return refusal(path, " is writable by the group " + facts.name + ", which has other members",
                   PrivateFolderError::Mend::narrow_writers);
  }
  return std::nullopt;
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
    if (auto why = who_else_may_change(here, here_path)) return why;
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

GroupFacts group_facts(unsigned group) {
  const gid_t gid = static_cast<gid_t>(group);
  const uid_t me = ::geteuid();
  GroupFacts facts;
  facts.name = std::to_string(group);
  std::string my_name;
  {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(me, &pw, buffer.data(), buffer.size(), &found) == 0 && found) my_name = found->pw_name;
  }
  facts.has_this_user = ::getegid() == gid;
  if (!facts.has_this_user) {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    const int got = groups.empty() ? 0 : ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < got; ++i) facts.has_this_user = facts.has_this_user || groups[i] == gid;
  }
  {
    std::vector<char> buffer(1 << 16);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found) {
      facts.name = found->gr_name;
      for (char** member = found->gr_mem; member && *member; ++member) {
        if (my_name.empty() || my_name != *member) facts.has_others = true;
      }
    } else if (found == nullptr) {
      // A group the system cannot name or list may have anyone in it.
      facts.has_others = true;
    }
  }
  const std::lock_guard lock(g_passwd_scan_mutex);
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid && pw->pw_uid != me) facts.has_others = true;
  }
  ::endpwent();
  return facts;
}

std::string private_folder_sentence(const std::filesystem::path& folder, const PrivateFolderError& error) {
  if (error.kind != PrivateFolderError::Kind::not_ours) {
    return folder.string() + " cannot be made a folder of this user alone: " + std::strerror(error.error);
  }
  std::string sentence = folder.string() + std::string(kNotPrivateFolder) + ": " + error.reason;
  if (error.mend == PrivateFolderError::Mend::move_aside) sentence += "; move it aside and try again";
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
