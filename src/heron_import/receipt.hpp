// The earlier desktop edition's import report and the receipt file that
// holds the last one. On this platform nothing is ever imported: the host
// never writes or deletes the receipt, it only reads whatever lies in the
// data folder under kReceiptFileName, by strict rules, so that a receipt it
// cannot vouch for is refused rather than half-read.
//
// The receipt is outside input: it is read with the strict JSON reader (a
// member named twice is refused), every field is typed exactly, and no error
// text carries any of its content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarn::heron_import {

inline constexpr std::string_view kReceiptFileName = "heron-import-receipt.json";
inline constexpr std::size_t kReceiptSizeLimit = 1'048'576;
inline constexpr std::uint32_t kReportVersion = 2;

inline constexpr std::string_view kReceiptOpenFailed =
    "The Heron import receipt is unreadable. Retry import to replace it.";
inline constexpr std::string_view kReceiptUnreadable = "Import receipt is unreadable.";
inline constexpr std::string_view kReceiptTooLarge = "Import receipt exceeds its size limit.";
inline constexpr std::string_view kReceiptVersionUnsupported = "Import receipt version is not supported.";
inline constexpr std::string_view kReceiptReadFailed = "Import receipt could not be read.";

// The state shown while an import holds the import lock.
inline constexpr std::string_view kRunningState = "running";

// Fields in their written order. A receipt's missing field is its type's
// empty value.
struct ImportReport {
  std::uint32_t version = 0;
  bool ran = false;
  std::string state;
  std::string session;
  std::uint64_t updated_at = 0;
  std::vector<std::string> imported;
  std::vector<std::string> already_present;
  std::vector<std::string> skipped;
  std::vector<std::string> unreadable;
  bool operator==(const ImportReport&) const = default;
};

// Version 2, not run, "not_started", "fresh_sign_in", 0 and empty lists.
ImportReport not_started_report();

// The JSON object with the keys in the field order, as text.
std::string write_import_report(const ImportReport& report);

// One JSON value and nothing but white space after it: an object (keys in
// any order, unknown keys skipped, a repeated key refused) or an array of
// at most nine values in field order (missing trailing ones empty). Texts,
// booleans, lists of texts, and integers from 0 within 32 or 64 bits.
// Any failure answers kReceiptUnreadable. The version is not judged here.
Result<ImportReport> parse_import_report(std::string_view text);

// Reads the receipt of `data_dir`: none when there is no file, a report, or
// one of the error texts above. Opens without blocking, so that a FIFO put
// under the name reads as unreadable instead of holding the thread; reads at
// most kReceiptSizeLimit bytes after a size check. On the way to a report
// (or none) it tests the import lock: while it is held the report, or the
// not-started report when there is none, is answered with kRunningState.
// Blocking.
Result<std::optional<ImportReport>> read_import_receipt(const std::filesystem::path& data_dir);

// The process-wide import lock: one holder at a time. Only the receipt read
// touches it in this host, taking and releasing it at once.
std::mutex& import_lock();

}  // namespace tarn::heron_import
