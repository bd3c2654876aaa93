#include "util/folders/writers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "util/folders/access_lists.hpp"
#include "util/folders/answers.hpp"

namespace tarn {
namespace folders {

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

WriterRefusal refusal(const std::filesystem::path& path, std::string_view why, PrivateFolderError::Mend mend) {
  std::string at = shown(path);
  std::string reason = at;
  reason += why;
  return {std::move(at), std::move(reason), mend};
}

namespace {

// A test's answer to who this user is (set_this_user); none: the effective user.
std::atomic<long long> g_this_user{-1};

uid_t this_user() {
  const long long set = g_this_user.load();
  return set < 0 ? ::geteuid() : static_cast<uid_t>(set);
}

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

// Why another account could change `entry` (a folder: add, remove or rename
// its entries; a file: its content), its status `st`, or none: it is owned
// by this user or root; open to others for writing only when it is a folder
// whose sticky bit `sticky` lets count (then only an entry's owner may
// remove or rename it); to its group, or to users and groups its access list
// names, only when the only one that may write is this user's private group.
// Waits for a group's answer no later than `deadline`.
std::optional<WriterRefusal> who_else_may_change(int entry, const struct stat& st, const std::filesystem::path& path,
                                              Clock::time_point deadline, WriterRule::Sticky sticky) {
  using Mend = PrivateFolderError::Mend;
  const uid_t me = this_user();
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

}  // namespace
}  // namespace folders

WriterRule::WriterRule() : deadline_(folders::walk_deadline()) {}

namespace testing {
void set_this_user(std::optional<uid_t> uid) { folders::g_this_user.store(uid ? static_cast<long long>(*uid) : -1); }
}  // namespace testing

std::optional<WriterRefusal> WriterRule::judge(int entry, const struct stat& st, const std::filesystem::path& path,
                                               Sticky sticky) const {
  return folders::who_else_may_change(entry, st, path, deadline_, sticky);
}

}  // namespace tarn
