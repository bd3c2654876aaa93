/*
 * Parses a stored response head in a fixed order. It splits the head on CR LF, checks the status
 * line, then scans the header lines for exactly one Content-Length, refusing any transfer
 * encoding. It then bounds that length by the smaller of the caller's limit and kMaxCoreBodyBytes.
 * Every refusal returns one of the fixed texts below.
 */
#include "core/response_head.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tarn::core {
namespace {

constexpr std::string_view kHeadInvalid = "Invalid core response header.";
constexpr std::string_view kNoStatus = "Missing core response status.";
constexpr std::string_view kBadVersion = "Invalid core HTTP version.";
constexpr std::string_view kBadStatus = "Invalid core response status.";
constexpr std::string_view kRedirect = "Core redirects are refused.";
constexpr std::string_view kTransferEncoding = "Unexpected core transfer encoding.";
constexpr std::string_view kDuplicateLength = "Duplicate core response length.";
constexpr std::string_view kBadLength = "Invalid core response length.";
constexpr std::string_view kNoLength = "Core response has no bounded length.";
constexpr std::string_view kTooLarge = "Core response is too large.";

}  // namespace

Result<CoreResponseHead> parse_core_response_head(std::string_view head, std::uint64_t max_response_bytes) {
  if (!is_valid_utf8(head)) return fail(std::string(kHeadInvalid));
  std::vector<std::string_view> lines;
  // Each pass pushes at least one piece, so lines is never empty and front() is safe. A head
  // ending in CR LF leaves an empty last piece, which the header loop skips.
  for (std::size_t start = 0;;) {
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  if (lines.front().empty()) return fail(std::string(kNoStatus));

  const auto words = split_ascii_words(lines.front());
  if (words.empty() || (words[0] != "HTTP/1.0" && words[0] != "HTTP/1.1")) return fail(std::string(kBadVersion));
  // A status line with only a version has no second word and falls through to kBadStatus, the same
  // as a non-numeric status.
  const auto status = words.size() > 1 ? parse_unsigned_decimal(words[1]) : std::nullopt;
  if (!status || *status < 100 || *status > 599) return fail(std::string(kBadStatus));
  // Any 3xx status is refused here, before the headers are read.
  if (*status >= 300 && *status <= 399) return fail(std::string(kRedirect));

  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(std::string(kHeadInvalid));
    const std::string_view name = line.substr(0, colon);
    if (equals_ascii_ignoring_case(name, "transfer-encoding")) return fail(std::string(kTransferEncoding));
    if (equals_ascii_ignoring_case(name, "content-length")) {
      // A second Content-Length is refused even when both carry the same value.
      if (length) return fail(std::string(kDuplicateLength));
      length = parse_unsigned_decimal(trim_ascii(line.substr(colon + 1)));
      if (!length) return fail(std::string(kBadLength));
    }
  }
  if (!length) return fail(std::string(kNoLength));
  // With max_response_bytes 65,536 the bound is min(65,536, 67,108,864) = 65,536, so a length of
  // 70,000 fails as too large.
  if (*length > std::min(max_response_bytes, kMaxCoreBodyBytes)) return fail(std::string(kTooLarge));
  // The status is at most 599 at this point, so it fits the 16-bit field.
  return CoreResponseHead{static_cast<std::uint16_t>(*status), *length};
}

}  // namespace tarn::core
