// One running application as the account code sees it: the in-memory vault
// (with fault injection and a call recorder), a data folder of its own, the
// updater's state and a session context that a test may replace to stand for
// the next launch. Either backend word can be chosen.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "auth/cleanup_marker.hpp"
#include "auth/gate.hpp"
#include "auth/session.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/memory_vault.hpp"
#include "support/temp_env.hpp"

namespace tarn::auth {

enum class Word { secret_service, credentials_file };

inline std::string_view word_text(Word word) {
  return word == Word::credentials_file ? secrets::kBackendWordFile : secrets::kBackendWordSecretService;
}

// The keyring refusing us, and the text a guarded read answers for it.
inline const secrets::StoreError kLocked = secrets::StoreError::no_storage_access("keyring locked");
inline const std::string kLockedRead =
    "vault operation failed: platform secret store unavailable: Couldn't access platform secure storage: keyring "
    "locked. On Linux unlock the Secret Service (GNOME Keyring, KWallet or KeePassXC), or with none running check "
    "the credentials file; on macOS unlock the login Keychain.";

inline std::string app(std::string_view name) { return "app/" + std::string(name); }

class SessionFixture : public secrets::MemoryVault {
 protected:
  void SetUp() override {
    secrets::testing::reset_credential_backend_choice();
    MemoryVault::SetUp();
  }
  void TearDown() override {
    auth::testing::set_marker_write_seam({});
    MemoryVault::TearDown();
    secrets::testing::reset_credential_backend_choice();
  }

  // The word messages use: choosing the credentials file records it, then
  // the in-memory store takes the backend's place again.
  void use_word(Word word) {
    secrets::testing::reset_credential_backend_choice();
    if (word == Word::credentials_file) {
      secrets::BackendChoiceOptions options;
      options.probe_secret_service = [] { return Status(fail(std::string("no Secret Service in this test"))); };
      secrets::choose_credential_backend(dir_ / "store", options);
    }
    secrets::set_default_backend(backend_);
    ASSERT_EQ(secrets::credential_backend_word(), word_text(word));
  }

  AccountScope scope() { return AccountScope{*session_, updater_, data_}; }
  SessionContext& session() { return *session_; }
  // The next launch: a fresh context over the same folder and vault.
  void relaunch() { session_ = std::make_unique<SessionContext>(); }
  void fail_reads_of(std::string_view name) { backend_->inject({secrets::Op::get, app(name), std::nullopt, kLocked}); }
  void fail_writes_of(std::string_view name) { backend_->inject({secrets::Op::set, app(name), std::nullopt, kLocked}); }

  std::filesystem::path pending_marker() const { return cleanup_pending_marker_path(data_); }
  std::filesystem::path token_marker() const { return token_required_marker_path(data_); }

  tarn::testing::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  updates::UpdaterLock updater_{"updater state"};
  std::unique_ptr<SessionContext> session_ = std::make_unique<SessionContext>();
};

}  // namespace tarn::auth
