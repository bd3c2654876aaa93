// The credentials file against things planted beside it: links, a pipe, a
// folder where the lock file goes, files and folders of another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "credfile_fixture.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/file_store.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tarn::testing::read_text;
using tarn::testing::write_text;

const tarn::testing::PrivateDataHome private_data_home;

constexpr std::string_view kTargetText = "a file the store must not touch\n";
const CredentialsMap kContent = {{"Tarn Agent", {{"llm/LLM_API_KEY", "sk-1"}}}};
const EntryAddress kEntry{"Tarn Agent", "llm/LLM_API_KEY"};

}  // namespace

void PrintTo(StoreErrorKind kind, std::ostream* out) { *out << "kind " << static_cast<int>(kind); }

namespace {

// What one backend operation answered: nullopt for success.
using Outcome = std::optional<StoreError>;

Outcome get_outcome(CredentialBackend& backend) {
  auto got = backend.get(kEntry);
  return got ? std::nullopt : Outcome(got.error());
}

Outcome set_outcome(CredentialBackend& backend) {
  auto set = backend.set(kEntry, "sk-2");
  return set ? std::nullopt : Outcome(set.error());
}

struct LinkRow {
  const char* name;
  const char* planted;     // beside the data folder's files
  bool existing_store;     // a valid credentials file is there first
  bool target_exists;      // the link leads to a file of the test's own
  bool operations_fail;    // get and set refuse; otherwise set passes and replaces
};

void PrintTo(const LinkRow& row, std::ostream* out) { *out << row.name; }

const LinkRow kLinkRows[] = {
    {"StoreIsALinkToAFile", "credentials.json", false, true, true},
    {"LockIsALinkToAFile", "credentials.json.lock", true, true, true},
    {"LockIsALinkToNowhere", "credentials.json.lock", true, false, true},
    {"TemporaryIsALinkToAFile", "credentials.json.tmp", true, true, false},
    {"TemporaryIsALinkToNowhere", "credentials.json.tmp", true, false, false},
};

class PlantedLink : public CredentialsFile, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(PlantedLink, IsRefusedOrReplacedAndItsTargetIsUntouched) {
  const LinkRow& row = GetParam();
  fs::create_directories(data_dir);
  // With the data folder private, the planted link is the only thing out of place.
  fs::permissions(data_dir, fs::perms(0700));
  if (row.existing_store) {
    ASSERT_TRUE(write_credentials_file(file, key_material(), kContent)) << row.name;
  }
  // Captured only when a store was written first; otherwise it stays empty and is never compared.
  const std::string before = row.existing_store ? read_text(file) : std::string();
  // The target lies outside the data folder, so the only way to reach it from the store's names is
  // through the link.
  const fs::path target = dir / "target.txt";
  if (row.target_exists) {
    write_text(target, std::string(kTargetText));
    fs::permissions(target, fs::perms(0600));
  }
  const fs::path planted = data_dir / row.planted;
  // The link is made after the store is written, so that the write cannot have replaced or
  // followed it.
  fs::create_symlink(target, planted);

  const auto backend = make_file_backend(file, key_material());
  // Get runs before set, so it meets the link as planted; in passing rows set may replace it.
  const Outcome got = get_outcome(*backend);
  const Outcome set = set_outcome(*backend);

  if (row.target_exists) {
    EXPECT_EQ(read_text(target), kTargetText) << row.name;
  } else {
    // A dangling link would let an open that creates files make one at its target; its absence
    // shows nothing followed the link.
    EXPECT_FALSE(fs::exists(target)) << row.name << ": a file was made where the link leads";
  }
  if (row.operations_fail) {
    ASSERT_TRUE(got.has_value()) << row.name;
    EXPECT_EQ(got->kind(), StoreErrorKind::no_storage_access) << row.name;
    ASSERT_TRUE(set.has_value()) << row.name;
    EXPECT_EQ(set->kind(), StoreErrorKind::no_storage_access) << row.name;
    // A refusal leaves the link standing: neither operation removed it or put a file in its place.
    EXPECT_TRUE(fs::is_symlink(planted)) << row.name;
    if (row.existing_store) {
      EXPECT_EQ(read_text(file), before) << row.name;
    }
  } else {
    EXPECT_FALSE(got.has_value()) << row.name << ": " << got->text();
    EXPECT_FALSE(set.has_value()) << row.name << ": " << set->text();
    // After a passing set the store's name holds a regular file, and reading back "sk-2" shows
    // that the set reached it.
    EXPECT_FALSE(fs::is_symlink(file)) << row.name;
    EXPECT_EQ(load_credentials_map(file, key_material()).value().at("Tarn Agent").at("llm/LLM_API_KEY"), "sk-2")
        << row.name;
  }
}

// Each instance is named after its row, so a failure names the planted case.
INSTANTIATE_TEST_SUITE_P(Rows, PlantedLink, ::testing::ValuesIn(kLinkRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CredentialsFile, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  fs::create_directories(data_dir);
  const fs::path target = dir / "target.txt";
  write_text(target, std::string(kTargetText));
  // The link takes the store's own name, and its target holds text the write must leave alone.
  fs::create_symlink(target, file);
  ASSERT_TRUE(write_credentials_file(file, key_material(), kContent));
  EXPECT_EQ(read_text(target), kTargetText);
  EXPECT_FALSE(fs::is_symlink(file));
  // The whole map reads back, so the file now at the store's name holds exactly what was written.
  EXPECT_EQ(load_credentials_map(file, key_material()).value(), kContent);
}

// Runs `operation` with a deadline. A reader stuck opening a pipe is set free
// by opening the pipe's other end, so that the test ends either way.
bool finishes_at_once(const fs::path& pipe, const std::function<void()>& operation) {
  // The operation runs on its own thread. The future's destructor waits for it, which is why a
  // stuck operation must be freed before this returns.
  auto done = std::async(std::launch::async, operation);
  // Two seconds is the grace an operation gets; finishing within it counts as finishing at once.
  if (done.wait_for(2s) == std::future_status::ready) return true;
  while (done.wait_for(100ms) != std::future_status::ready) {
    // A non-blocking open for writing on a pipe fails while no reader has it open. Retrying every
    // 100 ms lets it succeed as soon as the stuck reader arrives, which releases that reader.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // False means the operation had to be freed from the pipe.
  return false;
}

TEST_F(CredentialsFile, PipeNamedLikeTheStoreIsAnErrorAtOnce) {
  fs::create_directories(data_dir);
  // A pipe takes the store's own name, with mode 0600.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  EXPECT_TRUE(finishes_at_once(file, [this] { choose(); })) << "start-up hung on the pipe";
  // The pipe does not turn start-up away from the credentials file; only the operations that
  // follow are refused.
  EXPECT_EQ(credential_backend_word(), "credentials file");

  const auto backend = make_file_backend(file, key_material());
  Outcome got, set;
  EXPECT_TRUE(finishes_at_once(file, [&] { got = get_outcome(*backend); })) << "get hung on the pipe";
  EXPECT_TRUE(finishes_at_once(file, [&] { set = set_outcome(*backend); })) << "set hung on the pipe";
  // Get and set must fail the same way, with the same sentence naming the pipe.
  for (const auto& [what, outcome] : {std::pair{"get", got}, std::pair{"set", set}}) {
    ASSERT_TRUE(outcome.has_value()) << what;
    EXPECT_EQ(outcome->kind(), StoreErrorKind::no_storage_access) << what;
    EXPECT_THAT(outcome->text(), HasSubstr(file.string() + " is not a regular file of this user")) << what;
  }
  struct stat st {};
  // lstat looks at the entry itself, so this shows the pipe is still there and was not replaced.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Runs `operation` within a bound far beyond what it needs. One stuck
// opening the pipe at `planted` (for reading or for writing) is set free by
// opening both of its ends, so that a regression fails the test instead of
// hanging it; nullopt then.
std::optional<std::string> answered_within_bound(const fs::path& planted,
                                                 const std::function<std::string()>& operation) {
  auto done = std::async(std::launch::async, operation);
  // The generous bound lets a slow machine pass; only a truly stuck operation reaches the loop
  // below.
  if (done.wait_for(30s) == std::future_status::ready) return done.get();
  while (done.wait_for(100ms) != std::future_status::ready) {
    // On Linux an open of a pipe for reading and writing does not block, and it counts as both
    // ends. That frees an operation stuck opening for either reading or writing.
    const int both = ::open(planted.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (both >= 0) ::close(both);
  }
  (void)done.get();
  return std::nullopt;
}

// A lock file of the store's that is not a regular file of this user: a
// pipe (whose plain open would wait for a writer for ever, start-up's single
// try included) or another user's file. Each lock is refused at once with
// the sentence the credentials file itself gets: with the credentials file
// at start-up and on the next operation, with the Secret Service when the
// credential-store lock is taken.
TEST_F(CredentialsFile, LockFileThatIsNotARegularFileOfThisUserIsRefusedAtOnce) {
  enum class Plant { pipe, other_users_file };
  enum class Store { credentials_file, secret_service };
  struct Row {
    const char* name;
    Plant plant;
    Store store;
  };
  const Row rows[] = {
      {"a pipe at the credentials file's lock", Plant::pipe, Store::credentials_file},
      {"a pipe at the credential-store lock", Plant::pipe, Store::secret_service},
      {"another user's credentials file lock", Plant::other_users_file, Store::credentials_file},
      {"another user's credential-store lock", Plant::other_users_file, Store::secret_service},
  };
  for (const Row& row : rows) {
    // Rows that need another user's file are skipped unless the test runs as root.
    if (row.plant == Plant::other_users_file && ::geteuid() != 0) continue;  // changing an owner needs root
    // Each row starts with no backend chosen, so choose picks again under that row's lock file.
    testing::reset_credential_backend_choice();
    // Wiping the data folder removes the previous row's lock file before this row plants its own.
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    fs::permissions(data_dir, fs::perms(0700));
    const bool file_store = row.store == Store::credentials_file;
    // The credentials file rows plant the file store's own lock; the Secret Service rows plant the
    // credential-store lock.
    const fs::path lock = data_dir / (file_store ? "credentials.json.lock" : "credential-store.lock");
    if (row.plant == Plant::pipe) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << row.name;
    } else {
      write_text(lock, "");
      // Hands the empty lock file to a different user and group, so it is a regular file but not
      // this user's.
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0) << row.name;
    }
    const auto answer = answered_within_bound(lock, [&]() -> std::string {
      // The argument is true only for the Secret Service rows; the backend word checked below
      // shows which store was chosen.
      choose(!file_store);
      if (file_store) {
        const auto got = vault_get("llm/LLM_API_KEY");
        // Both branches return text, so every row's answer is checked against the same sentence.
        return got ? "went ahead" : got.error();
      }
      auto held = credential_store_lock().acquire();
      return held ? "went ahead" : held.error();
    });
    ASSERT_TRUE(answer) << row.name << ": waited on the lock file";
    // The refusal names the lock file, followed by the same sentence a foreign credentials file
    // gets.
    EXPECT_THAT(*answer, HasSubstr(lock.string() + std::string(kCredentialsFileNotOwnRegular))) << row.name;
    EXPECT_EQ(credential_backend_word(), file_store ? "credentials file" : "Secret Service") << row.name;
    // A refused lock leaves no credentials file behind.
    EXPECT_FALSE(fs::exists(file)) << row.name;
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << row.name;
    // Pipe rows must still hold a pipe, and the other rows a non-pipe entry: the lock file was not
    // replaced.
    EXPECT_EQ(S_ISFIFO(st.st_mode), row.plant == Plant::pipe) << row.name;
  }
}

TEST_F(CredentialsFile, LockThatCannotBeTakenFailsTheOperationAndWritesNothing) {
  ASSERT_TRUE(write_credentials_file(file, key_material(), kContent));
  const std::string before = read_text(file);
  // A folder in place of the lock file is an entry that cannot serve as the lock.
  fs::create_directory(data_dir / "credentials.json.lock");

  const auto backend = make_file_backend(file, key_material());
  // Both outcomes are computed while the list is built, get before set, before any is checked.
  for (const auto& [what, outcome] : {std::pair{"get", get_outcome(*backend)}, std::pair{"set", set_outcome(*backend)}}) {
    ASSERT_TRUE(outcome.has_value()) << what << " went ahead without the lock";
    EXPECT_EQ(outcome->kind(), StoreErrorKind::no_storage_access) << what;
    EXPECT_THAT(outcome->text(), HasSubstr((data_dir / "credentials.json.lock").string() +
                                           std::string(kCredentialsFileNotOwnRegular)))
        << what;
  }
  // Remove is refused for the same reason.
  const auto removed = backend->remove(kEntry);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), StoreErrorKind::no_storage_access);
  EXPECT_EQ(read_text(file), before);
  // Nothing was staged under the temporary name either.
  EXPECT_FALSE(fs::exists(data_dir / "credentials.json.tmp"));
}

TEST_F(CredentialsFile, FreshDataFolderIsThisUsersAlone) {
  const auto backend = make_file_backend(file, key_material());
  // A set on a fixture with no data folder makes both the folder and the store.
  ASSERT_FALSE(set_outcome(*backend).has_value());
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(CredentialsFile, StoreOrFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  ASSERT_TRUE(write_credentials_file(file, key_material(), kContent));
  const std::string before = read_text(file);
  // The store now belongs to another user; get must refuse it and leave its bytes unchanged.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const auto backend = make_file_backend(file, key_material());
  const Outcome got = get_outcome(*backend);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), StoreErrorKind::no_storage_access);
  EXPECT_THAT(got->text(), HasSubstr(file.string() + " is not a regular file of this user"));
  EXPECT_EQ(read_text(file), before);

  // The store goes back to root, the user running the test, so only the data folder is now foreign
  // when set runs.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(data_dir.c_str(), 65534, 65534), 0);
  const Outcome set = set_outcome(*backend);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->kind(), StoreErrorKind::no_storage_access);
  EXPECT_EQ(read_text(file), before);
}

// A write cut short (the process killed between creating its temporary
// file and the rename) leaves the temporary file, sealed credentials
// included, beside the store. Every write removes such leftovers of this
// store, and nothing else.
class CredentialsFileSecurity : public CredentialsFile {};

TEST_F(CredentialsFileSecurity, EachWriteRemovesOnlyItsOwnLeftovers) {
  enum class Kind { file, link, folder };
  struct Row {
    const char* name;
    fs::path planted;  // relative to the data folder
    Kind kind;
    bool removed;
  };
  // A leftover is removed only when its name is a dot, the store's file name, ".tmp-" and exactly
  // twelve lower-case hexadecimal digits, and it sits directly in the data folder. A link of that
  // name goes too, but never a folder.
  const std::vector<Row> rows = {
      {"a leftover", ".credentials.json.tmp-0123456789ab", Kind::file, true},
      {"another leftover", ".credentials.json.tmp-fedcba987654", Kind::file, true},
      {"a leftover that is a link", ".credentials.json.tmp-aaaaaaaaaaaa", Kind::link, true},
      {"upper-case digits", ".credentials.json.tmp-0123456789AB", Kind::file, false},
      {"eleven digits", ".credentials.json.tmp-0123456789a", Kind::file, false},
      {"thirteen digits", ".credentials.json.tmp-0123456789abc", Kind::file, false},
      {"no digits", ".credentials.json.tmp-", Kind::file, false},
      {"not hexadecimal", ".credentials.json.tmp-0123456789ag", Kind::file, false},
      {"more after the digits", ".credentials.json.tmp-0123456789ab.bak", Kind::file, false},
      {"more in front", "x.credentials.json.tmp-0123456789ab", Kind::file, false},
      {"without the dot", "credentials.json.tmp-0123456789ab", Kind::file, false},
      {"another file's leftover", ".other.json.tmp-0123456789ab", Kind::file, false},
      {"a folder of that name", ".credentials.json.tmp-bbbbbbbbbbbb", Kind::folder, false},
      {"a leftover name in a subfolder", "sub/.credentials.json.tmp-cccccccccccc", Kind::file, false},
      {"a leftover name beside the data folder", "../.credentials.json.tmp-dddddddddddd", Kind::file, false},
  };
  // A store is written first, so the later set replaces an existing file.
  ASSERT_TRUE(write_credentials_file(file, key_material(), kContent));
  const fs::path target = dir / "target.txt";
  write_text(target, std::string(kTargetText));
  for (const Row& row : rows) {
    const fs::path planted = data_dir / row.planted;
    // Makes the parent for the subfolder row; for the row beside the data folder that parent
    // already exists.
    fs::create_directories(planted.parent_path());
    switch (row.kind) {
      case Kind::file: write_text(planted, "left over\n"); break;
      case Kind::link: fs::create_symlink(target, planted); break;
      case Kind::folder:
        fs::create_directory(planted);
        write_text(planted / "inside", "kept\n");
        break;
    }
  }

  const auto backend = make_file_backend(file, key_material());
  // A single set must do all the clearing.
  ASSERT_FALSE(set_outcome(*backend).has_value());

  for (const Row& row : rows) {
    const fs::path planted = data_dir / row.planted;
    // symlink_status checks the entry itself, so a link counts as removed only if the link is
    // gone, whatever becomes of its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(planted)), row.removed) << row.name;
  }
  // The folder of a leftover's name keeps its contents as well as itself.
  EXPECT_TRUE(fs::exists(data_dir / ".credentials.json.tmp-bbbbbbbbbbbb" / "inside"));
  EXPECT_EQ(read_text(target), kTargetText) << "a link's target is never touched";
  // The cleanup did not get in the way of the write: the new value is stored.
  EXPECT_EQ(load_credentials_map(file, key_material()).value().at("Tarn Agent").at("llm/LLM_API_KEY"), "sk-2");
}

}  // namespace
}  // namespace tarn::secrets
