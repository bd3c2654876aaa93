// Account databases of a test's own: passwd, group, nsswitch.conf and subgid files in
// a temporary folder, read by the group lookups of make_private_folder in
// place of the system's while the object lives. "ada" is this process's user
// (its real user and group numbers), "bob" another account.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_env.hpp"
#include "util/file.hpp"

namespace tarn::testing {

inline constexpr unsigned kBobUid = 4242;
inline constexpr unsigned kBobGid = 4242;
// A switch whose sources list every entry.
inline constexpr const char* kListingSwitch = "passwd: files systemd\ngroup: files systemd\n";

// A passwd line of the account `name`.
inline std::string account_line(const std::string& name, unsigned uid, unsigned gid) {
  return name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/nonexistent:/usr/sbin/nologin\n";
}
// A group line, `members` as the file writes them ("ada,bob").
inline std::string group_line(const std::string& name, unsigned gid, const std::string& members = "") {
  return name + ":x:" + std::to_string(gid) + ":" + members + "\n";
}
inline unsigned my_uid() { return ::geteuid(); }
inline unsigned my_gid() { return ::getegid(); }
// This user, "ada", whose primary group is this process's group.
inline std::string ada() { return account_line("ada", my_uid(), my_gid()); }
inline std::string bob() { return account_line("bob", kBobUid, kBobGid); }

// The passwd and group files' text.
struct Accounts {
  std::string passwd;
  std::string group;
};
// This process's group as this user's private group.
inline Accounts private_group_accounts() { return {ada() + bob(), group_line("ada", my_gid())}; }
// This process's group as "staff", which bob is in as well.
inline Accounts shared_group_accounts() { return {ada() + bob(), group_line("staff", my_gid(), "ada,bob")}; }

class FixtureAccounts {
 public:
  FixtureAccounts(const std::string& passwd, const std::string& group, const std::string& nsswitch = kListingSwitch,
                  std::function<int(std::string_view, std::size_t)> fault = nullptr, const std::string& subgid = "") {
    write_text(dir_ / "passwd", passwd);
    write_text(dir_ / "group", group);
    write_text(dir_ / "nsswitch.conf", nsswitch);
    write_text(dir_ / "subgid", subgid);
    databases_ =
        AccountDatabases{dir_ / "passwd", dir_ / "group", dir_ / "nsswitch.conf", std::move(fault), dir_ / "subgid"};
    set_account_databases(databases_);
    // A loaded machine may take its time over a lookup: the walks wait for
    // its answer (a test of the bound sets a short one itself).
    set_group_lookup_bound(std::chrono::minutes(10));
    set_group_lookup_stale_after(std::chrono::minutes(10));
  }
  explicit FixtureAccounts(const Accounts& accounts) : FixtureAccounts(accounts.passwd, accounts.group) {}
  FixtureAccounts(const FixtureAccounts&) = delete;
  FixtureAccounts& operator=(const FixtureAccounts&) = delete;
  ~FixtureAccounts() {
    wait_for_group_lookups();
    set_account_databases(std::nullopt);
    set_group_lookup_bound(kGroupLookupBound);
    set_group_lookup_stale_after(std::chrono::seconds(30));
    set_incomplete_answer_kept_for(std::chrono::seconds(5));
  }
  const AccountDatabases& databases() const { return databases_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  AccountDatabases databases_;
};

}  // namespace tarn::testing
