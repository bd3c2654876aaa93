// make_private_folder: the folder made and opened, its own name judged, and
// the walk of its path as the system resolves it, every folder on the way
// judged by WriterRule.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/folders/writers.hpp"

namespace tarn {
namespace {

using folders::refusal;
using folders::shown;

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
std::optional<WriterRefusal> path_refusal(const std::filesystem::path& path, const struct stat& opened) {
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

}  // namespace tarn
