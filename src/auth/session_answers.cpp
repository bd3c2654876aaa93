#include "auth/session_answers.hpp"

#include "auth/session_record.hpp"
#include "secrets/vault.hpp"

namespace tarn::auth {
namespace {

SessionCheck session_of(NoticeCheck check) {
  switch (check) {
    case NoticeCheck::verified: return SessionCheck::verified;
    case NoticeCheck::expired: return SessionCheck::expired;
    // A session nobody has checked yet is not known to be good.
    case NoticeCheck::unchecked:
    case NoticeCheck::retry: return SessionCheck::retry;
  }
  return SessionCheck::retry;
}

// The stored text, or "" when it is absent or cannot be read.
std::string app_text_or_empty(std::string_view name) {
  auto value = secrets::vault_get_app(name);
  if (!value || !value->has_value()) return std::string();
  return std::move(**value);
}

AuthState read_account_state(const AccountScope& scope) {
  const auto token = read_session_token();
  const SignoutState signout = check_signout_pending(scope.session, scope.data_dir);
  if (signout == SignoutState::unknown) return AuthState{SessionCheck::retry, false, session_unverified_notice()};

  SessionNotice notice = session_notice_snapshot(scope.session);
  // The unverified notice names a refused data folder: told as it stands
  // now, not as it stood when the notice was set, so a mended folder is gone
  // from it too.
  if (notice.check == NoticeCheck::retry) notice.text = session_unverified_notice();
  const bool no_token = token.ok() && !token->has_value();
  // A keyring that refused the read (its prompt cancelled at launch) before
  // anything was checked: the refusal is the only reason the screen can give.
  if (!token.ok() && notice.check == NoticeCheck::unchecked && !notice.text) {
    notice.text = secrets::format_vault_error(token.error());
  }
  return AuthState{no_token ? SessionCheck::none : session_of(notice.check), signout == SignoutState::locked,
                   std::move(notice.text)};
}

}  // namespace

AuthState read_auth_state(const AccountScope& scope) {
  AuthState state = read_account_state(scope);
  // Read last, after the reads above judged a refused folder again: the
  // screen never shows a refusal the user has mended.
  state.refusal = logs::folder_refusal();
  return state;
}

nlohmann::ordered_json auth_state_json(const AuthState& state) {
  nlohmann::ordered_json object;
  object["session"] = session_check_name(state.session);
  object["signout_pending"] = state.signout_pending;
  object["notice"] = state.notice ? nlohmann::ordered_json(*state.notice) : nlohmann::ordered_json(nullptr);
  if (state.refusal) {
    nlohmann::ordered_json refusal;
    refusal["sentence"] = state.refusal->sentence;
    refusal["guidance"] = state.refusal->guidance.empty() ? nlohmann::ordered_json(nullptr)
                                                          : nlohmann::ordered_json(state.refusal->guidance);
    object["refusal"] = std::move(refusal);
  }
  return object;
}

std::string write_auth_state(const AuthState& state) {
  // A refusal names folders of the home, whose names need not be UTF-8: such
  // bytes are replaced, so the card can still show the refusal.
  return auth_state_json(state).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json account_record_json(const AccountRecord& record) {
  nlohmann::ordered_json object;
  object["email"] = record.email;
  object["provider"] = record.provider;
  object["connected_since"] = record.connected_since;
  return object;
}

std::optional<AccountRecord> read_account_record(const AccountScope& scope) {
  if (require_core_access(scope)) return std::nullopt;
  auto email = secrets::vault_get_app(kAuthEmail);
  if (!email || !email->has_value()) return std::nullopt;
  return AccountRecord{std::move(**email), app_text_or_empty(kAuthProvider), app_text_or_empty(kAuthSince)};
}

}  // namespace tarn::auth
