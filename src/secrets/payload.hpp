// The credential payload: the one document through which the research core
// learns the credentials it may use. {"set": [{"scope", "values"}...],
// "drop"?}: "set" holds, in the scope order llm, voice, fundamentals,
// portfolio, gateway, each scope with at least one stored, unpaused
// core-visible value; "drop" is there only when the core must forget names.
// Generic JSON, so members come in byte order of their names. The app scope
// and the host-only names never appear.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "secrets/broker_retirement.hpp"
#include "secrets/vault.hpp"
#include "util/result.hpp"

namespace tarn::secrets {

// Sent under VOICE_GEMINI_MODEL when a voice key is stored without a model.
inline constexpr std::string_view kDefaultVoiceModel = "gemini-3.5-transcribe-live";

// Builds the payload from the vault. First asks the broker port whether the
// Zerodha credentials are being retired (its error text ends the build as
// `failed`); then, under the credential-store lock and after replaying a
// leftover transaction, reads each core-visible name's pause marker and
// value. A read error ends the build as `failed` carrying the read's shown
// text, so the shown text nests "vault operation failed: " twice. While a
// retirement is pending the Kite key and token are withheld and "drop" names
// them. Blocks on the vault: call it from a worker, never the GTK thread.
Result<nlohmann::json, VaultError> build_credential_payload(BrokerRetirementPort& brokers);

// Adds a caller's drop list ({scope: [names]}) to the payload's "drop",
// creating it and each scope's array when missing; a name the array already
// holds is not added again. The caller's order is kept.
void merge_drop_list(nlohmann::json& payload, const nlohmann::json& drop);

}  // namespace tarn::secrets
