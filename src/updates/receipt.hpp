// The release acceptance receipt: the small document the release process
// signs to say that one build passed release acceptance. It travels inside
// the update service's release description as the member "receipt" (the
// document as a JSON text) with "receipt_signature" (the base64 of a
// minisign signature file over exactly those bytes).
//
// verify_update_receipt checks the signature before it reads anything of
// the receipt, then reads it strictly and applies the acceptance rules. It
// matches nothing against the installed host: the update check compares
// platform, package and version itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace tarn::updates {

enum class PackageKind { app, nsis, deb, appimage };

std::string_view package_name(PackageKind kind);
std::optional<PackageKind> package_from_name(std::string_view name);

struct Receipt {
  std::uint8_t schema = 0;
  std::string version;
  std::uint64_t build = 0;
  std::string platform;
  PackageKind package = PackageKind::app;
  std::string artifact;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string source_commit;
  bool accepted = false;
  std::string acceptance_receipt_sha256;
  bool beta = false;
  bool operator==(const Receipt&) const = default;
};

inline constexpr std::size_t kMaxReceiptBytes = 16'384;
inline constexpr std::size_t kMaxReceiptDepth = 128;
inline constexpr std::uint64_t kMaxArtifactBytes = 2'147'483'648;  // 2^31

inline constexpr std::string_view kNoReceipt = "The update has no signed acceptance receipt.";
inline constexpr std::string_view kNoReceiptSignature = "The update acceptance receipt has no signature.";
inline constexpr std::string_view kInvalidReceipt = "Invalid update acceptance receipt.";
inline constexpr std::string_view kNotAccepted = "The update has not passed the required release acceptance.";

// The document in either form: an object (members in any order, unknown
// members skipped, a repeated member refused, every member but "beta"
// required) or an array of 11 or 12 values in field order. Integers are
// non-negative whole numbers within their type (no fraction, no exponent);
// nesting deeper than kMaxReceiptDepth is refused; only white space may
// follow. "package" is its name or an object {"<name>": null}.
std::optional<Receipt> read_receipt(std::string_view text);

// The acceptance rules: schema 1, accepted or beta, build not 0, bytes
// 1..2^31, the three digests as hexadecimal of their length, an artifact
// name that is not empty and holds no "/", "\", CR or LF.
bool passes_acceptance(const Receipt& receipt);

// The receipt of a release description that is signed by `key_text` and
// passes acceptance, or the first failure's sentence (the receipt's own
// sentences above or those of verify_receipt_signature).
Result<Receipt> verify_update_receipt(const nlohmann::json& description, std::string_view key_text);

}  // namespace tarn::updates
