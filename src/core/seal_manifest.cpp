/*
 * Parses the runtime seal's JSON manifest into a Seal and provides the checks for its keys and
 * digests. parse_seal refuses the whole document if any part is malformed, so a caller never gets
 * a partial seal. It does not itself apply is_safe_key or is_hex_digest to what it returns.
 */
#include "core/seal_manifest.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace tarn::core {

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<Seal> parse_seal(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  const auto files = doc.find("files");
  if (version == doc.end() || files == doc.end()) return std::nullopt;
  // The version must be a non-negative JSON integer that fits in 32 bits, even though Seal stores
  // it as 64-bit.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  if (!files->is_object()) return std::nullopt;

  Seal seal;
  seal.version = version->get<std::uint64_t>();
  for (const auto& [key, entry] : files->items()) {
    // Exactly two members: "kind" and the one field that kind names, so any extra member refuses
    // the seal.
    if (!entry.is_object() || entry.size() != 2) return std::nullopt;
    const auto kind = entry.find("kind");
    if (kind == entry.end() || !kind->is_string()) return std::nullopt;
    const std::string& kind_text = kind->get_ref<const std::string&>();
    // "file" needs "sha256", "symlink" needs "target", and any other kind refuses the seal.
    const char* field = kind_text == "file" ? "sha256" : kind_text == "symlink" ? "target" : nullptr;
    if (!field) return std::nullopt;
    const auto value = entry.find(field);
    if (value == entry.end() || !value->is_string()) return std::nullopt;
    seal.files.emplace(
        key, SealEntry{kind_text == "file" ? EntryKind::file : EntryKind::symlink, value->get<std::string>()});
  }
  return seal;
}

bool is_safe_key(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  std::size_t start = 0;
  // Uses <= so the text after the last slash is checked too: "a/b" passes, while "a//b" and "a/"
  // give an empty name and fail.
  while (start <= key.size()) {
    const std::size_t slash = std::min(key.find('/', start), key.size());
    const std::string_view name = key.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace tarn::core
