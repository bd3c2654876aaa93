// The secret values this process holds, hidden by their value. The vault
// hands every secret it stores or reads here, and the credential payload
// every secret it carries; the scrubbers then hide each occurrence of such a
// value before they judge the text by its words, whatever stands around it.
//
// A value is found as printed and upper-cased; percent-encoded (every common
// encoder's set of kept characters, "+" for a blank in forms); string-escaped
// once or twice (JSON, with or without escaped non-ASCII, Python's repr in
// either quote, a bytes repr); shell-quoted around a "'"; in standard or
// URL-safe base64, padded or not, alone or inside a longer base64 text at
// any of its three alignments (a base64 match hides its whole run); in hex;
// folded over lines; and cut short with "..." or "…" after 16 bytes of it.
//
// Every form is held itself, never read through the text's escapes, so no
// byte before or after a printed value can hide it: the text and the forms
// are read alike with backslashes, blanks and line breaks passed over and
// letters in one case. All forms of all values are found in one pass over
// the text, linear in its length. A value longer than kLongestWholeValue is
// held by its 16-byte runs: any 16 bytes of one of its forms in a row are
// hidden (with what overlaps them), while a shorter piece of it, or a word
// it merely contains, stays. A value longer than kLongestWithEveryForm is
// held as written, percent-encoded with RFC 3986's kept set (capital or small
// hex digits), in base64 and in hex only, so its build takes time and memory
// in proportion to it.
//
// Values shorter than kShortestHeldSecret bytes are not kept: too many words
// of prose would match them. The values live in this process's memory only,
// in buffers wiped when they are freed, and are never written anywhere. They
// are wiped at exit only once no logger is left (see HeldSecretsUse): the
// host's event log is such a logger and lives as long as the process, so in
// the host they stay until the process ends; a process without it (a tool, a
// test) wipes them at exit. Once they are wiped, a line scrubbed is hidden
// whole, since no value can be told from it, and a value held after that is
// not kept. Holding builds the search apart from the scrubbers, which never
// wait for a build. Safe to call from any thread, a thread's last moments
// included: a scrub after the thread's own buffers have ended (a logger's
// object that ends after them) takes buffers of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::logs {

inline constexpr std::size_t kShortestHeldSecret = 8;
inline constexpr std::size_t kLongestWholeValue = 64 * 1024;
inline constexpr std::size_t kLongestWithEveryForm = 1024 * 1024;

// Keeps `value` for the life of the process; shorter values are ignored.
// Hidden from the moment this returns, unless a HoldTogether on this thread
// is open: then from the moment the outermost one closes. A value already
// held returns at once, whatever build is under way.
void hold_secret(std::string_view value);

// While one lives, this thread's holds are gathered and held in one build
// when the outermost closes: reading many values at once (the vault's
// entries at start-up, a record's members) costs one build, not one each.
class HoldTogether {
 public:
  HoldTogether();
  ~HoldTogether();
  HoldTogether(const HoldTogether&) = delete;
  HoldTogether& operator=(const HoldTogether&) = delete;
};

// A logger keeps one while it may still write: the held values are wiped at
// exit only when the last of these is gone (or at exit if none is left).
class HeldSecretsUse {
 public:
  HeldSecretsUse();
  ~HeldSecretsUse();
  HeldSecretsUse(const HeldSecretsUse&) = delete;
  HeldSecretsUse& operator=(const HeldSecretsUse&) = delete;
};

// Writes `text` with every held value (in any of its forms) replaced by
// `marker` into `out` and answers true; where no held value occurs, answers
// false and leaves `out` alone. Runs of values that overlap or touch become
// one marker.
bool hide_held_secrets(std::string_view text, std::string_view marker, std::string& out);

// Where held values (in any of their forms) occur in `text`, as [begin, end)
// byte offsets in order; runs that overlap or touch are one. Empty where none
// occurs; the whole text once the values were wiped at exit.
std::vector<std::pair<std::size_t, std::size_t>> held_secret_spans(std::string_view text);

namespace testing {
// Wipes and drops every held value.
void forget_held_secrets();
// The forms the held values are searched in, for tests that print them.
std::size_t held_form_count();
// How many searches were built since the process began.
std::size_t held_search_builds();
// The values are wiped as at exit; answers whether they were (no logger left).
bool wipe_held_secrets_as_at_exit();

// While one lives, a build that begins waits, holding its place as the one
// build under way, until release() (or the gate's end). At
// before_build_lock, a hold waits instead once it has looked at the exit
// wipe the first time and before it takes the build's lock.
class BuildGate {
 public:
  enum class At { build, before_build_lock };
  explicit BuildGate(At at = At::build);
  ~BuildGate();
  BuildGate(const BuildGate&) = delete;
  BuildGate& operator=(const BuildGate&) = delete;
  // Returns once a build waits at the gate.
  void wait_for_build();
  void release();
};
}  // namespace testing

}  // namespace tarn::logs
