// Semantic versions: the application's own version and the versions that
// update offers announce are read by the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string prerelease;  // dot-separated identifiers, without the "-"
  std::string build;       // without the "+"
  bool operator==(const SemVer&) const = default;
};

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], no
// leading zeros in numbers, no empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace tarn
