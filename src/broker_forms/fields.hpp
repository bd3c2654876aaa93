// Broker credential fields: the inputs of a broker's credential form as the
// research core describes them, and the fixed table of field ids the host is
// willing to collect. Labels come from the caller; the host has none of its
// own.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::broker_forms {

// One input of a credential form.
struct Field {
  std::string key;    // a credential field id
  std::string label;  // shown next to the entry
  bool required = false;

  bool operator==(const Field&) const = default;
};

// The credential field ids the host collects, in this order.
inline constexpr std::array<std::string_view, 10> kSupportedCredentialFields = {
    "api_key",   "api_secret",  "access_token", "client_id",   "app_id",
    "local_ip",  "public_ip",   "mac_address",  "api_session", "request_token",
};

bool is_supported_credential_field(std::string_view key);

// Reads the field list found at the JSON pointer `pointer` (RFC 6901, "" for
// the whole document) in the JSON text `json_text`. The list is an array kept
// in its order; every element must be an object with a string "key", a string
// "label" and a boolean "required" (other members are ignored) and must not
// name any member twice. Anything else -- text that is not JSON, nothing at
// the pointer, not an array, one bad element -- gives nullopt: the whole list
// is invalid. A repeated member elsewhere in the document does not matter.
// Nothing is checked against the supported ids here.
std::optional<std::vector<Field>> read_field_list(std::string_view json_text, std::string_view pointer);

}  // namespace tarn::broker_forms
