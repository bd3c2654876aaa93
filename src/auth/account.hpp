// What the rest of the host asks of the account subsystem: the common command
// gate, the session and account reads of the bootstrap answer, and the
// single-instance hand-off. The account subsystem implements it; until it
// exists the program runs with a stand-in and tests with a fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/process_log.hpp"
#include "shell/shell.hpp"

namespace tarn::auth {

enum class SessionCheck { verified, retry, expired, none };
std::string_view session_check_name(SessionCheck check);  // "verified", "retry", …

struct AuthState {
  SessionCheck session = SessionCheck::none;
  bool signout_pending = false;
  std::optional<std::string> notice;
  // The refused data folder that keeps the account unread, as it stands
  // when the state is read; none while the folders are taken.
  std::optional<logs::FolderRefusal> refusal;
  bool operator==(const AuthState&) const = default;
};

// {"email", "provider", "connected_since"}; provider and since may be "".
struct AccountRecord {
  std::string email;
  std::string provider;
  std::string connected_since;
  bool operator==(const AccountRecord&) const = default;
};

class AccountServices {
 public:
  virtual ~AccountServices() = default;

  // None when a command may go on, otherwise the one refusal sentence the
  // caller answers unchanged. Reads only; may block on the vault, so callers
  // off the blocking pool move it there.
  virtual std::optional<std::string> require_core_access(const shell::App& app) = 0;

  // Never fails.
  virtual AuthState read_auth_state(const shell::App& app) = 0;

  // None when the gate refuses or no e-mail is stored. Never fails.
  virtual std::optional<AccountRecord> read_account_record(const shell::App& app) = 0;

  // A later launch of the program in the same desktop session: its command
  // line and working directory. Main thread; never fails.
  virtual void handle_single_instance(shell::App& app, const std::vector<std::string>& args,
                                      const std::string& cwd) = 0;
};

}  // namespace tarn::auth
