/*
 * Builds the plain-text diagnostic report and the small facts it cites. compose_report reads the
 * core's state and capability answers as JSON and tolerates anything unreadable. It formats the
 * account, version and capability lines with the helpers above it, then appends app events, core
 * log lines and the stderr tail, each passed through redact_secrets. read_core_log_tail and
 * env_file_fact read the file system, while the date and id helpers only compute. Finally the
 * whole text goes through hide_held_secrets and is repaired to valid UTF-8.
 */
#include "diagnostics/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tarn::diagnostics {
namespace {

constexpr std::string_view kHeader = "=== TARNAGENT DIAGNOSTIC REPORT ===\n";
constexpr std::string_view kNoEvents = "(none recorded this launch)\n";
constexpr std::string_view kNoCoreLog = "(no core log yet)\n";
constexpr std::string_view kCleanStderr = "(clean — the core has not written to stderr)\n";
constexpr std::string_view kUnknown = "?";
// Labels shorter than 14 characters are padded to that width, so "capability" (10) gets 4 spaces
// plus the separating space and every value starts in the same column.
constexpr std::size_t kLabelWidth = 14;

// English month abbreviations of our own: GTK sets the process locale.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days) {
  // The day count is shifted so that years begin in March and eras are 400-year blocks of 146097
  // days. For days = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year
  // 369+1600+1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Because a March-based year holds January and February, those two months belong to the next
  // calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // The quotient is rounded toward minus infinity, so floor_div(-1, 86400) is -1 and one second
  // before the epoch falls on 31 Dec 1969.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::int64_t> parse_signed_seconds(std::string_view text) {
  bool negative = false;
  // At most one sign is accepted, and there is no whitespace, so "", "+" and " 5" all give
  // nullopt.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The check keeps value*10 - digit at or above kMin. "9223372036854775808" reaches exactly
    // kMin, which is kept only with a leading minus.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string string_member(const nlohmann::json& object, std::string_view name) {
  // Non-objects, missing members and non-string values all print as "?", so a numeric model name
  // shows "?".
  if (!object.is_object()) return std::string(kUnknown);
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string(kUnknown);
  return it->get<std::string>();
}

bool exactly_true(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  // Only a JSON boolean true counts; the string "true" and the number 1 both give false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t truncated_uptime(const nlohmann::json& object) {
  if (!object.is_object()) return 0;
  const auto it = object.find("uptime_s");
  if (it == object.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      // An unsigned value above the int64 maximum is clamped to that maximum.
      return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
  }
  // Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3, and values beyond the int64
  // range are clamped.
  const double value = std::trunc(it->get<double>());
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// A body read as JSON; anything unreadable stands as null (no object).
nlohmann::json read_body(const std::optional<std::string>& body) {
  // A missing body and an unparsable one both give null, so callers that care must test the
  // optional itself.
  if (!body) return nullptr;
  return json::parse_or_null(*body);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

void append_fact(std::string& text, std::string_view label, std::string_view value) {
  text += label;
  // A label of 14 or more characters gets no padding, only the single space.
  if (label.size() < kLabelWidth) text.append(kLabelWidth - label.size(), ' ');
  text += ' ';
  text += value;
  text += '\n';
}

}  // namespace

std::string report_id_from_bytes(const std::array<unsigned char, 4>& bytes) {
  char out[16];
  // Bytes {0x0a, 0xff, 0x00, 0x12} give "TA-0aff-0012", which is 12 characters plus the terminator
  // inside the 16-byte buffer.
  std::snprintf(out, sizeof out, "TA-%02x%02x-%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return out;
}

std::string new_report_id() {
  const std::string raw = random_bytes(4);
  std::array<unsigned char, 4> bytes{};
  // If fewer than 4 random bytes come back, the remaining bytes stay zero.
  for (std::size_t i = 0; i < bytes.size() && i < raw.size(); ++i) bytes[i] = static_cast<unsigned char>(raw[i]);
  return report_id_from_bytes(bytes);
}

std::string format_since_date(std::string_view seconds) {
  const auto value = parse_signed_seconds(seconds);
  if (!value) return std::string(kNoDate);
  const CivilDate date = civil_from_days(floor_div(*value, 86400));
  // Dates outside years 1 to 9999 fall back to kNoDate; "0" gives "1 Jan 1970".
  if (date.year < 1 || date.year > 9999) return std::string(kNoDate);
  return std::to_string(date.day) + " " + std::string(kMonths[date.month - 1]) + " " + std::to_string(date.year);
}

std::string format_capability_flags(const nlohmann::json& capabilities) {
  if (!capabilities.is_object()) return {};
  std::vector<std::string> flags;
  for (const auto& [name, value] : capabilities.items()) {
    // Only a boolean true prints OK, and the sort orders by the full text, so {"b": true, "a": 1}
    // gives "a NO · b OK".
    flags.push_back(name + (value.is_boolean() && value.get<bool>() ? " OK" : " NO"));
  }
  std::sort(flags.begin(), flags.end());
  return join(flags, " · ");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(moment.time_since_epoch());
  const std::int64_t total = since.count();
  const std::int64_t secs = floor_div(total, 1'000'000'000);
  // Because secs is floored, nanos stays in [0, 1e9); -0.5 s gives secs -1 and nanos 500000000,
  // printed as 23:59:59.500.
  const std::int64_t nanos = total - secs * 1'000'000'000;
  std::string text = format_utc_time(static_cast<std::time_t>(secs), "%Y-%m-%dT%H:%M:%S");
  char fraction[32];
  // The shortest of 0, 3, 6 or 9 digits that loses nothing is chosen: 1.5 s prints ".500" and 250
  // µs prints ".000250".
  if (nanos == 0) {
    fraction[0] = '\0';
  } else if (nanos % 1'000'000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else {
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  }
  return text + fraction + "+00:00";
}

std::string env_file_fact(const std::filesystem::path& env_file) {
  struct stat info {};
  // Any stat failure reads as "absent", and stat follows a symlink to its target.
  if (::stat(env_file.c_str(), &info) != 0) return "absent";
  const unsigned mode = static_cast<unsigned>(info.st_mode) & 0777u;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%o", mode);
  std::string fact = "mode " + std::string(digits);
  // Only group or other bits raise the warning: 600 and 400 pass, while 644 prints "mode 644 —
  // BROADER THAN 600".
  if ((mode & 0077u) != 0) fact += " — BROADER THAN 600";
  return fact;
}

std::vector<std::string> read_core_log_tail(const std::filesystem::path& path, std::optional<std::string_view> home) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat info {};
  // If fstat fails, the size counts as 0, so reading starts at the beginning of the file and the
  // first line is never dropped.
  const std::uintmax_t size = ::fstat(fd.get(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  const std::uintmax_t start = size > kCoreLogTailBytes ? size - kCoreLogTailBytes : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return {};
  std::string bytes;
  bytes.resize(kCoreLogTailBytes);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // An interrupted read is retried; end of file (0) stops the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  fd.reset();
  std::string text = utf8_lossy(bytes);
  // The first line is dropped only when reading began mid-file, since it may be a fragment.
  if (size > kCoreLogTailBytes) text = std::string(without_partial_first_line(text));
  const std::string scrubbed = logs::redact_log_lines(text, home);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= scrubbed.size()) {
    const auto end = scrubbed.find('\n', pos);
    const std::size_t stop = end == std::string::npos ? scrubbed.size() : end;
    // Empty segments are skipped, so blank lines never count toward kMaxReportLines.
    if (stop > pos) lines.emplace_back(scrubbed.substr(pos, stop - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // Only the newest kMaxReportLines lines are kept, in file order.
  if (lines.size() > kMaxReportLines) lines.erase(lines.begin(), lines.end() - kMaxReportLines);
  return lines;
}

std::string_view provider_word(std::string_view provider) {
  // The match is exact and case-sensitive; "Google" or "" both give "Account".
  if (provider == "google") return "Google";
  if (provider == "apple") return "Apple";
  return "Account";
}

// Log text arrives scrubbed by redact_log_lines, which looks for links,
// addresses and long tokens only; a second pass through redact_secrets also
// catches key-value secrets ("api_key=…") and the word after "Bearer" before
// any log text leaves the host.
ReportText compose_report(const ReportInputs& in) {
  const nlohmann::json state = read_body(in.state_body);
  // The state counts as present whenever a body arrived, even an unparsable one. That case prints
  // "? / ? · key present: no" and "uptime 0s".
  const bool have_state = in.state_body.has_value();

  std::string core_version = "not running";
  std::string llm_line = "unknown";
  std::string core_fact = in.core_state;
  if (have_state) {
    if (state.is_object() && state.contains("version") && state["version"].is_string()) {
      core_version = state["version"].get<std::string>();
    }
    const nlohmann::json llm = state.is_object() && state.contains("llm") ? state["llm"] : nlohmann::json();
    llm_line = string_member(llm, "provider") + " / " + string_member(llm, "model") +
               " · key present: " + (exactly_true(llm, "key_set") ? "yes" : "no");
    // Without a string "mode", the text of kNoDate is printed in its place.
    std::string mode = std::string(kNoDate);
    if (state.is_object() && state.contains("mode") && state["mode"].is_string()) mode = state["mode"].get<std::string>();
    core_fact += " · uptime " + std::to_string(truncated_uptime(state)) + "s · mode " + mode + " · caps_locked " +
                 (exactly_true(state, "caps_locked") ? "yes" : "no");
  }

  std::string account = "signed out";
  if (in.account) {
    account = in.account->email + " · " + std::string(provider_word(in.account->provider)) + " · since " +
              format_since_date(in.account->connected_since);
  }

  std::vector<std::string> capabilities;
  if (in.capability_body) {
    const nlohmann::json answer = read_body(in.capability_body);
    // A providers member that is missing or not an array yields no capability lines at all.
    if (answer.is_object() && answer.contains("providers") && answer["providers"].is_array()) {
      for (const auto& element : answer["providers"]) {
        const nlohmann::json caps =
            element.is_object() && element.contains("capabilities") ? element["capabilities"] : nlohmann::json();
        capabilities.push_back(string_member(element, "provider") + " · " + string_member(element, "status") + " · " +
                               format_capability_flags(caps));
      }
    }
  }

  ReportText out;
  std::string& text = out.text;
  text += kHeader;
  append_fact(text, "ref", in.report_id);
  append_fact(text, "generated", in.generated);
  append_fact(text, "app / core", in.app_version + " (build " + in.build_number + ") / " + core_version);
  append_fact(text, "os", "linux · x86_64");
  append_fact(text, "account", account);
  append_fact(text, "llm", llm_line);
  append_fact(text, "keys", in.keys.value_or(""));
  append_fact(text, "core", core_fact);
  append_fact(text, ".env", in.env_fact);
  append_fact(text, "data dir", logs::rewrite_home(in.data_dir.string(), in.home));
  append_fact(text, "vault", in.credentials_file ? "credentials file" : "Secret Service");
  // Each provider adds one "capability" line, in the order the core listed them.
  for (const auto& line : capabilities) append_fact(text, "capability", line);

  const std::size_t events = std::min(in.event_lines.size(), kMaxReportLines);
  out.app_events = events;
  text += "\n=== APP EVENTS (last " + std::to_string(events) + ") ===\n";
  if (events == 0) text += kNoEvents;
  // Starting at size - events keeps the newest lines in their original order; with no lines the
  // loop does not run.
  for (std::size_t i = in.event_lines.size() - events; i < in.event_lines.size(); ++i) {
    text += logs::redact_secrets(in.event_lines[i], in.home);
    text += '\n';
  }

  const std::size_t core_lines = std::min(in.core_lines.size(), kMaxReportLines);
  out.core_lines = core_lines;
  text += "\n=== CORE LOG (last " + std::to_string(core_lines) + " eligible lines) ===\n";
  if (core_lines == 0) text += kNoCoreLog;
  for (std::size_t i = in.core_lines.size() - core_lines; i < in.core_lines.size(); ++i) {
    text += logs::redact_secrets(in.core_lines[i], in.home);
    text += '\n';
  }

  text += "\n=== CORE STDERR (last 32 KB) ===\n";
  const std::string stderr_scrubbed = logs::redact_secrets(in.stderr_tail, in.home);
  // Scrubbing happens before trimming, so a tail that is only whitespace counts as clean.
  const std::string_view stderr_text = trim(stderr_scrubbed);
  if (stderr_text.empty()) {
    text += kCleanStderr;
  } else {
    text += stderr_text;
    text += '\n';
  }
  // The closing marker repeats the report id, so a pasted excerpt can be matched to its header.
  text += "\n=== END " + in.report_id + " ===\n";
  // A value the host holds is hidden wherever the report prints it, the
  // core's own facts included.
  if (std::string unheld; logs::hide_held_secrets(text, "[redacted]", unheld)) text = std::move(unheld);
  // The text travels as a JSON string and its byte count is checked against
  // its UTF-8 form: any stray byte from a process's output is replaced.
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  return out;
}

}  // namespace tarn::diagnostics
