/*
 * Reads the import receipt from the data folder and turns it into an ImportReport through a table
 * of typed field readers. read_import_receipt opens the file without blocking, read_receipt_text
 * checks its type and size and reads it, and parse_import_report parses it strictly and applies
 * kFields by key or by position; the version is judged only afterwards. Last, import_running tests
 * the shared import lock and, while it is held, the answer's state becomes "running".
 * write_import_report writes the same fields in kFields order.
 */
#include "heron_import/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tarn::heron_import {

namespace {

using nlohmann::json;

// ---- the fields ----

// The fields in their written order, each with the reader of its type.
using FieldReader = bool (*)(const json& value, ImportReport& report);

// Examples: 5 reads as 5; -1 and 1.5 are refused; for the 32-bit version, 4294967296 passes the
// first test and is refused by the range check below.
template <class T>
bool read_unsigned(const json& value, T& out) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    number = 0;  // "-0"
  } else {
    return false;  // negative, fractional, beyond 64 bits (read as a float) or not a number
  }
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

bool read_text(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// `out` is replaced only once every item has proved to be text; one non-text item refuses the
// whole list.
bool read_texts(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  std::vector<std::string> texts;
  for (const json& item : value) {
    if (!item.is_string()) return false;
    texts.push_back(item.get<std::string>());
  }
  out = std::move(texts);
  return true;
}

struct Field {
  std::string_view key;
  FieldReader read;
};

// The order here is both the written order and the positional order of the array form; its nine
// entries are the array's size limit.
const std::array<Field, 9> kFields = {{
    {"version", [](const json& v, ImportReport& r) { return read_unsigned(v, r.version); }},
    {"ran",
     [](const json& v, ImportReport& r) {
       if (!v.is_boolean()) return false;
       r.ran = v.get<bool>();
       return true;
     }},
    {"state", [](const json& v, ImportReport& r) { return read_text(v, r.state); }},
    {"session", [](const json& v, ImportReport& r) { return read_text(v, r.session); }},
    {"updated_at", [](const json& v, ImportReport& r) { return read_unsigned(v, r.updated_at); }},
    {"imported", [](const json& v, ImportReport& r) { return read_texts(v, r.imported); }},
    {"already_present", [](const json& v, ImportReport& r) { return read_texts(v, r.already_present); }},
    {"skipped", [](const json& v, ImportReport& r) { return read_texts(v, r.skipped); }},
    {"unreadable", [](const json& v, ImportReport& r) { return read_texts(v, r.unreadable); }},
}};

// ---- the file ----

enum class Opened { file, missing, failed };

Opened open_receipt(const std::filesystem::path& path, UniqueFd& fd) {
  // O_NONBLOCK lets opening a FIFO return at once instead of waiting for a writer.
  fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd) return Opened::file;
  // Only ENOENT counts as no receipt; any other failure, such as a refused permission, is an open
  // failure.
  return errno == ENOENT ? Opened::missing : Opened::failed;
}

// At most kReceiptSizeLimit bytes of a regular file whose size is within it.
Result<std::string> read_receipt_text(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(std::string(kReceiptUnreadable));
  // The size is judged before the type; a file of exactly kReceiptSizeLimit bytes passes.
  if (info.st_size > static_cast<off_t>(kReceiptSizeLimit)) return fail(std::string(kReceiptTooLarge));
  // A folder, FIFO or device under the name is no receipt.
  if (!S_ISREG(info.st_mode)) return fail(std::string(kReceiptUnreadable));

  std::string text;
  char chunk[64 * 1024];
  // The cap holds even if the file grew after fstat: reading stops at kReceiptSizeLimit bytes.
  while (text.size() < kReceiptSizeLimit) {
    const std::size_t want = std::min(sizeof chunk, kReceiptSizeLimit - text.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kReceiptUnreadable));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// Tests the import lock without waiting; true when an import holds it.
bool import_running() {
  // try_to_lock never waits; a lock it does get is released at once when `lock` goes out of scope.
  std::unique_lock lock(import_lock(), std::try_to_lock);
  return !lock.owns_lock();
}

}  // namespace

ImportReport not_started_report() {
  ImportReport report;
  report.version = kReportVersion;
  report.state = "not_started";
  report.session = "fresh_sign_in";
  return report;
}

std::string write_import_report(const ImportReport& report) {
  // ordered_json keeps insertion order, so the keys come out in field order.
  nlohmann::ordered_json out;
  out["version"] = report.version;
  out["ran"] = report.ran;
  out["state"] = report.state;
  out["session"] = report.session;
  out["updated_at"] = report.updated_at;
  out["imported"] = report.imported;
  out["already_present"] = report.already_present;
  out["skipped"] = report.skipped;
  out["unreadable"] = report.unreadable;
  return out.dump();
}

Result<ImportReport> parse_import_report(std::string_view text) {
  // The reader would skip a byte-order mark, which is not JSON white space.
  if (text.starts_with(kUtf8ByteOrderMark)) return fail(std::string(kReceiptUnreadable));
  // parse_strict refuses a member named twice, which a plain parse would let the later one win.
  auto parsed = tarn::json::parse_strict(text);
  if (!parsed) return fail(std::string(kReceiptUnreadable));
  const json& value = parsed.value();
  ImportReport report;
  if (value.is_object()) {
    for (const Field& field : kFields) {
      // An absent key leaves the field's default; keys not in kFields are never looked at.
      const auto it = value.find(field.key);
      if (it != value.end() && !field.read(*it, report)) return fail(std::string(kReceiptUnreadable));
    }
    return report;
  }
  // Example: [2, true] gives version 2 and ran true with every later field empty; an array of ten
  // values is refused.
  if (value.is_array() && value.size() <= kFields.size()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!kFields[i].read(value[i], report)) return fail(std::string(kReceiptUnreadable));
    }
    return report;
  }
  return fail(std::string(kReceiptUnreadable));
}

Result<std::optional<ImportReport>> read_import_receipt(const std::filesystem::path& data_dir) {
  std::optional<ImportReport> report;
  UniqueFd fd;
  switch (open_receipt(data_dir / kReceiptFileName, fd)) {
    case Opened::failed:
      return fail(std::string(kReceiptOpenFailed));
    case Opened::missing:
      break;
    case Opened::file: {
      auto text = read_receipt_text(fd.get());
      if (!text) return fail(std::move(text).error());
      auto parsed = parse_import_report(*text);
      if (!parsed) return fail(std::move(parsed).error());
      // A well-formed receipt of another version, say 1, answers kReceiptVersionUnsupported rather
      // than kReceiptUnreadable.
      if (parsed->version != kReportVersion) return fail(std::string(kReceiptVersionUnsupported));
      report = std::move(parsed).value();
      break;
    }
  }
  // Example: no receipt file while an import holds the lock answers the not-started report with
  // state "running".
  if (import_running()) {
    if (!report) report = not_started_report();
    report->state = std::string(kRunningState);
  }
  return report;
}

std::mutex& import_lock() {
  static std::mutex* lock = new std::mutex;  // outlives every static destructor
  return *lock;
}

}  // namespace tarn::heron_import
