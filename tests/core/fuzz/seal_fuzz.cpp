// libFuzzer target for the runtime seal's manifest reader. Besides crashes
// and sanitizer reports it checks that an accepted manifest writes out and
// reads back to the same seal, and that a path called safe can name nothing
// outside the runtime folder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/seal_manifest.hpp"

namespace {

using tarn::core::EntryKind;
using tarn::core::Seal;

// Prints which property broke and aborts, so libFuzzer records the input as a crash.
[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Writes the seal back in the manifest's own JSON form: a version plus a files object. Each entry
// is either a file with its sha256 or a symlink with its target.
std::string write_seal(const Seal& seal) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [key, entry] : seal.files) {
    files[key] = entry.kind == EntryKind::file ? nlohmann::json{{"kind", "file"}, {"sha256", entry.value}}
                                               : nlohmann::json{{"kind", "symlink"}, {"target", entry.value}};
  }
  return nlohmann::json{{"version", seal.version}, {"files", files}}.dump();
}

// Walks both file maps in step after the sizes match, so the same entries in a different iteration
// order count as different.
bool same(const Seal& a, const Seal& b) {
  if (a.version != b.version || a.files.size() != b.files.size()) return false;
  for (auto i = a.files.begin(), j = b.files.begin(); i != a.files.end(); ++i, ++j) {
    if (i->first != j->first || i->second.kind != j->second.kind || i->second.value != j->second.value) return false;
  }
  return true;
}

void check_safe_key(std::string_view key) {
  if (!tarn::core::is_safe_key(key)) return;
  const std::filesystem::path path{std::string(key)};
  if (path.is_absolute()) violated("an absolute path called safe");
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") violated("a path with an empty, . or .. part called safe");
  }
  // Together with the part checks, this means a safe key such as "a/b" can never climb out of the
  // runtime folder.
  if (path.lexically_normal() != path) violated("a path that is not in normal form called safe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Every raw input is also tried as a key by itself, not only the keys taken from a parsed
  // manifest.
  check_safe_key(input);
  const auto seal = tarn::core::parse_seal(input);
  if (!seal) return 0;
  // Writing the seal out and parsing it again must give an equal seal.
  const auto again = tarn::core::parse_seal(write_seal(*seal));
  if (!again) violated("a written seal does not read back");
  if (!same(*seal, *again)) violated("a written seal reads back changed");
  for (const auto& [key, entry] : seal->files) check_safe_key(key);
  return 0;
}
