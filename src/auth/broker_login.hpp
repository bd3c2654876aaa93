// Connecting one of the core's broker connections: the host gathers the
// credentials outside the web view (the saved session, a credential file the
// user picks, a native window, or the broker's browser login), hands them to
// the core over the trusted loopback and keeps them in the connection's
// broker vault entry.
//
// Broker secrets reach the core only through hand_off_broker_credentials:
// one POST to the core's host-only credentials route, never through the
// interface's operation relay. Nothing here writes a secret to a log, and no
// sentence holds a secret, a core answer's text beyond a short lower-case
// code, or an address with its query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/brokers.hpp"
#include "auth/session.hpp"
#include "broker_forms/ask.hpp"
#include "core/link.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::auth {

// ---- the hand-off ----

inline constexpr std::string_view kCredentialHandOffPath = "/portfolio/connections/credentials";
inline constexpr std::chrono::milliseconds kCredentialHandOffTimeout = std::chrono::seconds(30);
inline constexpr std::uint64_t kCredentialHandOffMaxBytes = 65'536;
// The longest core error code shown; anything else reads "broker_unavailable".
inline constexpr std::size_t kBrokerErrorCodeMaxBytes = 79;

inline constexpr std::string_view kCredentialEndpointInvalid = "Invalid core credential endpoint.";
inline constexpr std::string_view kCredentialHandOffRefused = "The engine refused the credential handoff.";
inline constexpr std::string_view kVerificationUnexpected = "Unexpected verification response.";
inline constexpr std::string_view kBrokerUnavailableCode = "broker_unavailable";

// "Broker verification failed: {code}. Check the account, token and API
// prerequisites."
std::string broker_verification_failed_text(std::string_view code);

// The code a refusal shows: the answer's "error" when it is a text of at
// most kBrokerErrorCodeMaxBytes bytes of a-z and "_" (the empty text too),
// else kBrokerUnavailableCode. The core's text never reaches the user
// otherwise.
std::string broker_error_code(const nlohmann::json& answer);

// One POST of `body` (written compact, members in byte order) to
// http://127.0.0.1:{port, 0 with a socket path}/portfolio/connections/credentials
// with the endpoint's token, 30 s for everything including retries and at
// most 65,536 bytes of answer. Answers the core's whole answer object when
// its "ok" is true; otherwise kCredentialEndpointInvalid, the trusted
// client's own sentence, kCredentialHandOffRefused (a status outside
// 200-299), kVerificationUnexpected (not JSON) or the verification-failed
// sentence. The body's secrets are held (secrets/held_secrets.hpp) before
// anything is sent. Stores nothing; takes no lock.
asio::awaitable<Result<nlohmann::json>> hand_off_broker_credentials(core::CoreEndpoint endpoint, nlohmann::json body);

// ---- the login flow ----

inline constexpr std::string_view kNoSavedSession = "No readable broker session is saved. Choose a current credential file.";
inline constexpr std::string_view kSavedSessionUnreadable = "The saved broker session needs to be replaced.";
inline constexpr std::string_view kCredentialSelectionCancelled = "Credential selection was cancelled.";
inline constexpr std::string_view kChooseLocalFile = "Choose a local credential file.";
inline constexpr std::string_view kCredentialFileUnreadable = "Could not read the selected file.";
inline constexpr std::string_view kCredentialFileNotSmall = "Credential files must be smaller than 64 KB.";
inline constexpr std::string_view kCredentialFileNotOpened = "Could not open the selected file.";
inline constexpr std::string_view kCredentialFileTooLarge = "Credential file is too large.";
inline constexpr std::string_view kCredentialFileNotJson = "The selected file is not valid credential JSON.";
inline constexpr std::string_view kFieldsUnreadable = "Could not read the broker's credential fields.";
inline constexpr std::string_view kFieldsUnavailable = "Broker fields are unavailable.";
inline constexpr std::string_view kFieldsInvalid = "The broker's credential fields are invalid.";
inline constexpr std::string_view kSessionForCleanupOnly = "This session is retained only for cleanup. Use Disconnect.";
inline constexpr std::string_view kCredentialsOfAnotherBroker = "The saved credentials belong to another broker.";
inline constexpr std::string_view kBrokerSetupChanged = "Broker connection changed. Reopen setup.";
inline constexpr std::string_view kCredentialRecordInvalid = "The saved credential record is invalid.";
inline constexpr std::string_view kConnectionChangedBeforeHandOff =
    "The account or broker connection changed. Reopen broker setup.";
inline constexpr std::string_view kEngineRestarted = "The engine restarted. Reopen broker setup.";
inline constexpr std::string_view kSessionNotSavedDisconnected =
    "Credentials could not be saved in the OS vault. The session was disconnected.";
inline constexpr std::string_view kBrowserLoginNotBegun = "Could not begin broker login.";
inline constexpr std::string_view kDeveloperFieldsMissing = "Developer app fields are missing.";

// The credential file dialog's one filter. (The file picker port shows no
// title of its own.)
inline constexpr std::string_view kCredentialFileDialogTitle = "Select a personal broker credential JSON file";
inline constexpr std::string_view kCredentialFileFilterName = "Broker credentials";
inline constexpr std::string_view kCredentialFileExtension = "json";
// The largest credential file; one byte more is refused.
inline constexpr std::uint64_t kCredentialFileMaxBytes = 65'536;

// What the interface asked for (broker_auth_begin's arguments).
struct BrokerLoginRequest {
  std::string connection_id;
  bool use_saved = false;
  bool confirm_legacy = false;
  bool browser = false;
  bool credential_file = false;
  std::uint64_t request_id = 0;
  std::optional<std::string> expected_account;
};

// How the credential file dialog ended.
struct CredentialFilePick {
  enum class Kind { chosen, dismissed, not_local, no_reply };
  Kind kind = Kind::no_reply;
  std::filesystem::path path;  // chosen only
};

// What the flow uses of its neighbours. The command body fills it from the
// program's services; tests fill it with fakes. Every callable may be
// called from any shell runtime worker.
struct BrokerLoginPorts {
  shell::App app;
  std::shared_ptr<core::CoreLink> core;
  std::shared_ptr<SessionContext> session;
  // The live core as the application state records it, read at the final
  // checks.
  std::shared_ptr<core::SupervisorShared> supervisor;
  // Null: a window request goes unanswered.
  std::shared_ptr<broker_forms::CredentialWindowPresenter> presenter;
  // Shows the credential file dialog and answers how it ended.
  std::function<asio::awaitable<CredentialFilePick>()> pick_file;
  BrokerPageOpener open;
  // The broker id the core lists for a connection, or a sentence (also when
  // the core does not list it).
  std::function<asio::awaitable<Result<std::string>>(core::CoreEndpoint, std::string)> find_broker;
  // Drops a connection at the core; the flow ignores the result.
  std::function<asio::awaitable<Status>(core::CoreEndpoint, std::string)> disconnect;
};

// The whole login (broker_auth_begin), as one task on a shell runtime
// worker: {"ok": true, "connection_id", "connection" (the hand-off answer's
// member, or null)}, {"ok": false, "cancelled": true} when the user
// dismissed the file dialog or the window, or one sentence.
//
// The attempt is registered first and ended on every way out, also when the
// awaiting task is abandoned; its watchdog may cancel it at any time. The
// account-operation lock is held from the final checks across the hand-off,
// the second endpoint look, the vault write and any disconnect or discard,
// and released before the answer. The vault entry is written only by a
// successful save; a failed save leaves the connection disconnected at the
// core. Replacing a Zerodha session whose entry holds another token first
// keeps that token as a pending-revocation record; when it cannot be kept
// nothing is replaced and the connection is disconnected. A Zerodha token
// typed or obtained in this run that must not be kept is revoked at Kite or
// kept for cleanup.
asio::awaitable<Result<nlohmann::json>> run_broker_login(BrokerLoginPorts ports, BrokerLoginRequest request);

// The credential file at `path` as JSON: metadata (links followed) of a
// regular file of at most kCredentialFileMaxBytes, opened without blocking
// on a device or pipe swapped in after that check, read to at most one byte
// more, a leading UTF-8 byte-order mark dropped, parsed strictly. Blocking:
// the flow calls it on the blocking pool.
Result<nlohmann::json> read_credential_file(const std::filesystem::path& path);

}  // namespace tarn::auth
