/*
 * Reads the signed release acceptance receipt from a release description and decides whether it
 * passes acceptance. verify_update_receipt bounds the receipt text, has verify_receipt_signature
 * check the signature over its exact bytes, and only then parses it. read_receipt collects
 * pointers to the twelve field values from either the array form or the object form, and
 * read_fields converts them. passes_acceptance then applies the value rules. kPackages maps
 * package kinds to names in both directions.
 */
#include "updates/receipt.hpp"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "updates/minisign.hpp"
#include "util/json.hpp"

namespace tarn::updates {

namespace {

using nlohmann::json;

constexpr std::array<std::pair<PackageKind, std::string_view>, 4> kPackages = {{
    {PackageKind::app, "app"},
    {PackageKind::nsis, "nsis"},
    {PackageKind::deb, "deb"},
    {PackageKind::appimage, "appimage"},
}};

// The fields in the order of the array form.
constexpr std::array<std::string_view, 12> kFields = {
    "schema", "version", "build", "platform", "package", "artifact", "sha256", "bytes", "source_commit",
    "accepted", "acceptance_receipt_sha256", "beta"};
// The first eleven fields are required; only the twelfth, beta, may be missing.
constexpr std::size_t kRequiredFields = 11;

// ---- reading ----

// Depth of containers: a scalar is 0, an empty array or object 1. Stops
// counting once past the limit.
std::size_t depth(const json& value, std::size_t limit) {
  // A scalar adds nothing and each array or object adds one level. For example, [[1]] has depth 2:
  // the inner array is 0 + 1 and the outer is 1 + 1.
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  // Once the budget is used up, the value counts as one more level without its children being
  // visited. This keeps recursion bounded on deeply nested input.
  if (limit == 0) return 1;
  for (const auto& child : value) {
    deepest = std::max(deepest, depth(child, limit - 1));
    // Reaching the limit stops the scan of siblings, because the caller only compares the result
    // against the limit.
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

std::optional<std::uint64_t> read_unsigned(const json& value, std::uint64_t max) {
  // Only a whole number written without fraction or exponent reads as an
  // unsigned integer here; "1.0", "1e0" and "-1" do not.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

std::optional<std::string> read_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<PackageKind> read_package(const json& value) {
  if (value.is_string()) return package_from_name(value.get_ref<const std::string&>());
  // The object form of a package needs exactly one member with a null value. Its key is then
  // looked up like the plain string form.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return package_from_name(value.begin().key());
  }
  return std::nullopt;
}

// Reads the fields from their values in field order; `beta` may be null
// (absent).
std::optional<Receipt> read_fields(const std::array<const json*, 12>& values) {
  Receipt receipt;
  const auto schema = read_unsigned(*values[0], std::numeric_limits<std::uint8_t>::max());
  auto version = read_text(*values[1]);
  const auto build = read_unsigned(*values[2], std::numeric_limits<std::uint64_t>::max());
  auto platform = read_text(*values[3]);
  const auto package = read_package(*values[4]);
  auto artifact = read_text(*values[5]);
  auto sha256 = read_text(*values[6]);
  const auto bytes = read_unsigned(*values[7], std::numeric_limits<std::uint64_t>::max());
  auto source_commit = read_text(*values[8]);
  const auto accepted = read_bool(*values[9]);
  auto acceptance = read_text(*values[10]);
  // A null pointer marks beta as absent, and absent reads as false. A beta that is present but not
  // a boolean still fails.
  const auto beta = values[11] ? read_bool(*values[11]) : std::optional<bool>(false);
  // Every field is read before any is checked, and one missing or mistyped value rejects the whole
  // receipt.
  if (!schema || !version || !build || !platform || !package || !artifact || !sha256 || !bytes || !source_commit ||
      !accepted || !acceptance || !beta) {
    return std::nullopt;
  }
  receipt.schema = static_cast<std::uint8_t>(*schema);
  receipt.version = std::move(*version);
  receipt.build = *build;
  receipt.platform = std::move(*platform);
  receipt.package = *package;
  receipt.artifact = std::move(*artifact);
  receipt.sha256 = std::move(*sha256);
  receipt.bytes = *bytes;
  receipt.source_commit = std::move(*source_commit);
  receipt.accepted = *accepted;
  receipt.acceptance_receipt_sha256 = std::move(*acceptance);
  receipt.beta = *beta;
  return receipt;
}

bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

}  // namespace

std::string_view package_name(PackageKind kind) {
  for (const auto& [k, name] : kPackages) {
    if (k == kind) return name;
  }
  return {};
}

std::optional<PackageKind> package_from_name(std::string_view name) {
  for (const auto& [kind, known] : kPackages) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

std::optional<Receipt> read_receipt(std::string_view text) {
  auto parsed = tarn::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const json& document = *parsed;
  // The limit passed is one more than allowed, so depth can report a value above kMaxReceiptDepth
  // without scanning deeper. For example, a document 129 levels deep is refused.
  if (depth(document, kMaxReceiptDepth + 1) > kMaxReceiptDepth) return std::nullopt;
  std::array<const json*, 12> values{};
  if (document.is_array()) {
    // The array form fills the slots by position. With 11 elements the beta slot stays null, which
    // read_fields treats as absent.
    if (document.size() < kRequiredFields || document.size() > kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < document.size(); ++i) values[i] = &document[i];
  } else if (document.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const auto found = document.find(std::string(kFields[i]));
      if (found == document.end()) {
        // Only the known field names are looked up, so unknown members are ignored. A missing
        // required member ends the read.
        if (i < kRequiredFields) return std::nullopt;
        continue;
      }
      values[i] = &*found;
    }
  } else {
    return std::nullopt;
  }
  // An explicit null beta counts as absent, as in the array form's short row.
  if (values[11] && values[11]->is_null()) values[11] = nullptr;
  return read_fields(values);
}

bool passes_acceptance(const Receipt& receipt) {
  // Either flag is enough here, so a beta build passes without accepted being set.
  if (receipt.schema != 1 || !(receipt.accepted || receipt.beta) || receipt.build == 0) return false;
  if (receipt.bytes < 1 || receipt.bytes > kMaxArtifactBytes) return false;
  if (!is_hex_of_length(receipt.sha256, 64) || !is_hex_of_length(receipt.acceptance_receipt_sha256, 64) ||
      !is_hex_of_length(receipt.source_commit, 40)) {
    return false;
  }
  // Rejecting slashes, backslashes and line breaks keeps the artifact a single bare name on one
  // line.
  return !receipt.artifact.empty() && receipt.artifact.find_first_of("/\\\r\n") == std::string::npos;
}

Result<Receipt> verify_update_receipt(const nlohmann::json& description, std::string_view key_text) {
  if (!description.is_object()) return fail(std::string(kNoReceipt));
  const auto receipt = description.find("receipt");
  if (receipt == description.end() || !receipt->is_string() ||
      receipt->get_ref<const std::string&>().size() > kMaxReceiptBytes) {
    return fail(std::string(kNoReceipt));
  }
  const auto signature = description.find("receipt_signature");
  if (signature == description.end() || !signature->is_string()) return fail(std::string(kNoReceiptSignature));
  const std::string& text = receipt->get_ref<const std::string&>();
  auto verified = verify_receipt_signature(text, signature->get_ref<const std::string&>(), key_text);
  if (!verified) return fail(std::move(verified).error());
  // The receipt is parsed only after its signature has verified over this same text, so no
  // unverified receipt is ever read.
  auto read = read_receipt(text);
  if (!read) return fail(std::string(kInvalidReceipt));
  if (!passes_acceptance(*read)) return fail(std::string(kNotAccepted));
  return std::move(*read);
}

}  // namespace tarn::updates
