// The word rules of redact_secrets (see words.hpp): how a key's name is
// folded and judged, and how one word is written.
#include "logs/redact/words.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "logs/redact/headers.hpp"
#include "logs/redact/text.hpp"
#include "util/secret_names.hpp"
#include "util/text.hpp"

namespace tarn::logs::scrub {
namespace {

// The parts of a word's Unicode lower-case form that the rules look at: every
// rule tests for ASCII text, and besides A-Z only KELVIN SIGN and CAPITAL I
// WITH DOT ABOVE lower-case into ASCII. Every other byte stays as it is, and
// a non-ASCII character never lower-cases into ASCII, so the tests below
// answer exactly as they would on the full lower-case form.
std::string lower_for_rules(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(word, pos);
    if (!cp) {
      out += word[start];
      pos = start + 1;
    } else if (*cp == 0x212A) {
      out += 'k';
    } else if (*cp == 0x0130) {
      out += "i\xCC\x87";
    } else {
      for (std::size_t i = start; i < pos; ++i) out += ascii_lower_char(word[i]);
    }
  }
  return out;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool ends_in_part(const KeyName& name, std::string_view end) {
  return (name.last_part() == end && name.last_part_apart) || (name.last_word() == end && name.last_word_apart);
}

// fold_key(key_of(word)).folded == folded, without making the folded text.
bool folds_to(std::string_view word, std::string_view folded) {
  std::size_t at = 0;
  for (const char c : key_of(word)) {
    if (c == '_' || c == '-' || c == ' ' || c == '\t') continue;
    if (at == folded.size() || ascii_lower_char(c) != folded[at]) return false;
    ++at;
  }
  return at == folded.size();
}

// Where the value of "key:value" or "key=value" written as one word begins:
// right after the first ":" or "=", when the text before it, without quotes,
// braces and brackets, is a key word ("client_secret:x", {"password":"x"})
// or ends a two-word key name with the word before ("api key=x").
std::optional<std::size_t> glued_value_start(const PreviousWord& previous, std::string_view word) {
  const std::size_t separator = word.find_first_of(":=");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string key;
  for (const char c : word.substr(0, separator)) {
    if (std::string_view("\"'{}[]").find(c) == std::string_view::npos) key += c;
  }
  if (!is_key_word(key) && !is_two_word_key(previous, key)) return std::nullopt;
  return separator + 1;
}

// The value glued to a key word, when there is one beyond separators.
bool has_glued_value(std::string_view word, std::size_t value_start) {
  return value_start < word.size() && !is_separator_word(word.substr(value_start));
}

// A long token glued to quotes, brackets, parentheses, commas or a ":"
// ('sk-...'}, (ghp_...), keys=['...'], /bot1:AA.../getUpdates): each run of
// token characters in the word is judged as a word of its own, and one of
// 32 or more that holds a letter and a digit is hidden; the rest stays.
std::string hide_long_tokens_inside(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    if (!is_token_char(word[i])) {
      out += word[i++];
      continue;
    }
    std::size_t end = i;
    bool letter = false, digit = false;
    while (end < word.size() && is_token_char(word[end])) {
      digit = digit || (word[end] >= '0' && word[end] <= '9');
      letter = letter || (is_ascii_alnum(word[end]) && !(word[end] >= '0' && word[end] <= '9'));
      ++end;
    }
    if (end - i >= 32 && letter && digit && !is_path_of_words(word.substr(i, end - i))) {
      out += kRedacted;
    } else {
      out.append(word.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace

KeyName fold_key(std::string_view key) {
  KeyName name;
  name.folded.reserve(key.size());
  std::size_t part_start = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == ' ' || c == '\t') {
      part_start = i + 1;
      name.last_part_at = name.folded.size();
      name.last_word_at = name.folded.size();
      name.last_word_apart = true;
      continue;
    }
    const bool step = i > 0 && is_ascii_upper(c) &&
                      (is_ascii_lower_or_digit(key[i - 1]) ||
                       (is_ascii_upper(key[i - 1]) && i + 1 < key.size() && key[i + 1] >= 'a' && key[i + 1] <= 'z'));
    if (step) {
      part_start = i;
      name.last_part_at = name.folded.size();
    }
    name.folded += ascii_lower_char(c);
  }
  name.last_part_apart = part_start > 0;
  return name;
}

std::string_view key_of(std::string_view word) {
  constexpr std::string_view kTrim = "'\":=,";
  const auto first = word.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return {};
  const auto last = word.find_last_not_of(kTrim);
  return word.substr(first, last - first + 1);
}

// Names whose value is a secret, spelled out, and the vault's own secret
// names, all as fold_key writes them.
bool is_secret_name(std::string_view folded) {
  for (const std::string_view exact :
       {"token", "bearer", "secret", "apikey", "password", "passphrase", "passwd", "pwd", "authorization"}) {
    if (folded == exact) return true;
  }
  static const std::vector<std::string>& vault_names = *new std::vector<std::string>([] {
    std::vector<std::string> names;
    for (const std::string_view name : kGatewaySecretNames) names.push_back(fold_key(name).folded);
    return names;
  }());  // never destroyed: read while the process exits
  return std::find(vault_names.begin(), vault_names.end(), folded) != vault_names.end();
}

// A key word that is also a word of prose or of a shell: "pwd printed the
// folder", "passwd: password updated successfully", "test_pass rate". Its
// value is no value when it reads as prose (see is_prose_value).
bool is_weak_key_name(const KeyName& name) {
  if (name.folded == "pwd" || name.folded == "passwd") return true;
  for (const std::string_view end : {"pass", "pwd", "passwd"}) {
    if (ends_in_part(name, end)) return true;
  }
  return false;
}

bool is_key_name(const KeyName& name) {
  if (name.folded.empty()) return false;
  if (is_secret_name(name.folded)) return true;
  // "client_secret", "clientSecret" and "clientsecret" alike.
  for (const std::string_view end : {"token", "secret", "password", "passphrase"}) {
    if (name.folded.size() > end.size() && name.folded.ends_with(end)) return true;
  }
  // "key", "pass", "pwd" and "passwd" end too many plain words (monkey,
  // bypass) to count unless they stand apart: "_key", "api_key", "apiKey",
  // "DB_PASS", "MYSQL_PWD".
  for (const std::string_view end : {"key", "pass", "pwd", "passwd"}) {
    if (ends_in_part(name, end)) return true;
  }
  return false;
}

bool is_key_word(std::string_view word) { return is_key_name(fold_key(key_of(word))); }

PreviousWord previous_word_of(std::string_view word) {
  const KeyName name = fold_key(key_of(word));
  return {name.folded, is_key_name(name)};
}

// A secret's name written as two words: "api key", "Email Password:", or a
// key word followed by "key" ("secret key").
bool is_two_word_key_folded(const PreviousWord& previous, std::string_view current) {
  if (previous.folded.empty() || current.empty()) return false;
  if (current == "key" && previous.key_word) return true;
  return previous.folded.size() + current.size() <= kLongestName && is_secret_name(previous.folded + std::string(current));
}

bool is_two_word_key(const PreviousWord& previous, std::string_view word) {
  return is_two_word_key_folded(previous, fold_key(key_of(word)).folded);
}

// Names that begin with a key word yet name no secret: the second word is
// part of the name, not the first one's value. The desktop's Secret Service
// appears in our own warnings. `previous` is the word before, as written or
// folded.
bool names_no_secret(std::string_view previous, std::string_view word) {
  return folds_to(previous, "secret") && folds_to(word, "service");
}

// A word of nothing but separators and quotes, like the "=" in
// "password = hunter2" or the ":=", "=>" and "->" of other languages: it
// stands between a key word and its value.
bool is_separator_word(std::string_view word) {
  return !word.empty() && word.find_first_not_of(":=,\"'->") == std::string_view::npos;
}

NameKind judge_name(std::string_view name) {
  if (const auto blank = name.find_first_of(" \t"); blank != std::string_view::npos) {
    const std::string_view last = name.substr(blank + 1);
    const KeyName last_key = fold_key(last);
    if (is_header_name(last_key.folded)) return {false, true};
    const bool two_words = is_two_word_key(previous_word_of(name.substr(0, blank)), last);
    const bool last_alone = is_key_name(last_key);
    if (!two_words && last_key.folded == "pass") return {false, false, true, true};
    return {two_words || last_alone, false, !two_words && last_alone && is_weak_key_name(last_key)};
  }
  const KeyName key = fold_key(name);
  // A credential header is also a key word; the header comes first.
  if (is_header_name(key.folded)) return {false, true};
  if (key.folded == "pass") return {false, false, true, true};
  const bool key_word = is_key_name(key);
  return {key_word, false, key_word && is_weak_key_name(key)};
}

// The word at `begin` is made of small letters alone (with a full stop or
// comma after it), as prose is.
bool is_small_letter_word(std::string_view s, std::size_t begin) {
  std::size_t i = begin;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) ++i;
  return i > begin && (i == s.size() || s[i] == ' ' || s[i] == '\t' || is_line_break_byte(s[i]));
}

// The word at `begin` reads as prose after a header's name and blanks: small
// letters, or a capital and small letters ("Cookie Policy updated"), but no
// scheme of the Authorization header ("Authorization Bearer x").
bool is_prose_word(std::string_view s, std::size_t begin) {
  if (begin < s.size() && s[begin] >= 'A' && s[begin] <= 'Z') {
    const std::size_t end = std::min(s.find_first_of(" \t\r\n.,", begin), s.size());
    const KeyName word = fold_key(s.substr(begin, end - begin));
    for (const std::string_view scheme : {"bearer", "basic", "digest", "negotiate", "ntlm", "token", "hoba", "mutual"}) {
      if (word.folded == scheme) return false;
    }
    return is_small_letter_word(s, begin + 1);
  }
  return is_small_letter_word(s, begin);
}

// The value s[begin, end) of a weak key word reads as prose: two or more
// words of small letters alone ("password updated successfully").
bool is_prose_value(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t words = 0;
  std::size_t i = begin;
  while (i < end) {
    if (!is_small_letter_word(s, i)) return false;
    ++words;
    while (i < end && s[i] != ' ' && s[i] != '\t') ++i;
    while (i < end && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  return words >= 2;
}

// Words that answer whether a setting is there, never a password's value
// ("pass: yes", "DB_PASS: unset").
bool is_answer_word(std::string_view word) {
  for (const std::string_view answer : {"yes", "no", "true", "false", "none", "null", "nil", "unset", "empty", "missing",
                                        "required"}) {
    if (word == answer) return true;
  }
  return false;
}

// s[begin, end) is a folder written out ("/srv/app", "~/notes"): the shell's
// working folder under its name PWD.
bool is_folder_value(std::string_view s, std::size_t begin, std::size_t end) {
  if (end == begin || (s[begin] != '/' && s[begin] != '~')) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_name_char(s[i]) && s[i] != '/' && s[i] != '.' && s[i] != '~') return false;
  }
  return true;
}

// `glued_values`: a value glued to a key word ("PWD=/srv/app") is hidden;
// not in prose, where the name names no value.
std::string judge_word(const PreviousWord& previous, std::string_view word, bool after_key_word,
                       bool glued_values) {
  if (after_key_word) return "[redacted]";
  const std::string lower = lower_for_rules(word);
  if (contains(lower, "://")) return "[url]";
  if (lower.size() >= 4 && lower.starts_with("http")) return "[url]";
  if (contains(lower, "@") && contains(lower, ".")) return "[email]";
  for (const std::string_view marker : {"token=", "password=", "_key=", "secret="}) {
    if (contains(lower, marker)) return "[redacted]";
  }
  if (std::count_if(word.begin(), word.end(), is_hex_digit) >= 32) return "[redacted]";
  if (word.size() >= 32 && std::all_of(word.begin(), word.end(), is_token_char)) return "[redacted]";
  if (const auto value = glued_value_start(previous, word); glued_values && value && has_glued_value(word, *value)) {
    return std::string(word.substr(0, *value)) + "[redacted]";
  }
  return hide_long_tokens_inside(word);
}

// The next word is a value to redact: this word is a key word, or ends in
// one and its separator ({"password":), or finishes a two-word key name
// ("api key"), or only separators have come since the last key word.
// `current` is the word's own previous_word_of, folded once by the caller.
bool next_is_value(const PreviousWord& previous, const PreviousWord& current, std::string_view word,
                   bool after_key_word) {
  if (current.key_word) return true;
  if (const auto value = glued_value_start(previous, word); value && !has_glued_value(word, *value)) return true;
  if (is_two_word_key_folded(previous, current.folded)) return true;
  return after_key_word && is_separator_word(word);
}

}  // namespace tarn::logs::scrub
