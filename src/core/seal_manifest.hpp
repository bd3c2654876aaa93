// The manifest of the runtime seal: its version and, for every entry of the
// shipped runtime, a file's SHA-256 digest or a link's target. Reading only;
// runtime_trust.hpp checks the files against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::core {

enum class EntryKind { file, symlink };

struct SealEntry {
  EntryKind kind;
  std::string value;  // sha256 or target
};

struct Seal {
  std::uint64_t version = 0;
  std::map<std::string, SealEntry> files;  // byte order of the keys
};

// The document's seal, or nullopt when it is not a valid seal document
// (strict JSON, no repeated names, every entry a kind and its one field).
std::optional<Seal> parse_seal(std::string_view bytes);

// A relative path of plain names: not empty, not absolute, no empty, "." or
// ".." component.
bool is_safe_key(std::string_view key);

// 64 hexadecimal digits, either case.
bool is_hex_digest(std::string_view text);

}  // namespace tarn::core
