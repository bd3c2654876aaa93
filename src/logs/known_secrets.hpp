// The secret values this process holds, hidden by their value. The vault
// hands every secret it stores or reads here, and the credential payload
// every secret it carries; the scrubbers then hide each occurrence of such a
// value before they judge the text by its words, whatever stands around it.
//
// A value is found as printed, percent-encoded (every common encoder's set of
// kept characters, hex digits in either case, "+" for a blank in forms) and
// string-escaped once or twice (JSON, with or without escaped non-ASCII, and
// Python's repr in either quote). All forms of all values are found in one
// pass over the text, linear in its length, whatever the values are.
//
// Values shorter than kShortestHeldSecret bytes are not kept: too many words
// of prose would match them. The values live in this process's memory only,
// are never written anywhere, and are wiped when the process exits (and when
// a test forgets them). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::logs {

inline constexpr std::size_t kShortestHeldSecret = 8;

// Keeps `value` for the life of the process; shorter values are ignored.
void hold_secret(std::string_view value);

// Writes `text` with every held value (in any of its forms) replaced by
// `marker` into `out` and answers true; where no held value occurs, answers
// false and leaves `out` alone. Runs of values that overlap or touch become
// one marker.
bool hide_held_secrets(std::string_view text, std::string_view marker, std::string& out);

// Where held values (in any of their forms) occur in `text`, as [begin, end)
// byte offsets in order; runs that overlap or touch are one. Empty where none
// occurs.
std::vector<std::pair<std::size_t, std::size_t>> held_secret_spans(std::string_view text);

namespace testing {
// Wipes and drops every held value.
void forget_held_secrets();
// The forms one value is searched in, for tests that print them.
std::size_t held_form_count();
}  // namespace testing

}  // namespace tarn::logs
