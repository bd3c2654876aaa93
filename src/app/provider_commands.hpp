// The model-provider commands: store, remove and activate a provider's key,
// list the providers with keys, and report the approval state of "codex",
// the provider that signs in through an approval instead of taking a key.
//
// The three changing commands hold the account-operation lock from before
// the command gate until their answer is ready (both taken by the dispatcher,
// as their rows in the command table say), so they run one at a time
// and never beside another account operation. Each reads the ".env"
// provider and runs one vault transaction on the blocking pool; after a
// commit it writes one audit line with an empty detail and, where it says
// so, hands the running core fresh credentials. A failed transaction leaves
// the vault as it was and writes no audit line; a failed hand-over is
// answered although the change stays. The listing and the status take no
// lock. Every body answers exactly once, with its JSON value or one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarn::app {

inline constexpr std::string_view kPasteProviderKey = "Paste the provider's API key.";
inline constexpr std::string_view kCodexTakesNoKey = "This provider signs in instead of taking a key.";
inline constexpr std::string_view kChooseModel = "Choose a model first.";
inline constexpr std::string_view kInvalidBaseUrl = "That is not a valid base URL.";
inline constexpr std::string_view kCompleteCodexApproval = "Complete ChatGPT approval before activating Codex.";
inline constexpr std::string_view kApprovalUnavailable = "Approval status unavailable.";
inline constexpr std::string_view kApprovalDeadlineUnavailable = "Approval deadline unavailable.";
inline constexpr std::string_view kAccountChanged = "Account changed.";
inline constexpr std::string_view kApprovalExpiredDetail = "Approval expired or needs renewal. Sign in again.";
inline constexpr std::string_view kApprovalFailedDetail = "Approval could not be completed or saved. Try again.";
// "Connect {provider} with its own key first."
std::string connect_provider_first(std::string_view provider);

// The core's word on the approval of "codex".
struct CodexApprovalStatus {
  std::string status;                 // signed_out, pending, approved, expired or failed
  std::optional<std::string> detail;  // for expired and failed
  std::optional<double> expires_at;   // a finite deadline, as the core sent it
  bool operator==(const CodexApprovalStatus&) const = default;
};

// {"status", "detail", "expires_at"} in that order; a deadline is written as
// a double (1700000000 as 1700000000.0).
std::string write_codex_approval_status(const CodexApprovalStatus& status);

// Passes the core link's require_core_endpoint (its sentence is the error),
// then asks the core for "llm.codexStatus" as the host. Any failed call, a
// status other than 200, an answer that is not an object, "ok" not true or
// an unknown status answers kApprovalUnavailable; "pending" without a finite
// deadline answers kApprovalDeadlineUnavailable. Changes nothing.
asio::awaitable<Result<CodexApprovalStatus>> codex_approval_status(shell::App app);

// None for "approved", else kCompleteCodexApproval.
std::optional<std::string> require_codex_approval(std::string_view status);

// {provider, key} -> null. Rehydrates only when the active key changed.
asio::awaitable<Answer> llm_provider_key_set(CommandCall call);
// {provider} -> null. Rehydrates, dropping LLM_API_KEY, only when it was active.
asio::awaitable<Answer> llm_provider_remove(CommandCall call);
// {provider, model, baseUrl | null} -> null. Always rehydrates, dropping
// what the switch removed.
asio::awaitable<Answer> llm_provider_activate(CommandCall call);
// -> [{"provider", "stored", "active"}]: the active provider first (also
// without a key), then the keyed providers in index order.
asio::awaitable<Answer> llm_provider_keys(CommandCall call);
// -> {"status", "detail", "expires_at"}; "Account changed." when the
// signed-in account changed during the request.
asio::awaitable<Answer> codex_auth_status(CommandCall call);

}  // namespace tarn::app
