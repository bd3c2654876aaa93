/*
 * Turns the native window's answer into a credential object, and checks credential objects coming
 * from any source. read_credential_form first rejects any answer key that is not a field key. It
 * then walks the fields in list order, trimming and checking each value and keeping only non-empty
 * ones. check_credential_file checks member names against a nine-name table and checks each
 * value's type, size and CR, LF or NUL bytes.
 */
#include "broker_forms/form.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "util/text.hpp"

namespace tarn::broker_forms {

namespace {

using nlohmann::json;

// The names a credential object may hold. request_token only ever travels
// from the window to a token exchange, never to the core as a credential.
constexpr std::array<std::string_view, 9> kCredentialObjectNames = {
    "api_key", "access_token", "client_id", "app_id", "local_ip", "public_ip", "mac_address", "api_secret", "api_session",
};

// Puts the label in place of the first "{}" of kEnterValidField. For example, "API key" becomes
// "Enter a valid API key."; this depends on the pattern holding "{}".
std::string enter_valid(std::string_view label) {
  const std::string_view pattern = kEnterValidField;
  const std::size_t hole = pattern.find("{}");
  std::string text(pattern.substr(0, hole));
  text += label;
  text += pattern.substr(hole + 2);
  return text;
}

bool is_field_key(const std::vector<Field>& fields, std::string_view key) {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
}

bool acceptable_credential_value(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The string_view is given its length explicitly so that its NUL byte is among the characters
  // searched. A plain literal would end before it.
  return text.size() <= kMaxCredentialValueBytes && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

Result<json> read_credential_form(const std::vector<Field>& fields, const json& answer) {
  // A non-object answer gets the same message as an unknown key.
  if (!answer.is_object()) return fail(std::string(kUnexpectedCredentialField));
  for (const auto& [key, value] : answer.items()) {
    if (!is_field_key(fields, key)) return fail(std::string(kUnexpectedCredentialField));
  }
  json credentials = json::object();
  for (const auto& field : fields) {
    const auto found = answer.find(field.key);
    // A missing or non-string value becomes "", so a required field fails on it.
    const std::string raw = found != answer.end() && found->is_string() ? found->get<std::string>() : std::string();
    const std::string_view text = trim(raw);
    // Size and control checks run on the trimmed text. For example, "   " for a required field
    // trims to empty and fails with that field's label.
    if (text.size() > kMaxCredentialValueBytes || has_control_character(text) || (text.empty() && field.required)) {
      return fail(enter_valid(field.label));
    }
    // nlohmann's default object sorts by key, which gives the key order promised for the result.
    if (!text.empty()) credentials[field.key] = std::string(text);
  }
  return credentials;
}

Status check_credential_file(const json& value) {
  if (!value.is_object()) return fail(std::string(kExpectedCredentialObject));
  for (const auto& [name, member] : value.items()) {
    const bool known = std::find(kCredentialObjectNames.begin(), kCredentialObjectNames.end(), name) !=
                       kCredentialObjectNames.end();
    // An unknown name and a bad value both give the single kInvalidCredentialFile message. Values
    // are not trimmed here.
    if (!known || !acceptable_credential_value(member)) return fail(std::string(kInvalidCredentialFile));
  }
  return Ok{};
}

}  // namespace tarn::broker_forms
