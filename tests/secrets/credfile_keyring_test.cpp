// The start-up backend choice and the inventory with a real Secret Service:
// gnome-keyring in the private session of scripts/with-keyring. Every choice
// runs in a child process, since a process keeps its first session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "child.hpp"
#include "commit_race.hpp"
#include "keyring.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/file_store.hpp"
#include "secrets/inventory.hpp"
#include "util/encoding.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::run_child;
using ::testing::HasSubstr;

const tarn::testing::PrivateDataHome private_data_home;

void secret_tool_store(const std::vector<std::string>& attributes, const std::string& secret) {
  std::vector<std::string> argv = {"sh", "-c", "printf %s \"$0\" | timeout 20 secret-tool store --label=test \"$@\"",
                                   secret};
  argv.insert(argv.end(), attributes.begin(), attributes.end());
  Child child(argv);
  ASSERT_EQ(child.finish().second, 0);
}

class KeyringChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* isolated = std::getenv("TARN_PRIVATE_KEYRING");
    ASSERT_TRUE(isolated && std::string(isolated) == "1")
        << "run these tests through scripts/with-keyring, never against a real keyring";
    tarn::testing::write_text(machine_id, "keyring-test-machine\n");
  }

  std::vector<std::string> probe(std::vector<std::string> ops) const {
    std::vector<std::string> args = {CREDFILE_PROBE, data_dir.string(), machine_id.string()};
    args.insert(args.end(), ops.begin(), ops.end());
    return args;
  }

  tarn::testing::TempDir dir;
  fs::path data_dir = dir / "data";
  fs::path machine_id = dir / "machine-id";
};

TEST_F(KeyringChoice, ExistingFileWinsWithoutAProbe) {
  const auto material = machine_key_material({machine_id}, ::getuid()).text;
  ASSERT_TRUE(write_credentials_file(data_dir / "credentials.json", material, {{"Tarn Agent", {{"llm/LLM_MODEL", "m"}}}}));
  EXPECT_EQ(run_child(probe({"get", "llm/LLM_MODEL"})), "backend:credentials file probes:0\nvalue:m");
}

TEST_F(KeyringChoice, NoFileKeepsTheSecretServiceAndWritesNoFile) {
  const std::string key = "llm/CHOICE_" + random_hex(4);
  EXPECT_EQ(run_child(probe({"set", key, "in-keyring", "get", key, "delete", key})),
            "backend:Secret Service probes:1\nok\nvalue:in-keyring\nok");
  EXPECT_FALSE(fs::exists(data_dir / "credentials.json"));
}

TEST_F(KeyringChoice, LockedKeyringKeepsTheSecretServiceAndAnswersUnavailable) {
  const std::string key = "llm/LOCKED_" + random_hex(4);
  secret_tool_store({"service", "Tarn Agent", "username", key}, "stored");
  keyring::lock_login_keyring();
  Child child(probe({"get", key}));
  const std::string out = child.finish(std::chrono::seconds(30)).first;
  keyring::unlock_login_keyring();
  run_child({"timeout", "20", "secret-tool", "clear", "service", "Tarn Agent", "username", key});
  EXPECT_THAT(out, ::testing::StartsWith("backend:Secret Service probes:1\nerror:platform secret store unavailable: "));
  EXPECT_FALSE(fs::exists(data_dir / "credentials.json"));
}

TEST_F(KeyringChoice, SilentServiceMeansTheFileStoreAfterABoundedWait) {
  // A bus of its own whose Secret Service name is held by a program that
  // never answers.
  const std::string script =
      "\"$0\" silent-service > \"$1\" & "
      "for i in $(seq 100); do grep -q owned \"$1\" && break; sleep 0.1; done; "
      "exec \"$0\" \"$2\" \"$3\" --probe-ms=1500 set llm/LLM_MODEL m";
  const auto started = std::chrono::steady_clock::now();
  const std::string out = run_child({"dbus-run-session", "--", "sh", "-c", script, CREDFILE_PROBE,
                                     (dir / "silent.out").string(), data_dir.string(), machine_id.string()});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out, "backend:credentials file probes:1\nok");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(fs::exists(data_dir / "credentials.json"));
}

// With the Secret Service the credential-store lock holds a lock file in the
// data folder: a second instance's guarded read waits for a transaction that
// the first is still applying instead of replaying it half way.
TEST_F(KeyringChoice, AnotherProcessNeverReplaysATransactionStillBeingApplied) {
  const std::string first = "llm/RACE_A_" + random_hex(4);
  const std::string second = "llm/RACE_B_" + random_hex(4);
  ASSERT_EQ(run_child(probe({"set", second, "old"})), "backend:Secret Service probes:1\nok");
  const auto race = testing::read_during_commit([this](std::vector<std::string> ops) { return probe(std::move(ops)); },
                                                "backend:Secret Service probes:1", first, second);
  EXPECT_EQ(race.reader_first, "waiting:credential-store.lock") << "the reader did not wait for the writer";
  EXPECT_EQ(race.writer_answer, "ok");
  EXPECT_EQ(race.reader_answer, "value:new");
  EXPECT_EQ(run_child(probe({"get", first, "get", second, "get", "host/credential-transaction-v1", "delete", first,
                             "delete", second})),
            "backend:Secret Service probes:1\nvalue:new\nvalue:new\nabsent\nok\nok");
}

// A data folder this user cannot write (0500) gives the Secret Service no
// lock file: the runtime folder's lock file holds other instances off
// instead, so a second instance's guarded read waits for the transaction
// the first is applying, and the group of keys stays whole. Root writes to
// a 0500 folder all the same, so there the probes are told that creating a
// lock file in the data folder fails with EACCES, as it does for a user.
TEST_F(KeyringChoice, ADataFolderThatCannotBeWrittenHoldsOtherInstancesOffThroughTheRuntimeFolder) {
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms::owner_read | fs::perms::owner_exec);
  const auto probe_here = [&](std::vector<std::string> ops) {
    std::vector<std::string> args = {"env", "XDG_RUNTIME_DIR=" + runtime.string()};
    const auto own = probe({});
    args.insert(args.end(), own.begin(), own.end());
    if (::geteuid() == 0) args.push_back("--lock-file-fault=create:" + std::to_string(EACCES) + "@" + data_dir.string());
    args.insert(args.end(), ops.begin(), ops.end());
    return args;
  };
  const std::string first = "llm/RUNTIME_A_" + random_hex(4);
  const std::string second = "llm/RUNTIME_B_" + random_hex(4);
  ASSERT_EQ(run_child(probe_here({"set", second, "old"})), "backend:Secret Service probes:1\nok");
  const auto race = testing::read_during_commit(probe_here, "backend:Secret Service probes:1", first, second);
  EXPECT_EQ(race.reader_first, "waiting:" + std::string(kStoreLockFileName))
      << "the reader did not wait for the writer";
  EXPECT_EQ(race.writer_answer, "ok");
  EXPECT_EQ(race.reader_answer, "value:new");
  EXPECT_EQ(run_child(probe_here({"get", first, "get", second, "get", "host/credential-transaction-v1", "delete", first,
                                  "delete", second})),
            "backend:Secret Service probes:1\nvalue:new\nvalue:new\nabsent\nok\nok");
  EXPECT_FALSE(fs::exists(data_dir / "credential-store.lock"));
  EXPECT_TRUE(fs::exists(runtime / kRuntimeStoreLockFolder / kStoreLockFileName)) << "the runtime folder's lock";
  fs::permissions(data_dir, fs::perms::owner_all);
}

// Two instances whose data folder answers differently (one meets it while
// this user cannot write it, the other once it is mended, or has no runtime
// folder at all) still meet in one lock file: each that has a runtime folder
// takes its lock first, then the data folder's, and keeps both. The reader
// waits for the writer's transaction and the group of keys stays whole.
// Root writes to a 0500 folder all the same, so there the probes that meet
// it are told that creating a lock file in it fails with EACCES.
TEST_F(KeyringChoice, InstancesWhoseDataFolderAnswersDifferentlyStillMeet) {
  struct Side {
    bool runtime;        // XDG_RUNTIME_DIR set
    bool data_writable;  // the data folder gives a lock file
  };
  struct Row {
    const char* name;
    Side writer;
    Side reader;
    bool mend_between;  // the data folder made writable while both are stopped
  };
  const Row rows[] = {
      {"the data folder mended while the writer holds the runtime lock", {true, false}, {true, true}, true},
      {"a writer holding both, a reader without a runtime folder", {true, true}, {false, true}, false},
      {"a writer without a runtime folder, a reader holding both", {false, true}, {true, true}, false},
  };
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  for (const Row& row : rows) {
    fs::create_directories(data_dir);
    fs::permissions(data_dir, row.writer.data_writable ? fs::perms::owner_all
                                                       : fs::perms::owner_read | fs::perms::owner_exec);
    fs::remove(data_dir / kStoreLockFileName);
    const auto side = [&](Side s) {
      return [&, s](std::vector<std::string> ops) {
        std::vector<std::string> args = {"env"};
        if (s.runtime) {
          args.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        } else {
          args.insert(args.end(), {"-u", "XDG_RUNTIME_DIR"});
        }
        const auto own = probe({});
        args.insert(args.end(), own.begin(), own.end());
        if (::geteuid() == 0 && !s.data_writable) {
          args.push_back("--lock-file-fault=create:" + std::to_string(EACCES) + "@" + data_dir.string());
        }
        args.insert(args.end(), ops.begin(), ops.end());
        return args;
      };
    };
    const std::string first = "llm/MEET_A_" + random_hex(4);
    const std::string second = "llm/MEET_B_" + random_hex(4);
    ASSERT_EQ(run_child(side(row.writer)({"set", second, "old"})), "backend:Secret Service probes:1\nok") << row.name;
    const auto race = testing::read_during_commit(side(row.writer), side(row.reader), "backend:Secret Service probes:1",
                                                  first, second, [&] {
                                                    if (row.mend_between) fs::permissions(data_dir, fs::perms::owner_all);
                                                  });
    EXPECT_EQ(race.reader_first, "waiting:" + std::string(kStoreLockFileName))
        << row.name << ": the reader did not wait for the writer";
    EXPECT_EQ(race.writer_answer, "ok") << row.name;
    EXPECT_EQ(race.reader_answer, "value:new") << row.name;
    EXPECT_EQ(run_child(side({true, true})({"get", first, "get", second, "get", "host/credential-transaction-v1",
                                            "delete", first, "delete", second})),
              "backend:Secret Service probes:1\nvalue:new\nvalue:new\nabsent\nok\nok")
        << row.name;
    fs::permissions(data_dir, fs::perms::owner_all);
  }
}

TEST_F(KeyringChoice, AHeldStoreLockFailsAGuardedReadAfterABoundedWait) {
  fs::create_directory(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all);
  const fs::path lock = data_dir / "credential-store.lock";
  Child holder({"flock", "-F", lock.string(), "sh", "-c", "echo held; exec sleep 600"});
  ASSERT_EQ(holder.read_line(), "held");
  const std::string out = Child(probe({"--lock-wait-ms=300", "guarded-get", "llm/LLM_MODEL"})).finish().first;
  EXPECT_THAT(out, ::testing::StartsWith("backend:Secret Service probes:1\nwaiting:credential-store.lock\n"
                                         "error:vault operation failed: platform secret store unavailable: "
                                         "Couldn't access platform secure storage: " +
                                         lock.string() + std::string(kCredentialsLockBusy) + "."));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("unlock"))) << "unlocking does not let another instance go";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A home whose file system gives no lock in the data folder (no lock service
// on a network home, locks not supported; read-only or not ours, where the
// lock file is still to be made), and no runtime folder to stand in (the
// probes run without $XDG_RUNTIME_DIR): the Secret Service keeps the
// entries, so vault work goes on under the process lock alone, and the log
// says why once. A lock file that is there but cannot be opened, or is another
// user's, and any other failure still refuse: another instance may be
// holding it.
TEST_F(KeyringChoice, ALockFileWithoutLocksLeavesTheStoreToTheProcessLock) {
  fs::create_directory(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all);
  const fs::path lock_path = data_dir / "credential-store.lock";
  const std::string lock = lock_path.string();
  const std::string key = "llm/NO_LOCK_" + random_hex(4);
  enum class Plant { nothing, own_file, other_users_file };
  struct Row {
    const char* step;
    int error;  // 0: no fault
    Plant plant;
    bool goes_on;
  };
  const Row rows[] = {
      {"lock", ENOLCK, Plant::own_file, true},          {"lock", EOPNOTSUPP, Plant::nothing, true},
      {"create", EROFS, Plant::nothing, true},          {"create", EACCES, Plant::nothing, true},
      {"open", EACCES, Plant::own_file, false},         {"lock", EIO, Plant::nothing, false},
      {"create", EIO, Plant::nothing, false},           {"lock", EACCES, Plant::own_file, false},
      {"lock", 0, Plant::other_users_file, false},
  };
  for (const Row& row : rows) {
    if (row.plant == Plant::other_users_file && ::geteuid() != 0) continue;  // changing an owner needs root
    fs::remove(lock_path);
    if (row.plant != Plant::nothing) {
      tarn::testing::write_text(lock_path, "");
      fs::permissions(lock_path, fs::perms(0600));
      if (row.plant == Plant::other_users_file) {
        ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
      }
    }
    const std::string fault = std::string(row.step) + ":" + std::to_string(row.error);
    const std::string reason = row.error != 0 ? std::strerror(row.error) : "";
    std::vector<std::string> ops = {"set", key, "v", "guarded-get", key, "guarded-get", key, "delete", key};
    if (row.error != 0) ops.insert(ops.begin(), "--lock-file-fault=" + fault);
    std::vector<std::string> args = probe(ops);
    args.insert(args.begin(), {"env", "-u", "XDG_RUNTIME_DIR"});
    const std::string out = run_child(args);
    if (row.goes_on) {
      EXPECT_EQ(out, "backend:Secret Service probes:1\nok\nwarn:" + lock + std::string(kStoreLockUnavailable) +
                         reason + "\nvalue:v\nvalue:v\nok")
          << fault;
    } else {
      const std::string why = row.error != 0 ? std::string(kCredentialsLockNotTaken) + reason
                                             : std::string(kCredentialsFileNotOwnRegular);
      const std::string refused = "error:vault operation failed: platform secret store unavailable: Couldn't "
                                  "access platform secure storage: " +
                                  lock + why + ".";
      // Each refusal ends in the vault's hint on unlocking the store.
      EXPECT_THAT(lines_of(out), ::testing::ElementsAre("backend:Secret Service probes:1", "ok",
                                                        ::testing::StartsWith(refused), ::testing::StartsWith(refused),
                                                        "ok"))
          << fault;
    }
  }
}

class KeyringInventory : public KeyringChoice {};

TEST_F(KeyringInventory, ListsOnlyTheServiceItemsAndNeedsAnAccountOnEach) {
  const std::string service = "Inventory " + random_hex(4);
  secret_tool_store({"service", service, "username", "alice"}, "a-secret");
  secret_tool_store({"service", service, "username", "bob"}, "b-secret");
  secret_tool_store({"service", service + " other", "username", "carol"}, "c-secret");

  auto listed = list_stored_credentials(service);
  ASSERT_TRUE(listed) << listed.error();
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.account < b.account; });
  EXPECT_THAT(*listed, ::testing::ElementsAre(StoredCredential{"alice", "a-secret"}, StoredCredential{"bob", "b-secret"}));
  EXPECT_TRUE(list_stored_credentials("Empty " + random_hex(4)).value().empty());

  secret_tool_store({"service", service, "account", "no-username"}, "x");
  EXPECT_EQ(list_stored_credentials(service).error(), "A credential has no account identity.");
}

TEST_F(KeyringInventory, LockedItemsAreUnlockedAndListed) {
  const std::string service = "Locked " + random_hex(4);
  secret_tool_store({"service", service, "username", "dora"}, "d-secret");
  keyring::lock_login_keyring();
  // Without a prompt the keyring cannot be opened, so the call fails whole.
  const auto refused =
      keyring::within(std::chrono::seconds(30), "the locked inventory", [&] { return list_stored_credentials(service); });
  keyring::unlock_login_keyring();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A stored credential could not be unlocked.");
  EXPECT_EQ(list_stored_credentials(service).value(), (std::vector<StoredCredential>{{"dora", "d-secret"}}));
}

}  // namespace
}  // namespace tarn::secrets
