// The diagnostic report: a plain-text account of the host's state that a user
// may read and send to support. It carries no secret value, researched
// subject, link or third party's address: log text arrives scrubbed, the
// launch error passes redact_secrets, credentials appear only as present or
// absent and the home folder is written "~". The core's own values (its
// version, LLM provider and model, mode and capability lines) come from the
// product's sealed core and enter as given; scrubbing them would turn a long
// model id into "[redacted]".
//
// Everything here is synchronous and free of the application: the command
// body gathers the sources (core calls, vault, account) and hands them over
// as ReportInputs, so whole texts can be compared in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarn::diagnostics {

inline constexpr std::size_t kMaxReportLines = 200;
inline constexpr std::uintmax_t kCoreLogTailBytes = 512'000;
inline constexpr std::string_view kCoreLogFile = "logs/tarnagent.log";

inline constexpr std::string_view kReportNote =
    "Scrubbed by design: contains no secret values, researched subjects, URLs, or third-party addresses.";
inline constexpr std::string_view kStderrPlaceholder = "[scrubbed; see text]";
inline constexpr std::string_view kNoDate = "—";
inline constexpr std::string_view kLocalTimePattern = "%Y-%m-%d %H:%M:%S %z";

// "TA-" and the four bytes as lower-case hex, in two groups of two bytes.
std::string report_id_from_bytes(const std::array<unsigned char, 4>& bytes);
// The same with four bytes from the operating system's random source.
std::string new_report_id();

// Signed Unix seconds ("+"/"-" then decimal digits only, within int64) as the
// UTC date "14 Nov 2023"; kNoDate for any other text or a year outside 1..9999.
std::string format_since_date(std::string_view seconds);

// Each member of an object as "name OK" (value exactly true) or "name NO",
// sorted as texts and joined by " · "; empty for anything but an object.
std::string format_capability_flags(const nlohmann::json& capabilities);

// RFC 3339 in UTC with "+00:00", the fraction written with 0, 3, 6 or 9
// digits as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point moment);

// The ".env" fact: "absent" when the file cannot be examined (links
// followed), else "mode 640" in octal, with " — BROADER THAN 600" when any
// group or other bit is set.
std::string env_file_fact(const std::filesystem::path& env_file);

// The core log's eligible lines (blocking): at most the last
// kCoreLogTailBytes of the file, lossy UTF-8, the partial first line dropped
// when the file is larger, scrubbed by redact_log_lines, split at "\n" with
// empty pieces skipped, the last kMaxReportLines. Empty when unreadable.
std::vector<std::string> read_core_log_tail(const std::filesystem::path& path, std::optional<std::string_view> home);

struct AccountFact {
  std::string email;
  std::string provider;
  std::string connected_since;
};

// What the builder gathered. The bodies are those of answers with status 200
// only; the event lines were scrubbed when written, the core lines and the
// stderr tail by the gatherer.
struct ReportInputs {
  std::string report_id;
  std::string generated;  // local time, kLocalTimePattern
  std::string app_version;
  std::string build_number;
  std::optional<std::string> home;
  std::filesystem::path data_dir;
  std::vector<std::string> event_lines;
  std::vector<std::string> core_lines;
  std::string core_state;
  std::string stderr_tail;
  std::optional<std::string> state_body;
  std::optional<std::string> capability_body;
  std::optional<AccountFact> account;
  std::optional<std::string> keys;  // none when the presence task failed
  std::string env_fact;
  bool credentials_file = false;
};

struct ReportText {
  std::string text;
  std::uint64_t app_events = 0;
  std::uint64_t core_lines = 0;
};

// The whole report text.
ReportText compose_report(const ReportInputs& inputs);

// The word for a stored sign-in provider: "Google", "Apple", else "Account".
std::string_view provider_word(std::string_view provider);

}  // namespace tarn::diagnostics
