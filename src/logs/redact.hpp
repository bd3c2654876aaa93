// The two scrubbers. redact_secrets judges whole words and writes "[redacted]",
// "[url]" and "[email]"; it guards the process log, core event details and
// status texts, the bootstrap answer and the diagnostic report, and runs
// after redact_log_text on event-log details and the report's log lines.
// redact_log_text scans one line and writes "«redacted»", "«url»", "«email»"
// and "«sym»". Both hide the values the host holds (logs/known_secrets.hpp)
// first, rewrite the home folder to "~", and hide every credential value the
// table of shapes finds (a key word's value, a credential header's, a
// record's value member, a cookie, curl's credential flags) in time linear
// in the text; the text around a value stays. Neither fails; bytes that are
// not UTF-8 pass through as they are.
//
// How each part decides lives beside it in logs/redact/: the word rules of
// redact_secrets (words.hpp), credential headers (headers.hpp), the table's
// rows with the forms each hides and the prose each keeps (rows.hpp), the
// engine that finds their values (engine.hpp), records and cookies
// (records.hpp), and the passes of redact_log_text (log_text.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::logs {

// Every occurrence of the home folder (compared ASCII-case-insensitively,
// left to right, without overlaps) becomes "~", for three spellings in turn:
// backslashes doubled, backslashes as "/", and as given.
std::string rewrite_home(std::string_view text, std::optional<std::string_view> home);

// With the home folder of paths::home_dir_text().
std::string redact_secrets(std::string_view text);
std::string redact_secrets(std::string_view text, std::optional<std::string_view> home);

// One line.
std::string redact_log_text(std::string_view line, std::optional<std::string_view> home);

// The tokens the scrubbers' shapes are made of: every name, member, flag and
// repr word of the credential table, its separators, quotes and escapes, and
// what the hand-written rules (links, addresses, long tokens, symbols, the
// home folder) turn on. Tests and the bench build their texts from these, so
// a shape added to the table is measured before anyone lists it.
std::vector<std::string> scrubber_vocabulary();

// Line by line (split on LF): lines of the core's tool and browser loggers
// (" tarnagent.tools ", " tarnagent.browser ") are dropped, the rest scrubbed.
std::string redact_log_lines(std::string_view text, std::optional<std::string_view> home);

}  // namespace tarn::logs
