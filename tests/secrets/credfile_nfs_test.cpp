// The store's lock files on a home mounted over NFS. Its client emulates
// flock with byte-range locks over the whole file, so an exclusive flock
// needs a descriptor open for writing (a shared one, open for reading) and
// fails with EBADF otherwise. This program is linked with
// -Wl,--wrap=flock: every flock in it, the store's included, keeps that
// rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "credfile_fixture.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"
#include "util/fd.hpp"

extern "C" int __real_flock(int fd, int operation);

extern "C" int __wrap_flock(int fd, int operation) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int access = flags & O_ACCMODE;
  const bool exclusive = (operation & LOCK_EX) != 0;
  const bool shared = (operation & LOCK_SH) != 0;
  if ((exclusive && access == O_RDONLY) || (shared && access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  return __real_flock(fd, operation);
}

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;

// Whether `lock` is locked by an open file other than the caller's: a
// descriptor of our own, open for writing as the rule wants, cannot take it.
bool held_elsewhere(const fs::path& lock) {
  const UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST(NfsFlock, TheRuleHoldsInThisProgram) {
  const tarn::testing::TempDir dir;
  const fs::path file = dir / "lock";
  tarn::testing::write_text(file, "");
  const UniqueFd read_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  EXPECT_NE(::flock(read_only.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EBADF) << "flock is not wrapped: the tests below would prove nothing";
  const UniqueFd writable(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writable);
  EXPECT_EQ(::flock(writable.get(), LOCK_EX | LOCK_NB), 0);
}

// Both lock files of the store lock under the rule, whether start-up or the
// first operation made them or they were there already: the credentials
// file's own lock and, with the Secret Service, the credential-store lock
// in the data folder. While held, another open file cannot take them; the
// operations around them work.
TEST_F(CredentialsFile, BothLockFilesLockWhereFlockNeedsADescriptorOpenForWriting) {
  enum class Store { credentials_file, secret_service };
  struct Row {
    const char* name;
    Store store;
    bool planted;  // the lock file is there before the first lock
  };
  const Row rows[] = {
      {"the credentials file's lock, made by the lock", Store::credentials_file, false},
      {"the credentials file's lock, there already", Store::credentials_file, true},
      {"the credential-store lock, made by the lock", Store::secret_service, false},
      {"the credential-store lock, there already", Store::secret_service, true},
  };
  for (const Row& row : rows) {
    testing::reset_credential_backend_choice();
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    fs::permissions(data_dir, fs::perms(0700));
    const bool file_store = row.store == Store::credentials_file;
    const fs::path lock = data_dir / (file_store ? "credentials.json.lock" : "credential-store.lock");
    if (row.planted) {
      tarn::testing::write_text(lock, "");
      fs::permissions(lock, fs::perms(0600));
    }
    choose(!file_store);
    {
      auto held = credential_store_lock().acquire();
      EXPECT_TRUE(held) << row.name << ": " << (held ? "" : held.error());
      EXPECT_TRUE(held && held_elsewhere(lock)) << row.name << ": the lock file is not locked while held";
    }
    EXPECT_FALSE(held_elsewhere(lock)) << row.name << ": the lock file stays locked";
    if (file_store) {
      {
        auto guard = lock_credentials_file(file);
        EXPECT_TRUE(guard) << row.name << ": " << (guard ? "" : guard.error().text());
        EXPECT_TRUE(guard && held_elsewhere(lock)) << row.name << ": the lock file is not locked while held";
      }
      const auto stored = vault_set("llm/LLM_MODEL", "m");
      EXPECT_TRUE(stored) << row.name << ": " << stored.error();
      const auto got = guarded_vault_get("llm/LLM_MODEL");
      EXPECT_EQ(got ? got->value_or("(absent)") : got.error().text, "m") << row.name;
    }
    EXPECT_EQ(CredentialsFile::mode_of(lock), 0600u) << row.name;
  }
}

// A lock file this user may not write (mode 0400; the fault stands in for
// it, as root writes any file) is opened read-only, which flock under the
// rule refuses: the answer names the file and says to make it writable or
// remove it, not to unlock anything. The data folder's lock is the one in
// question: no runtime folder stands beside it (a keyring session sets one).
TEST_F(CredentialsFile, ALockFileThisUserMayNotWriteIsNamedAsSuch) {
  tarn::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  for (const bool file_store : {true, false}) {
    const std::string name = file_store ? "the credentials file's lock" : "the credential-store lock";
    testing::reset_credential_backend_choice();
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    fs::permissions(data_dir, fs::perms(0700));
    const fs::path lock = data_dir / (file_store ? "credentials.json.lock" : "credential-store.lock");
    tarn::testing::write_text(lock, "");
    fs::permissions(lock, fs::perms(0400));
    choose(!file_store);
    testing::set_lock_file_write_fault(EACCES);
    const auto held = [] {
      auto taken = credential_store_lock().acquire();
      return taken ? std::string("(held)") : taken.error();
    }();
    const auto stored = vault_transaction_set("llm/LLM_MODEL", "m");
    testing::set_lock_file_write_fault(0);
    const std::string sentence = lock.string() + std::string(kCredentialsLockNotWritable);
    EXPECT_THAT(held, ::testing::HasSubstr(sentence)) << name;
    EXPECT_THAT(stored ? "(stored)" : stored.error(), ::testing::HasSubstr(sentence)) << name;
    for (const std::string& answer : {held, stored ? std::string() : stored.error()}) {
      EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("unlock"))) << name;
    }
  }
}

}  // namespace
}  // namespace tarn::secrets
