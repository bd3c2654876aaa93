// Credential objects: what the native window's answer becomes, and the rules
// every credential object handed to the core meets, whatever its source (the
// window, a credential file, a saved session, a browser login).
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_forms/fields.hpp"
#include "util/result.hpp"

namespace tarn::broker_forms {

inline constexpr std::string_view kUnexpectedCredentialField = "Unexpected credential field.";
// Filled with the label of the first field that fails.
inline constexpr std::string_view kEnterValidField = "Enter a valid {}.";
inline constexpr std::string_view kExpectedCredentialObject = "Expected a JSON object of credential fields.";
inline constexpr std::string_view kInvalidCredentialFile = "The credential file contains invalid or unsupported fields.";

// The longest credential value, in bytes.
inline constexpr std::size_t kMaxCredentialValueBytes = 16384;

// Reads the window's answer map (field key -> text) against `fields`. Every
// key of the map must be a field's key. Each field's value (a JSON string,
// anything else counts as "") is trimmed of Unicode white space; a value over
// kMaxCredentialValueBytes, with a control character, or empty while the
// field is required fails with kEnterValidField and that field's label (the
// first failing field in list order). Non-empty values are kept under their
// keys; empty optional fields are left out. The object's members are in key
// order. The error texts never hold a value.
Result<nlohmann::json> read_credential_form(const std::vector<Field>& fields, const nlohmann::json& answer);

// The rules of a credential object: an object (else
// kExpectedCredentialObject) whose every member has one of the nine accepted
// names (the supported ids without request_token) and a string value of at
// most kMaxCredentialValueBytes bytes holding no CR, LF or NUL (else
// kInvalidCredentialFile). {} passes; which members a broker needs is not
// decided here.
Status check_credential_file(const nlohmann::json& value);

}  // namespace tarn::broker_forms
