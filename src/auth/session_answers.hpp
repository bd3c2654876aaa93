// Where the account stands, as answered to the interface (AuthState) and to
// the bootstrap answer, the diagnostic report and the acceptance runner
// (AccountRecord). Built from the saved session and the sign-out state;
// neither contacts the account server. Both block on the vault and the disk.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/account.hpp"
#include "auth/gate.hpp"

namespace tarn::auth {

// Never fails. May change the notice and the sign-out flags (through
// check_signout_pending). An unknown sign-out state answers retry, not
// pending, with a fresh unverified notice; otherwise "none" without a token,
// else the notice's check (a failed token read follows the notice too). The
// refusal of the data folder that stands after those reads goes with it.
AuthState read_auth_state(const AccountScope& scope);

// {"session", "signout_pending", "notice"} in this order, as JSON text,
// followed by "refusal": {"sentence", "guidance" (null when there is none)}
// only while a refused data folder stands.
std::string write_auth_state(const AuthState& state);
// The same object as a JSON value that keeps its member order.
nlohmann::ordered_json auth_state_json(const AuthState& state);

// {"email", "provider", "connected_since"} in this order.
nlohmann::ordered_json account_record_json(const AccountRecord& record);

// None while the gate refuses or when AUTH_EMAIL is absent or unreadable (an
// empty e-mail counts as present); an absent or unreadable provider or since
// is "".
std::optional<AccountRecord> read_account_record(const AccountScope& scope);

}  // namespace tarn::auth
