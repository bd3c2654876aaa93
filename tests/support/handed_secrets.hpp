// For the tests of the roads that hand a secret to the core: whether a value
// is held as one of the host's secrets at this moment, and whether a line
// the core printed with it shows it after the scrubbers' roads (app.log's,
// one line's as the event log scrubs it, and line by line as the report
// scrubs the core's log and its standard error).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logs/known_secrets.hpp"
#include "logs/redact.hpp"

namespace tarn::test {

inline bool is_held(std::string_view value) {
  std::string out;
  const std::string text = "seen: " + std::string(value);
  return tarn::logs::hide_held_secrets(text, "#", out) && out.find(value) == std::string::npos;
}

// The first road on which `line` still shows `value`, or none.
inline std::optional<std::string> road_showing(std::string_view line, std::string_view value) {
  const std::pair<const char*, std::string> roads[] = {
      {"app.log", tarn::logs::redact_secrets(line, std::nullopt)},
      {"event log", tarn::logs::redact_log_text(line, std::nullopt)},
      {"report", tarn::logs::redact_log_lines(line, std::nullopt)},
  };
  for (const auto& [name, out] : roads) {
    if (out.find(value) != std::string::npos) return std::string(name) + ": " + out;
  }
  return std::nullopt;
}

}  // namespace tarn::test
