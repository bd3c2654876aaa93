/*
 * Reduces a Content-Type value to its MIME type: cut at the first ';', trim spaces and tabs,
 * lower-case ASCII letters. A blank value yields an empty string.
 */
#include "shell/assets.hpp"

namespace tarn::shell {

std::string mime_type_of(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  const auto first = content_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  content_type = content_type.substr(first, content_type.find_last_not_of(" \t") - first + 1);
  std::string type(content_type);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

}  // namespace tarn::shell
