// A data folder with a machine id of its own, the recorded backend choice
// reset around every test, and the process log captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/credentials_file.hpp"
#include "secrets/file_store.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/vault.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace tarn::secrets {

// Test fixture for credential-file tests: each test gets a temporary folder with its own
// machine-id file and a data folder inside it. SetUp and TearDown both reset the recorded backend
// choice and the store lock, so no test inherits another's state. TearDown also clears every fault
// and hook a test may have set. Warn-level log messages are collected for tests to read. choose()
// records a backend choice whose Secret Service probe is counted and can be made to succeed or
// fail.
class CredentialsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_run_profile_source([] { return paths::RunProfile{}; });
    testing::reset_credential_backend_choice();
    testing::reset_credential_store_lock();
    tarn::testing::write_text(machine_id_file, "  0123456789abcdef0123456789abcdef\n");
    // The mutex guards warnings because logged_warnings and forget_warnings read and clear the
    // same vector.
    log::set_sink([this](const log::Record& r) {
      const std::lock_guard lock(log_mutex);
      if (r.level == log::Level::warn) warnings.emplace_back(r.message);
    });
  }
  void TearDown() override {
    // Restores each test hook to its default so one test's injected fault cannot reach the next.
    tarn::testing::set_atomic_write_fault(nullptr);
    testing::set_credentials_lock_wait(kCredentialsLockWait);
    testing::set_credentials_wipe_hook(nullptr);
    testing::set_lock_file_fault(LockFileStep::none, 0);
    log::set_sink(nullptr);
    testing::reset_credential_backend_choice();
    testing::reset_credential_store_lock();
    testing::set_run_profile_source({});
  }

  // Uses uid 1000, the same uid that choose() records, so both see the same machine key.
  std::string key_material() const { return machine_key_material({machine_id_file}, 1000).text; }

  // The backend choice with a recorded probe answer.
  void choose(bool probe_succeeds = false) {
    BackendChoiceOptions options;
    options.machine_id_paths = {machine_id_file};
    options.uid = 1000;
    options.probe_secret_service = [this, probe_succeeds]() -> Status {
      // Counts probe calls, so a test can check whether the choice probed at all.
      ++probes;
      if (probe_succeeds) return Ok{};
      return fail("no bus in this test");
    };
    choose_credential_backend(data_dir, options);
  }

  std::vector<std::string> logged_warnings() {
    const std::lock_guard lock(log_mutex);
    // Returns a copy taken under the lock.
    return warnings;
  }
  void forget_warnings() {
    const std::lock_guard lock(log_mutex);
    warnings.clear();
  }

  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // Answers 0 when stat fails, for example on a missing path.
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Keeps only the permission and special bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
  }

  tarn::testing::TempDir dir;
  std::filesystem::path data_dir = dir / "data";
  std::filesystem::path file = data_dir / "credentials.json";
  std::filesystem::path machine_id_file = dir / "machine-id";
  int probes = 0;
  std::mutex log_mutex;
  std::vector<std::string> warnings;
};

}  // namespace tarn::secrets
