// Model-provider key slots. Besides the active provider's key in
// "llm/LLM_API_KEY", every provider keeps its own key in the slot
// "llm-provider/<id>", and "llm-provider/_index" lists the providers with a
// slot, in the order they got it, so a provider can be made active again
// without a new key. This module owns those entries, the provider id rule,
// how the active provider is found (the data directory's ".env" as the
// fallback), the adoption of a key stored before slots existed, and the
// provider-switch rules through which every change of the llm scope passes.
//
// Nothing here commits. Writes are staged on the caller's transaction
// overlay; a failure is returned so that the caller abandons the whole
// transaction. Reads go through a getter: the overlay inside a transaction
// (reads see what is staged), locked_vault_get outside one. Blocks on the
// vault: call it from the blocking pool. Errors are shown texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/vault.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

// Signs in through an approval instead of taking a key: it never gets a
// slot, a switch to it needs no key, and making it active removes the key.
inline constexpr std::string_view kCodexProvider = "codex";

inline constexpr std::string_view kEmptyKey = "empty key";
inline constexpr std::string_view kUnknownProvider = "Unknown provider.";
inline constexpr std::string_view kSwitchNeedsKey = "A provider switch requires that provider's own key.";
// "'{id}' is not a provider id."
std::string not_a_provider_id(std::string_view id);

// The llm-scope names the switch rules treat specially.
inline constexpr std::string_view kProviderName = "LLM_PROVIDER";
inline constexpr std::string_view kApiKeyName = "LLM_API_KEY";
inline constexpr std::string_view kBaseUrlName = "LLM_BASE_URL";
inline constexpr std::string_view kModelName = "LLM_MODEL";

// Only this much of ".env" is read.
inline constexpr std::size_t kEnvFileLimit = 1'048'576;

// One vault read: the value, none when absent, or the shown error.
using VaultGetter = std::function<Result<std::optional<std::string>>(std::string_view key)>;
// Reads through a store, staged changes included.
VaultGetter read_through(CredentialStore& store);

// 1 to 40 bytes; the first [a-z0-9], the rest [a-z0-9_]. Tested as given,
// untrimmed; so no id starts with "_" and none meets the index entry.
bool is_valid_provider_id(std::string_view id);

// The last LLM_PROVIDER assignment of "<data_dir>/.env", or none (an empty
// value resets it). Read afresh on each call, never written; at most
// kEnvFileLimit bytes, and none when those are not UTF-8 (also when the limit
// cuts a character) or the file cannot be read. Never fails.
std::optional<std::string> read_env_llm_provider(const std::filesystem::path& data_dir);

// The stored "llm/LLM_PROVIDER" trimmed when that is a valid id, else the
// environment provider trimmed when valid, else none. Fails only on a read.
Result<std::optional<std::string>> resolve_active_provider(const VaultGetter& get,
                                                           const std::optional<std::string>& env_provider);

// The key in the provider's slot as stored; none for an invalid id (nothing
// read), an absent or an empty slot.
Result<std::optional<std::string>> read_provider_key(const VaultGetter& get, std::string_view provider);

// The distinct valid ids of the index, in order of first appearance; pieces
// are not trimmed, invalid and repeated ones are skipped.
Result<std::vector<std::string>> read_provider_index(const VaultGetter& get);

// Stages the ids joined by ","; an empty list stages the index's deletion.
Status write_provider_index(CredentialStore& staged, const std::vector<std::string>& ids);

// Stages the trimmed key in the provider's slot and appends the provider to
// the index when the index lacks it; a listed provider leaves the stored
// index text untouched. Fails with not_a_provider_id or kEmptyKey.
Status store_provider_key(CredentialStore& staged, std::string_view provider, std::string_view key);

// Stages the slot's deletion and rewrites the index without the provider,
// always in normalised form (its deletion when nobody is left). Fails with
// not_a_provider_id.
Status delete_provider_slot(CredentialStore& staged, std::string_view provider);

// Copies a non-empty "llm/LLM_API_KEY" into the active provider's slot when
// that slot is empty; nothing without an active provider or for "codex". A
// legacy key of only white space fails with kEmptyKey.
Status adopt_legacy_provider_key(CredentialStore& staged, const std::optional<std::string>& env_provider);

// llm-scope credential name (without "llm/") -> the text to store.
using LlmChangeSet = std::map<std::string, std::string, std::less<>>;

// Stages an llm-scope change under the provider-switch rules: adoption first;
// a new LLM_PROVIDER must be a valid id (kUnknownProvider) and a switch to
// any provider but "codex" must bring LLM_API_KEY (kSwitchNeedsKey); every
// entry staged as "llm/<NAME>"; "codex" deletes the key; otherwise a key also
// fills the target provider's slot; a switch without LLM_BASE_URL deletes
// it. Answers the names deleted, in order, for the core's drop list.
Result<std::vector<std::string>> apply_llm_changes(CredentialStore& staged, const LlmChangeSet& changes,
                                                   const std::optional<std::string>& env_provider);

}  // namespace tarn::secrets
