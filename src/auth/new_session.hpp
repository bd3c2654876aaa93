// Installing a session that the account server just issued: the four session
// entries in one vault transaction, the notice verified for this run. When
// the session cannot be saved it is revoked at once; when even that fails,
// its token is kept (in memory, in the vault, behind both cleanup markers)
// for a later sign-out to revoke, and account access stays locked until then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/session.hpp"

namespace tarn::auth {

inline constexpr std::string_view kNewSessionLocked =
    "Couldn't save or revoke the new account session. Account access is locked. Retry sign out before quitting.";

// "Couldn't save the account session to the {backend word}. The new server
// session was revoked."
std::string new_session_revoked_text();

// None when the session is saved. Refuses first, writing nothing, what
// ensure_sign_in_allowed refuses. Keeps the stored AUTH_SINCE when the same
// provider and e-mail (none reads as "") were stored with a non-empty since.
// Stored: audit "signin" with the provider, notice verified, `signed_out`
// cleared. The caller holds `sign_in_lock`.
asio::awaitable<std::optional<std::string>> store_new_session(SessionContext& session,
                                                              std::filesystem::path data_dir, std::string token,
                                                              std::optional<std::string> email,
                                                              std::string provider);

}  // namespace tarn::auth
