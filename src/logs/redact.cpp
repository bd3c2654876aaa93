#include "logs/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "logs/known_secrets.hpp"
#include "paths/paths.hpp"
#include "util/secret_names.hpp"
#include "util/text.hpp"

namespace tarn::logs {
namespace {

// ---- The home-folder rewrite -------------------------------------------

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

bool contains_ascii_ci(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  const char lower = ascii_lower_char(needle[0]);
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  const char first_bytes[] = {lower, upper};
  const std::string_view first(first_bytes, 2);
  for (std::size_t i = text.find_first_of(first); i != std::string_view::npos && i + needle.size() <= text.size();
       i = text.find_first_of(first, i + 1)) {
    if (equal_ascii_ci(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string replace_ascii_ci(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i + needle.size() <= text.size()) {
    if (equal_ascii_ci(text.substr(i, needle.size()), needle)) {
      out += with;
      i += needle.size();
    } else {
      out += text[i++];
    }
  }
  out.append(text.substr(i));
  return out;
}

// ---- answers kept for text that repeats ----------------------------------

// The latest answers to one question, for short keys: one slot per key's
// hash in a small table. A log repeats its names and shapes, and each repeat
// asks again what the first one was answered. The table is made on the
// second answer kept, so a line that asks once pays nothing for it. A
// table kept across texts may be larger (`kSlotBits`): there the shapes of a
// whole log meet, and two that share a slot push each other out on every
// turn.
template <class Value, unsigned kSlotBits = 6>
class Recent {
 public:
  static constexpr std::size_t kLongestKey = 56;

  const Value* find(std::string_view key) const {
    if (!slots_ || key.size() > kLongestKey) return nullptr;
    const Slot& slot = (*slots_)[slot_of(key)];
    if (slot.size != key.size() || std::memcmp(slot.key.data(), key.data(), key.size()) != 0) return nullptr;
    return &slot.value;
  }

  void keep(std::string_view key, const Value& value) {
    if (key.size() > kLongestKey) return;
    if (!slots_) {
      if (!asked_before_) {
        asked_before_ = true;
        return;
      }
      slots_ = std::make_unique<std::array<Slot, kSlots>>();
    }
    Slot& slot = (*slots_)[slot_of(key)];
    slot.size = key.size();
    std::memcpy(slot.key.data(), key.data(), key.size());
    slot.value = value;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kSlotBits >= 1 && kSlotBits <= 16);
  struct Slot {
    std::size_t size = kLongestKey + 1;  // no key
    std::array<char, kLongestKey> key{};
    Value value{};
  };

  // A multiply-and-fold hash of the key's bytes read in words: the keys are
  // short, and a general-purpose string hash cost more than the answer it
  // saves. The last word may overlap the one before it.
  static std::size_t slot_of(std::string_view key) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;
    const char* p = key.data();
    const std::size_t n = key.size();
    const auto load = [](const char* at, auto word) {
      std::memcpy(&word, at, sizeof word);
      return static_cast<std::uint64_t>(word);
    };
    std::uint64_t h = n;
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) h = (h ^ load(p + i, std::uint64_t{})) * kMultiplier;
      h = (h ^ load(p + n - 8, std::uint64_t{})) * kMultiplier;
    } else if (n >= 4) {
      h = (h ^ (load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{}) << 32)) * kMultiplier;
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
      h = (h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16)) * kMultiplier;
    }
    return static_cast<std::size_t>(h >> (64 - kSlotBits));  // the top bits: kSlots
  }

  std::unique_ptr<std::array<Slot, kSlots>> slots_;
  bool asked_before_ = false;
};

// ---- redact_secrets ------------------------------------------------------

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

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_token_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '/' || c == '+' || c == '=' || c == '.';
}

// ---- key words ----

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A key's name with its spelling taken out: the parts between "_" and "-"
// and at camelCase steps ("apiKey", "APIKey", "ApiKEY"), joined and
// lower-cased, so api_key, apiKey, API-KEY and apikey are one name.
// `last_part_apart` tells whether anything stood before the last part, as
// the underscore does in "_key".
// `last_word` is the part after the last "_" or "-", lower-cased, whatever
// mix of capitals it is written in ("x_kEy").
// Both are tails of `folded`, kept as where they begin in it.
struct KeyName {
  std::string folded;
  std::size_t last_part_at = 0;
  bool last_part_apart = false;
  std::size_t last_word_at = 0;
  bool last_word_apart = false;

  std::string_view last_part() const { return std::string_view(folded).substr(last_part_at); }
  std::string_view last_word() const { return std::string_view(folded).substr(last_word_at); }
};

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

// The word without the quotes, ":", "=" and "," around it.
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
  static const std::vector<std::string> vault_names = [] {
    std::vector<std::string> names;
    for (const std::string_view name : kGatewaySecretNames) names.push_back(fold_key(name).folded);
    return names;
  }();
  return std::find(vault_names.begin(), vault_names.end(), folded) != vault_names.end();
}

bool ends_in_part(const KeyName& name, std::string_view end) {
  return (name.last_part() == end && name.last_part_apart) || (name.last_word() == end && name.last_word_apart);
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

// What the rules need of the word before the one judged, folded once per
// word: a word is judged in pieces around hidden values, and every piece
// looks back at the same previous word.
struct PreviousWord {
  std::string folded;     // its key, as fold_key writes it
  bool key_word = false;  // its key is a key word
};

PreviousWord previous_word_of(std::string_view word) {
  const KeyName name = fold_key(key_of(word));
  return {name.folded, is_key_name(name)};
}

// No secret's name is longer than this: a long word before many short ones
// is not joined to each of them.
constexpr std::size_t kLongestName = 64;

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

// ---- credential headers ----

// Headers whose whole value is a credential, whatever scheme words it (a user
// and password in base64 after "Basic", the fields of "Digest", session
// cookies), found wherever programs print them: a request as a byte-string
// literal with escaped line breaks, a header map inside a JSON string, logfmt,
// a dict literal, a curl flag. Both scrubbers share this finder; it runs over
// bytes (redact_secrets) or code points (redact_log_text) in one pass.

// A line as code points. A byte that is not part of valid UTF-8 is kept as
// kRawByte + byte: neither a word character nor white space, and written back
// as the same byte.
using Chars = std::vector<char32_t>;
constexpr char32_t kRawByte = 0x110000;

// A Unicode letter or digit ends just before i.
bool letter_or_digit_before(std::string_view s, std::size_t i) {
  const auto last = static_cast<unsigned char>(s[i - 1]);
  if (last < 0x80) return is_ascii_alnum(static_cast<char>(last));
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const auto cp = next_code_point(s, pos);
  return cp && pos == i && is_unicode_alphanumeric(*cp);
}

bool letter_or_digit_before(const Chars& s, std::size_t i) {
  return s[i - 1] < kRawByte && is_unicode_alphanumeric(s[i - 1]);
}

char32_t unit_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
char32_t unit_at(const Chars& s, std::size_t i) { return s[i]; }

// The header's name stands apart at i: nothing before it, or something that
// is no letter or digit, or the letter of an escape ("\n", "\r", "\t") or of
// a flag glued to its value ("-HCookie:").
template <class Text>
bool header_name_may_start(const Text& s, std::size_t i) {
  if (i == 0 || !letter_or_digit_before(s, i)) return true;
  if (i < 2) return false;
  const char32_t letter = unit_at(s, i - 1);
  const char32_t lead = unit_at(s, i - 2);
  return (lead == U'\\' && (letter == U'n' || letter == U'r' || letter == U't')) || (lead == U'-' && letter == U'H');
}

// The end of a credential header's name at i, in any case and with "-" or
// nothing between its words; 0 when none starts there. "_" is no letter, so
// "SET_COOKIE" and "proxy_authorization" are found by their last word.
template <class Text>
std::size_t header_name_end(const Text& s, std::size_t i) {
  if (!header_name_may_start(s, i)) return 0;
  static constexpr std::array<std::array<std::string_view, 2>, 4> kNames = {{
      {"proxy", "authorization"}, {"", "authorization"}, {"set", "cookie"}, {"", "cookie"}}};
  const auto lower_at = [&](std::size_t p) {
    const char32_t c = unit_at(s, p);
    return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
  };
  const auto match = [&](std::size_t p, std::string_view word) -> std::size_t {
    if (s.size() - p < word.size()) return 0;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (lower_at(p + k) != static_cast<char32_t>(word[k])) return 0;
    }
    return p + word.size();
  };
  for (const auto& [first, second] : kNames) {
    std::size_t p = i;
    if (!first.empty()) {
      p = match(p, first);
      if (p == 0) continue;
      if (p < s.size() && unit_at(s, p) == U'-') ++p;
    }
    if (const std::size_t end = match(p, second)) return end;
  }
  return 0;
}

bool is_blank_unit(char32_t c) { return c == U' ' || c == U'\t'; }
bool is_quote_unit(char32_t c) { return c == U'"' || c == U'\''; }

// Where the separator after a header's name ends: the ":" or "=" that comes
// after quotes, backslashes and blanks ("Cookie:", "\"Cookie\": ",
// "Authorization : ", "cookie="); 0 when another character comes first.
template <class Text>
std::size_t header_separator_end(const Text& s, std::size_t name_end) {
  for (std::size_t p = name_end; p < s.size(); ++p) {
    const char32_t c = unit_at(s, p);
    if (c == U':' || c == U'=') return p + 1;
    if (!is_quote_unit(c) && c != U'\\' && !is_blank_unit(c)) return 0;
  }
  return 0;
}

struct Span {
  std::size_t begin, end;
};

// A credential header's name as fold_key writes it ("Set-Cookie",
// "SET_COOKIE" and "setCookie" alike).
bool is_header_name(std::string_view folded) {
  return folded == "authorization" || folded == "proxyauthorization" || folded == "cookie" || folded == "setcookie";
}

// ---- the table of credential shapes ----

// Every printed shape that gives a credential's value away is one row: a
// pattern for what stands before the value, matched by RE2 (time linear in
// the text, whatever the text), and how the value ends when it opens with no
// quote. A pattern names its parts: "name", the name the value belongs to
// (judged by the row's rule, since key words are too many spellings for a
// pattern); "arg", a quote that opens a whole argument before the name
// (curl -H 'X-Api-Key: v'); "open", a quote, escaped or not, that opens the
// value itself. A quoted value runs to the same quote escaped alike, across
// blanks; a real line break or the end of the text ends it too.

// How a value that opens with no quote ends.
enum class PlainEnd {
  separated,   // as the key grammar's separator says (see value_end_after)
  blank,       // at the next white space, whatever punctuation it holds
  line,        // at the end of its line, real or escaped ("\r\n" as text)
  angle,       // at the ">" that closes a repr, or at the end of its line
  element,     // at the "<" of the tag that closes an element, or at the end of its line
  bracket,     // at the "]" that closes a list, or at the end of its line
  cookie,      // where a cookie's value ends, or at what closes a print around it (see ValueEnds::cookie)
  shell_word,  // where a shell ends the word: a blank outside quotes
};

// What the row's "name" must be.
enum class NameRule {
  none,
  header,            // a credential header, standing apart from letters before it
  secret,            // a key word
  secret_or_header,  // either
  plural_secret,     // a key word with an "s" after it (tokens, api_keys)
};

struct ShapeRow {
  std::string_view name;
  std::string pattern;
  NameRule rule;
  PlainEnd plain_end;
  bool curl_only;  // counts only on a curl command line
  std::vector<std::string> words;  // the row's own tokens, for text generated from the table
  // The row's pattern with no word before a name, matched where a match of
  // `pattern` begins with a word too long to be one (see Matches).
  std::string one_word = {};
  // Bytes a match cannot do without: for each string, the pattern matches
  // only where one of its bytes stands in the text. A row is searched only
  // in a text that holds one byte of each, since a short line that lacks
  // them would pay for the search and find nothing. Each set must be read
  // off the pattern: a byte left out hides no value any more.
  std::vector<std::string_view> needs = {};
};

// Credential headers, as programs spell them ("-" optional, any case).
constexpr std::array<std::string_view, 4> kHeaderNames = {"Proxy-Authorization", "Authorization", "Set-Cookie",
                                                          "Cookie"};
// Key words spelled out, the endings that make any name one, and how a key
// word's last part is written when it is "key".
constexpr std::array<std::string_view, 7> kSecretNames = {"token",    "bearer",     "secret",       "api_key",
                                                          "password", "passphrase", "authorization"};
constexpr std::array<std::string_view, 4> kSecretEndings = {"token", "secret", "password", "passphrase"};
constexpr std::array<std::string_view, 5> kKeyEndings = {"_key", "-key", "Key", "x_kEy", "APIKey"};
// Other spellings of a key's name: short forms, a last part "pass", two
// words in quotes, a subscript, a flag, an element of a list.
constexpr std::array<std::string_view, 12> kNameSpellings = {
    "passwd", "pwd", "DB_PASS", "dbPass", "API Key", "\"API Key\"", "['", "']", "[\"", "\"]", "--password", "'--api-key', "};
// The separators, quotes and escapes the patterns are made of, and the
// string prefixes a value's quote may carry.
constexpr std::array<std::string_view, 25> kPunctuation = {
    ":",   "=",   ",",  " ",  "\t", "\"", "'",   "\\",  "\\\"", "\\n", "\\r", ":=", "=>",
    "->", "', '", "b'", "B\"", "u'", "r'", "f\"", "rb'", "Br\"", "RB'", "    ", "\t\t"};

std::string header_alternatives() {
  std::string out;
  for (const std::string_view name : kHeaderNames) {
    if (!out.empty()) out += '|';
    for (const char c : name) {
      if (c == '-') {
        out += "-?";
      } else {
        out += ascii_lower_char(c);
      }
    }
  }
  return "(?i:" + out + ")";
}

template <class Range>
std::vector<std::string> words_of(const Range& range, std::initializer_list<std::string_view> more = {}) {
  std::vector<std::string> words(range.begin(), range.end());
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// The grammar of a key and its value, shared by the rows below and by the
// word rules of redact_secrets (which judge names with is_key_name and take
// the same separators, see is_separator_word):
//   name:      a key word, bare, quoted (with a string prefix), two words in
//              quotes ("API Key"), in a subscript (['X'], ["X"]), as a flag
//              (--password), or as its own element of a list;
//   separator: ":", "=", ":=", "=>" or "->" with any blanks around them, a
//              list's "', '" after a quoted name, or a run of blanks alone;
//   value:     an optional string prefix (b u r f rb br, any case) and a
//              quote: to the same quote escaped alike, across blanks; with no
//              quote: right after a glued ":" or "=", to the next blank;
//              after ":" or "=" and blanks, to the end of its line; after
//              blanks alone, the next word that is not empty.
// The name's pattern only asks for a key-like part (key, token, secret,
// pass, pwd, bearer, auth, cookie) so that plain words are passed over by
// RE2; the name itself is judged by is_key_name. A credential header's name
// counts here only as a list's element (['Cookie', 'x']): with ":" or "="
// its value is a header's, to the end of the line.
constexpr std::string_view kStringPrefix = R"((?:[rR][bB]|[bB][rR]|[bBuUrRfF])?)";
constexpr std::string_view kKeyLike = "(?i:key|token|secret|pass|pwd|bearer|auth|cookie)";

// A name of two words is a key-like word with a word before it no longer
// than a secret's name may be (kLongestName), or a key-like word of any
// length with the word "key" after it ("secret key"). The pattern takes a
// word before of any length (`word_before`) or none; Matches holds the bound,
// which a pattern counting at every letter of a word makes slow to search.
std::string key_grammar(bool word_before) {
  const std::string prefix(kStringPrefix);
  const std::string name_char = "[A-Za-z0-9_-]";
  const std::string key_like = name_char + "*" + std::string(kKeyLike) + name_char + "*";
  const std::string before = word_before ? "(?:" + name_char + R"(+[ \t])?)" : std::string();
  return R"((?:\[[ \t]*)?(?:)" + prefix + R"((?P<nq>\\*["'])|\b))" +           // subscript, opening quote
         "(?P<name>" + key_like + R"([ \t](?i:key)\b|)" + before + key_like + ")" +
         R"((?:\\*["'])?(?:[ \t]*\])?)" +                                       // closing quote, bracket
         R"((?:[ \t]*(?P<sep>:=|=>|->|[:=])(?P<gap>[ \t]*)|(?P<comma>[ \t]*,[ \t]*)|)" +
         R"((?P<link>[ \t]+(?:(?i:is|was|set[ \t]+to|changed[ \t]+to|reset[ \t]+to)(?P<lsep>[ \t]*:)?|)" +
         R"((?i:for)[ \t]+[^\s:'"]{1,64}(?P<fsep>[ \t]*:))[ \t]+)|(?P<blanks>[ \t]+)))" +
         "(?:" + prefix + R"((?P<open>\\*["']))?)";
}

const std::vector<ShapeRow>& shape_rows() {
  // A quote that opens a value, escaped or not, with a string prefix where
  // Python writes one; blanks; a name as programs write keys.
  static const std::string kQuoteOpens = R"((?P<open>\\*["']))";
  static const std::string kOpen = kQuoteOpens + "?";
  static const std::string kPrefixedOpen = "(?:" + std::string(kStringPrefix) + kQuoteOpens + ")?";
  static const std::string kBlanks = R"([ \t]*)";
  static const std::string kName = R"((?P<name>[A-Za-z0-9_-]+))";
  static const std::string kQuote = R"(\\*["'])";
  static const std::vector<ShapeRow> rows = [] {
    std::vector<std::string> secret_words = words_of(kSecretNames);
    for (const std::string_view end : kSecretEndings) secret_words.push_back("x_" + std::string(end));
    secret_words.insert(secret_words.end(), kKeyEndings.begin(), kKeyEndings.end());
    secret_words.insert(secret_words.end(), kGatewaySecretNames.begin(), kGatewaySecretNames.end());
    secret_words.push_back("X-Api-Key");
    secret_words.insert(secret_words.end(), kNameSpellings.begin(), kNameSpellings.end());
    return std::vector<ShapeRow>{
        // Authorization: Basic x, "Cookie": "x", \"Cookie\":\"x\", cookie=x.
        // headers['Cookie'] = x, Authorization -> x.
        {"header", "(?P<name>" + header_alternatives() + R"()[\\"' \t]*\]?[ \t]*(?::=|=>|->|[:=]))" + kBlanks + kOpen,
         NameRule::header,
         PlainEnd::line, false, words_of(kHeaderNames), {},
         // Every header name holds a "k" (cookie) or a "z" (authorization);
         // "->" holds a ">".
         {"kKzZ", ":=>"}},
        // password=x, "token": b"x y", os.environ['X_TOKEN'] = 'x',
        // password:    x, ['--password', 'x'], api_key  x, {"API Key": "x"}.
        {"key word", key_grammar(true), NameRule::secret, PlainEnd::separated, false, secret_words,
         /*one_word=*/key_grammar(false),
         // kKeyLike: key, token, cookie hold a "k", secret and pass an "s",
         // pwd a "p", bearer a "b", auth an "a".
         {"kKsSpPbBaA"}},
        // ('Authorization', 'Basic x'), (b'cookie', b'x'), ["password", "x"].
        {"tuple", R"([(\[])" + kBlanks + std::string(kStringPrefix) + kQuote + kName + kQuote + kBlanks + "," + kBlanks +
                      std::string(kStringPrefix) + kQuoteOpens,
         NameRule::secret_or_header, PlainEnd::blank, false, {"(", "[", ")", "]", "b'", "('", "[\"", "\", \""}, {},
         {"([", ",", "\"'"}},
        // {"name": "password", "value": "x"}, {"name":"Cookie","value":"x"}.
        {"record",
         R"(\b(?i:name))" + kQuote + "?" + kBlanks + "[:=]" + kBlanks + kQuote + "?" + kName + kQuote + "?" + kBlanks +
             "," + kBlanks + kQuote + "?" + R"((?i:value))" + kQuote + "?" + kBlanks + "[:=]" + kBlanks + kOpen,
         NameRule::secret_or_header, PlainEnd::blank, false, {"name", "value", "{\"name\": \"", "\", \"value\": \"", "{", "}"},
         {}, {"nN", ",", ":="}},
        // Cookie(version=0, name='sessionid', value='x', port=None, ...).
        {"cookie repr", R"(Cookie\([^()\n\r]*?\bvalue)" + kBlanks + "=" + kBlanks + kOpen, NameRule::none,
         PlainEnd::blank, false, {"Cookie(", "version=0", "name='sid'", "value=", ", ", ")"}, {}, {"(", "="}},
        // <Cookie sessionid=x for .example.org/>, as a cookie jar prints it.
        {"cookie in a jar", R"(<Cookie[ \t]+[^\s=<>]+=)" + kOpen, NameRule::none, PlainEnd::blank, false,
         {"<Cookie ", "sid=", " for ", ".example.org/>", "<RequestsCookieJar[", "]>"}, {}, {"<", "="}},
        // sessionid=x, "JSESSIONID": "x", PHPSESSID: x: a session's id under
        // the name its cookie has.
        {"session id",
         R"(\b[A-Za-z]*(?i:session[_-]?id|sessid)\b\\*["']?[ \t]*(?::=|=>|->|[:=]))" + kBlanks + kOpen, NameRule::none,
         PlainEnd::cookie, false, {"sessionid", "session_id", "JSESSIONID", "PHPSESSID", "sessid"}, {}, {"sS", ":=>"}},
        // <SimpleCookie: sessionid='x' theme='y'>: every cookie up to the ">";
        // <Morsel: sessionid=x; Path=/; HttpOnly> likewise.
        {"simple cookie", R"(<(?:SimpleCookie|Morsel):[ \t]*[^\s=<>]+=)", NameRule::none, PlainEnd::angle, false,
         {"<SimpleCookie: ", "<Morsel: ", "sid=", "; Path=/; HttpOnly", ">"}, {}, {"<", ":", "="}},
        // auth=('ada', 'x'), HTTPBasicAuth('ada', 'x'), {'auth': ('ada', 'x')},
        // "auth": ["ada", "x"]: the second element.
        {"auth pair",
         R"((?i:auth)(?:\\*["'])?(?:[ \t]*[=:][ \t]*)?[(\[][ \t]*)" + std::string(kStringPrefix) +
             R"(\\*["'][^"'\n]*\\*["'][ \t]*,[ \t]*)" + std::string(kStringPrefix) + kQuoteOpens,
         NameRule::none, PlainEnd::blank, false, {"auth=('", "HTTPBasicAuth('", "{'auth': ('", "ada", "', '", "')"}, {},
         {"([", ",", "\"'"}},
        // mysql -px, mysqldump -p'x': the password glued to -p.
        {"mysql password",
         R"((?:^|[\s'"/])mysql(?:dump|admin|import|show|check)?(?:\.exe)?(?:[ \t][^\n\r]*?)?[ \t]-p)" + kOpen, NameRule::none,
         PlainEnd::shell_word, false, {"mysql ", "mysqldump ", "-u root ", "-p", " db"}, {}, {"m", "-"}},
        // <password>x</password>, <ns:apiKey type="string">x</ns:apiKey>.
        {"element",
         R"(<(?:[A-Za-z0-9_-]+:)?(?P<name>[A-Za-z0-9_-]+)(?:[ \t][^<>\n]*[^/<>\n])?>)" + kOpen,
         NameRule::secret_or_header, PlainEnd::element, false, {"<password>", "</password>", "<ns:token type=\"s\">"}, {},
         {"<", ">"}},
        // tokens=['x', 'y'], "api_keys": ["x"]: the whole list.
        {"list of secrets",
         R"((?P<name>[A-Za-z0-9_-]*(?i:keys|tokens|secrets|passwords|passwds))\\*["']?[ \t]*[:=][ \t]*\[)",
         NameRule::plural_secret, PlainEnd::bracket, false, {"tokens=['", "\"api_keys\": [\"", "', '", "']"}, {},
         {"[", ":="}},
        // A name on one line and its value on the next: "- name: API_TOKEN"
        // then "  value: x", as a container's environment lists it.
        {"name line, value line",
         R"((?m)\b(?i:name)[ \t]*:[ \t]*["']?(?P<name>[A-Za-z0-9_-]+)["']?[ \t]*\r?\n[ \t]*(?:-[ \t]+)?(?i:value)[ \t]*:[ \t]*)" +
             kOpen,
         NameRule::secret_or_header, PlainEnd::line, false, {"- name: ", "API_TOKEN", "\n  value: "}, {}, {"\n", ":"}},
        // A block scalar: "password: |" then the value on the next line.
        {"block scalar",
         R"((?m)^[ \t]*(?:-[ \t]+)?["']?(?P<name>[A-Za-z0-9_-]+)["']?[ \t]*:[ \t]*[|>][-+0-9]*[ \t]*\r?\n[ \t]+)",
         NameRule::secret_or_header, PlainEnd::line, false, {"password: |\n  ", ": >-\n    "}, {}, {"\n", ":", "|>"}},
        // A validation error that names the field on the line above its
        // message: "api_key" then "  String should have at most 10
        // characters [type=string_too_long, input_value='x', ...]".
        {"field above its input",
         R"((?m)^[ \t]*(?:[A-Za-z0-9_-]+\.)*(?P<name>[A-Za-z0-9_-]+)[ \t]*\r?\n[^\n]*?\binput_value=)" + kPrefixedOpen,
         NameRule::secret_or_header, PlainEnd::blank, false,
         {"api_key\n", "  String should have at most 10 characters [type=string_too_long, ", "input_value=",
          ", input_type=str]"},
         {}, {"\n", "="}},
        // curl -b x, -b'x', --cookie=x, -u ada:x, --user ada:x, -U ada:x,
        // --proxy-user ada:x, --oauth2-bearer x.
        {"curl flag",
         R"((?:^|\s)(?:-[buU]|--(?:cookie|user|proxy-user|oauth2-bearer)(?:=|[ \t]))[ \t]*)" + kOpen, NameRule::none,
         PlainEnd::shell_word, true,
         {"curl ", "curl.exe ", "-b", "-b'", "--cookie", "--cookie=", "-u", "-U", "--user", "--user=", "--proxy-user",
          "--oauth2-bearer"}},
        // The same flags as elements of an argument list whose first element
        // is curl: ['curl', '-u', 'ada:x'], ["curl", "-b", "sid=x"].
        {"curl flag in a list",
         R"(\\*["'](?:(?:-[buU]|--(?:cookie|user|proxy-user|oauth2-bearer))\\*["'][ \t]*,[ \t]*)" + kPrefixedOpen +
             "|--(?:cookie|user|proxy-user|oauth2-bearer)=)",
         NameRule::none, PlainEnd::blank, true, {"['curl', ", "'-u', '", "\"-b\", \"", "'--oauth2-bearer', '", "'--user="}},
        // curl -H 'X-Api-Key: x', --header "Cookie: x".
        {"curl header",
         R"((?:^|\s)(?:-H|--header(?:=|[ \t]))[ \t]*(?P<arg>\\*["'])?)" + kName + kBlanks + ":" + kBlanks + kOpen,
         NameRule::secret_or_header, PlainEnd::shell_word, true, {"-H", "--header", "-H'", "X-Api-Key: "}},
    };
  }();
  return rows;
}

struct CompiledRow {
  const ShapeRow* row;
  std::unique_ptr<re2::RE2> re;
  std::unique_ptr<re2::RE2> one_word;  // the row's pattern with no word before a name, when it has one
  // Group numbers, 0 when the pattern has none.
  int name = 0, arg = 0, open = 0, name_quote = 0, separator = 0, gap = 0, comma = 0, blanks = 0;
  int link = 0, link_separator = 0, for_separator = 0;
};

// Bytes, not UTF-8: every byte is one character, so text that is not UTF-8
// is matched like any other.
RE2::Options latin1_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const std::vector<CompiledRow>& compiled_rows() {
  static const std::vector<CompiledRow> compiled = [] {
    std::vector<CompiledRow> out;
    for (const ShapeRow& row : shape_rows()) {
      CompiledRow c{&row, std::make_unique<re2::RE2>(row.pattern, latin1_options())};
      if (!row.one_word.empty()) c.one_word = std::make_unique<re2::RE2>(row.one_word, latin1_options());
      if (!c.re->ok() || (c.one_word && !c.one_word->ok())) std::abort();  // a row of ours that does not compile
      const auto& groups = c.re->NamedCapturingGroups();
      const auto group = [&](const char* name) {
        const auto found = groups.find(name);
        return found == groups.end() ? 0 : found->second;
      };
      c.name = group("name");
      c.arg = group("arg");
      c.open = group("open");
      c.name_quote = group("nq");
      c.separator = group("sep");
      c.gap = group("gap");
      c.comma = group("comma");
      c.blanks = group("blanks");
      c.link = group("link");
      c.link_separator = group("lsep");
      c.for_separator = group("fsep");
      out.push_back(std::move(c));
    }
    return out;
  }();
  return compiled;
}

bool is_line_break_byte(char c) { return c == '\n' || c == '\r'; }

// White space at i, read as the code point that starts there.
bool space_starts_at(std::string_view s, std::size_t i, std::size_t& next) {
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    next = i + 1;
    return is_ascii_space(s[i]);
  }
  next = i;
  const auto cp = next_code_point(s, next);
  if (!cp) next = i + 1;
  return cp && is_unicode_space(*cp);
}

// Where values end. Each finder remembers its last answer: a later question
// from a point before that answer has the same answer, so one row's values,
// asked for from left to right, cost one walk over the text per finder,
// however many of them there are and however far each runs.
class ValueEnds {
 public:
  explicit ValueEnds(std::string_view s) : s_(s) {}

  // The next white space.
  std::size_t blank(std::size_t from) {
    return remembered(blank_, from, [&](std::size_t i, std::size_t& next) { return space_starts_at(s_, i, next); });
  }

  // The end of the line: a real line break, or one written as "\r" or "\n".
  std::size_t line(std::size_t from) {
    return remembered(line_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return is_line_break_byte(s_[i]) || (s_[i] == '\\' && i + 1 < s_.size() && (s_[i + 1] == 'n' || s_[i + 1] == 'r'));
    });
  }

  // The end of the line without the blanks before it, or `from` when only
  // blanks follow. The trimmed end of a line is kept with the line's end:
  // every value found inside a value that runs to its line's end asks for
  // the same line, and walking back over its trailing blanks each time
  // would cost the square of a long run of them.
  std::size_t line_trimmed(std::size_t from) {
    const std::size_t end = line(from);
    if (trimmed_.line_end != end || from < trimmed_.asked) {
      std::size_t at = end;
      while (at > from && (s_[at - 1] == ' ' || s_[at - 1] == '\t')) --at;
      trimmed_ = {end, from, at};
    }
    // Only blanks stand in [trimmed_.at, end), and before it the text ends
    // in no blank, or the walk stopped at the first question.
    return std::max(from, trimmed_.at);
  }

  // The ">" that closes a repr, or the end of the line.
  std::size_t angle(std::size_t from) {
    return remembered(angle_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return s_[i] == '>' || is_line_break_byte(s_[i]);
    });
  }

  // The "<" of the next tag, or the end of the line.
  std::size_t element(std::size_t from) {
    return remembered(element_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return s_[i] == '<' || is_line_break_byte(s_[i]);
    });
  }

  // Where an unquoted cookie value ends: white space, or a byte no cookie
  // value holds (a quote, ",", ";", a backslash), or one that closes the
  // print around it (">", "]", ")", "}").
  std::size_t cookie(std::size_t from) {
    return remembered(cookie_, from, [&](std::size_t i, std::size_t& next) {
      if (std::string_view("\"',;\\>])}").find(s_[i]) != std::string_view::npos) {
        next = i + 1;
        return true;
      }
      return space_starts_at(s_, i, next);
    });
  }

  // The "]" that closes a list, or the end of the line.
  std::size_t bracket(std::size_t from) {
    return remembered(bracket_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return s_[i] == ']' || is_line_break_byte(s_[i]);
    });
  }

  // The end of a value opened by `quote` after `escapes` backslashes: just
  // before the same quote after exactly as many backslashes, or a real line
  // break. Escape levels past kDeepest are not told apart: such a value runs
  // to its line's end.
  std::size_t quoted(std::size_t from, char quote, std::size_t escapes) {
    if (escapes > kDeepest) return line_break(from);
    Memo& memo = quoted_[quote == '"' ? 0 : 1][escapes];
    const std::size_t at = remembered(memo, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      if (is_line_break_byte(s_[i])) return true;
      if (s_[i] != quote) return false;
      std::size_t run = 0;
      while (run < i && run <= escapes && s_[i - 1 - run] == '\\') ++run;
      return run == escapes;
    });
    if (at < s_.size() && s_[at] == quote) return std::max(from, at - escapes);
    return at;
  }

  // Where a shell ends the word that starts at `from`: at white space outside
  // quotes or a line break written as text; a quote runs to its mate (or the
  // line's end). Not remembered: a
  // row whose values end so goes on after the value, never inside it.
  std::size_t shell_word(std::size_t from) const {
    std::size_t i = from;
    while (i < s_.size() && !is_line_break_byte(s_[i])) {
      const char c = s_[i];
      if (c == '\\' && i + 1 < s_.size() && (s_[i + 1] == 'n' || s_[i + 1] == 'r')) break;  // "\r\n" as text
      if (c == '"' || c == '\'') {
        ++i;
        while (i < s_.size() && !is_line_break_byte(s_[i]) && s_[i] != c) i += (c == '"' && s_[i] == '\\') ? 2 : 1;
        if (i < s_.size() && s_[i] == c) ++i;
        continue;
      }
      std::size_t next = i;
      if (space_starts_at(s_, i, next)) break;
      i = c == '\\' ? i + 2 : next;
    }
    return std::min(i, s_.size());
  }

 private:
  static constexpr std::size_t kDeepest = 3;
  struct Memo {
    std::size_t from = std::string_view::npos;
    std::size_t found = 0;
  };

  template <class Stop>
  std::size_t remembered(Memo& memo, std::size_t from, Stop stop) {
    if (memo.from != std::string_view::npos && from >= memo.from && from <= memo.found) return memo.found;
    std::size_t i = from;
    while (i < s_.size()) {
      std::size_t next = i + 1;
      if (stop(i, next)) break;
      i = next;
    }
    memo = {from, i};
    return i;
  }

  std::size_t line_break(std::size_t from) {
    return remembered(break_, from, [&](std::size_t i, std::size_t& next) {
      next = i + 1;
      return is_line_break_byte(s_[i]);
    });
  }

  struct Trimmed {
    std::size_t line_end = std::string_view::npos;
    std::size_t asked = 0;  // the first `from` of this line's walk
    std::size_t at = 0;     // where the walk stopped
  };

  std::string_view s_;
  Memo blank_, line_, angle_, element_, bracket_, cookie_, break_;
  Trimmed trimmed_;
  std::array<std::array<Memo, kDeepest + 1>, 2> quoted_;
};

std::size_t offset_in(std::string_view s, const re2::StringPiece& part) {
  return static_cast<std::size_t>(part.data() - s.data());
}

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// Where the name begins in a match of the key word row: after an opening
// "[" and blanks, and after a string prefix and quote.
std::size_t name_start_in(std::string_view match) {
  std::size_t i = 0;
  if (i < match.size() && match[i] == '[') {
    ++i;
    while (i < match.size() && (match[i] == ' ' || match[i] == '\t')) ++i;
  }
  std::size_t quote = i;
  while (quote < match.size() && quote < i + 2 && std::string_view("rRbBuUfF").find(match[quote]) != std::string_view::npos) {
    ++quote;
  }
  while (quote < match.size() && match[quote] == '\\') ++quote;
  if (quote < match.size() && (match[quote] == '"' || match[quote] == '\'')) i = quote + 1;
  return i;
}

// The end of the word of name characters that starts at `begin`.
std::size_t name_word_end(std::string_view text, std::size_t begin) {
  std::size_t end = begin;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end;
}

// A match and its groups; a group that took no part has no data.
constexpr std::size_t kMostGroups = 16;
using Groups = std::array<re2::StringPiece, kMostGroups>;

// The matches of one pattern in one text, from left to right. RE2 is asked
// only where each match lies, which its DFA answers in one pass; the groups
// are then read from that span alone, anchored at both ends, with the text
// around it as context for \b, ^ and $: RE2 reads them the same way once it
// has the span. A span of the same bytes with the same byte (or the text's
// edge) on either side has the same groups, so a text that repeats a shape
// has its groups read once; the answers are kept per pattern and thread
// across texts, since a log's lines repeat their shapes too, and a short
// line would otherwise pay for reading its groups every time.
//
// A row whose name may be two words (key_grammar) holds the bound on the
// first: where a match begins with a word longer than kLongestName and a
// blank, that word is no word before a name. The row's one-word pattern
// then matches there with the long word as the name, or the search goes on
// after it.
class Matches {
 public:
  Matches(const re2::RE2& re, std::string_view s) : Matches(re, nullptr, s) {}
  Matches(const re2::RE2& re, const re2::RE2* one_word, std::string_view s)
      : re_(re),
        one_word_(one_word),
        s_(s),
        wanted_(std::min<int>(1 + re.NumberOfCapturingGroups(), kMostGroups)),
        read_(read_by_pattern()[&re]) {}

  // The first match that starts at `from` or later and ends by `until`;
  // false when there is none.
  bool next(std::size_t from, Groups& groups, std::size_t until = std::string_view::npos) {
    const std::optional<re2::StringPiece> whole = find(from, until);
    return whole && read(*whole, from, until, groups);
  }

  // Where the first match that starts at `from` or later and ends by `until`
  // lies; none when there is none.
  std::optional<re2::StringPiece> find(std::size_t from, std::size_t until = std::string_view::npos) {
    const re2::StringPiece text(s_.data(), s_.size());
    until = std::min(until, s_.size());
    re2::StringPiece whole;
    for (;;) {
      if (from > until || !search(text, from, until, whole)) return std::nullopt;
      const std::size_t long_word_end = one_word_ != nullptr ? end_of_long_first_word(whole) : 0;
      if (long_word_end == 0) return whole;
      const std::size_t start = offset_in(s_, whole);
      if (one_word_->Match(text, start, until, RE2::ANCHOR_START, &whole, 1)) return whole;
      from = start + long_word_end + 1;
    }
  }

  // The groups of the match `whole` that find answered for `from` and
  // `until`; false only if RE2 goes back on it.
  bool read(const re2::StringPiece& whole, std::size_t from, std::size_t until, Groups& groups) {
    const re2::StringPiece text(s_.data(), s_.size());
    until = std::min(until, s_.size());
    const std::size_t begin = offset_in(s_, whole);
    const std::size_t end = begin + whole.size();
    std::array<char, SpanTable::kLongestKey> key;
    const std::size_t key_size = 4 + whole.size();
    if (key_size <= key.size()) {
      key[0] = begin == 0 ? '\0' : s_[begin - 1];
      key[1] = static_cast<char>((begin == 0 ? 1 : 0) | (end == s_.size() ? 2 : 0));
      key[2] = end == s_.size() ? '\0' : s_[end];
      key[3] = static_cast<char>(wanted_);
      std::memcpy(key.data() + 4, whole.data(), whole.size());
      if (const Spans* known = read_.find({key.data(), key_size})) {
        for (int g = 0; g < wanted_; ++g) {
          const auto [at, size] = (*known)[static_cast<std::size_t>(g)];
          groups[static_cast<std::size_t>(g)] = at < 0 ? re2::StringPiece() : re2::StringPiece(s_.data() + begin + at, static_cast<std::size_t>(size));
        }
        return true;
      }
    }
    if (!re_.Match(text, begin, end, RE2::ANCHOR_BOTH, groups.data(), wanted_) &&
        !(one_word_ != nullptr && one_word_->Match(text, begin, end, RE2::ANCHOR_BOTH, groups.data(), wanted_))) {
      // Not expected: one of them has just matched there. Search as before.
      return re_.Match(text, from, until, RE2::UNANCHORED, groups.data(), wanted_);
    }
    if (key_size <= key.size()) {
      Spans spans;
      for (int g = 0; g < wanted_; ++g) {
        const re2::StringPiece& group = groups[static_cast<std::size_t>(g)];
        spans[static_cast<std::size_t>(g)] = group.data() == nullptr
                                                 ? std::pair<std::int8_t, std::int8_t>{-1, 0}
                                                 : std::pair<std::int8_t, std::int8_t>{static_cast<std::int8_t>(offset_in(s_, group) - begin),
                                                                                       static_cast<std::int8_t>(group.size())};
      }
      read_.keep({key.data(), key_size}, spans);
    }
    return true;
  }

 private:
  // Where each group lies from the match's start, -1 for none.
  using Spans = std::array<std::pair<std::int8_t, std::int8_t>, kMostGroups>;
  // 1,024 slots of about 100 bytes for each pattern a thread has used on a
  // text that repeats a shape.
  using SpanTable = Recent<Spans, 10>;

  // The patterns are made once and live as long as the process.
  static std::unordered_map<const re2::RE2*, SpanTable>& read_by_pattern() {
    thread_local std::unordered_map<const re2::RE2*, SpanTable> read;
    return read;
  }

  // The leftmost match in text[from, until). Where matches lie end to end
  // (a value that is itself a name, "pwd pwd pwd"), the next one most often
  // starts just where the search does, and a search anchored there needs
  // only RE2's forward pass: the leftmost match is the one starting at
  // `from` whenever one does. So after a match that began at its search's
  // start, the next search is tried anchored first.
  bool search(const re2::StringPiece& text, std::size_t from, std::size_t until, re2::StringPiece& whole) {
    if (dense_ && re_.Match(text, from, until, RE2::ANCHOR_START, &whole, 1)) return true;
    if (!re_.Match(text, from, until, RE2::UNANCHORED, &whole, 1)) return false;
    dense_ = offset_in(s_, whole) == from;
    return true;
  }

  // Where the first word of `span` ends when it is longer than kLongestName
  // and a blank follows it; 0 otherwise.
  static std::size_t end_of_long_first_word(const re2::StringPiece& span) {
    if (span.size() <= kLongestName) return 0;
    const std::string_view text(span.data(), span.size());
    const std::size_t begin = name_start_in(text);
    const std::size_t end = name_word_end(text, begin);
    const bool blank_after = end < text.size() && (text[end] == ' ' || text[end] == '\t');
    return end - begin > kLongestName && blank_after ? end : 0;
  }

  const re2::RE2& re_;
  const re2::RE2* one_word_;
  std::string_view s_;
  int wanted_;
  SpanTable& read_;
  bool dense_ = false;  // the last search's match began where it started
};

// The lines of a text on which a curl command stands, from the command on:
// its flags mean what curl gives them; in other commands (grep -b, tar -b)
// they are plain words.
class CurlLines {
 public:
  explicit CurlLines(std::string_view s) {
    // The pattern holds "curl" as written: a text without it has no command.
    if (s.find("curl") == std::string_view::npos) return;
    // A command line, or an argument list whose first element is curl.
    static const re2::RE2 kCurl(R"((?:^|[^A-Za-z0-9_.-])curl(?:\.exe)?(?:[ \t"']|\\|$))", latin1_options());
    const re2::StringPiece text(s.data(), s.size());
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos < s.size() && kCurl.Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1)) {
      const std::size_t command = offset_in(s, match) + match.size();
      // Several commands on one line share its end, found once. A line
      // that ends in a backslash goes on on the next one.
      std::size_t line_end = command;
      if (!ranges_.empty() && ranges_.back().end >= command) {
        line_end = ranges_.back().end;
      } else {
        for (;;) {
          while (line_end < s.size() && !is_line_break_byte(s[line_end])) ++line_end;
          if (line_end == s.size() || line_end == command || s[line_end - 1] != '\\') break;
          line_end += (s[line_end] == '\r' && line_end + 1 < s.size() && s[line_end + 1] == '\n') ? 2 : 1;
        }
      }
      ranges_.push_back({command - 1, line_end});
      pos = std::max(command, pos + 1);
    }
  }

  bool empty() const { return ranges_.empty(); }

  // A flag at `at` stands after a curl command on its line.
  bool holds(std::size_t at) const {
    const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                        [](std::size_t p, const Span& range) { return p < range.begin; });
    return after != ranges_.begin() && at < std::prev(after)->end;
  }

 private:
  std::vector<Span> ranges_;
};

// What a name of the key grammar names: a key word, a credential header,
// or neither. Two words ("API Key", "my password") name a secret together,
// or the last one names it alone.
struct NameKind {
  bool key_word = false;
  bool header = false;
  bool weak = false;  // a key word that prose uses too (is_weak_key_name)
  // "pass" alone: a key word only before ":" or "=" ("pass: x"), since
  // "tests pass" and "pass rate" are prose.
  bool pass_alone = false;
};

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

// judge_name, keeping its answers for the names met before in one text.
NameKind kind_of_name(std::string_view name, Recent<NameKind>& known) {
  if (const NameKind* kind = known.find(name)) return *kind;
  const NameKind kind = judge_name(name);
  known.keep(name, kind);
  return kind;
}

bool name_passes(NameRule rule, std::string_view s, std::size_t begin, std::size_t end, Recent<NameKind>& known) {
  switch (rule) {
    case NameRule::none:
      return true;
    case NameRule::header:
      // "--cookie=x" is curl's flag, not a header.
      return header_name_may_start(s, begin) && !(begin >= 2 && s.substr(begin - 2, 2) == "--");
    case NameRule::secret:
      // A header's value runs as a header's, found by its own row.
      return kind_of_name(s.substr(begin, end - begin), known).key_word;
    case NameRule::secret_or_header: {
      const NameKind kind = kind_of_name(s.substr(begin, end - begin), known);
      return kind.key_word || kind.header;
    }
    case NameRule::plural_secret:
      return end - begin > 1 && (s[end - 1] == 's' || s[end - 1] == 'S') &&
             kind_of_name(s.substr(begin, end - begin - 1), known).key_word;
  }
  return false;
}

bool matched(const Groups& groups, int group) {
  return group != 0 && groups[static_cast<std::size_t>(group)].data() != nullptr;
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

// The quoted text that ends at `end` is followed, past its closing quote and
// blanks, by ":" or "=".
bool is_member_name_end(std::string_view s, std::size_t end) {
  std::size_t i = end;
  while (i < s.size() && (s[i] == '\\' || s[i] == '"' || s[i] == '\'')) ++i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i < s.size() && (s[i] == ':' || s[i] == '=');
}

// Where an unquoted value of the key grammar ends, by the separator before it
// (see key_grammar); `begin` when there is no value.
std::size_t value_end_after(const CompiledRow& row, const Groups& groups, std::string_view s,
                            std::size_t begin, ValueEnds& ends) {
  if (matched(groups, row.separator)) {
    if (groups[static_cast<std::size_t>(row.gap)].empty()) return ends.blank(begin);
    const std::size_t end = ends.line_trimmed(begin);
    // "password: |" opens a block scalar: its value is on the next line,
    // where the block row finds it.
    if (end > begin && (s[begin] == '|' || s[begin] == '>') &&
        s.substr(begin + 1, end - begin - 1).find_first_not_of("-+0123456789") == std::string_view::npos) {
      return begin;
    }
    return end;
  }
  // Linking words ("token is x", "API key is: x", "password set to x",
  // "token for ada: x"): with a ":" the value runs to the line's end; without
  // one it is the next word, unless that word is prose ("token is expired").
  if (matched(groups, row.link)) {
    if (matched(groups, row.link_separator) || matched(groups, row.for_separator)) return ends.line_trimmed(begin);
    return is_small_letter_word(s, begin) ? begin : ends.blank(begin);
  }
  // A list's ", " follows a quoted name only: "token, then" is prose.
  if (matched(groups, row.comma) && !matched(groups, row.name_quote)) return begin;
  std::size_t end = ends.blank(begin);
  if (matched(groups, row.blanks)) {
    // "Secret Service" is the desktop's keyring, named in our own warnings.
    const std::string_view name(groups[static_cast<std::size_t>(row.name)].data(),
                                groups[static_cast<std::size_t>(row.name)].size());
    const std::size_t last_blank = name.find_last_of(" \t");
    const std::string_view last = last_blank == std::string_view::npos ? name : name.substr(last_blank + 1);
    if (names_no_secret(last, s.substr(begin, end - begin))) return begin;
    // The word after a name inside a quoted text ({'token': b'Bearer x'})
    // ends before the quote that closes that text.
    for (std::size_t i = begin + 1; i < end; ++i) {
      if ((s[i] == '\'' || s[i] == '"') && (i + 1 == end || std::string_view(",;:)]}").find(s[i + 1]) != std::string_view::npos)) {
        std::size_t quote = i;
        while (quote > begin && s[quote - 1] == '\\') --quote;  // an escaped quote closes an escaped text
        return quote;
      }
    }
  }
  return end;
}

// Whether a match of the key word row may have a name that passes: its name
// is the first word after its start, or that word and the next, which one
// of them names a key word or a credential header. A word that ends in "-"
// may end the name before it ("token->x"): its match is read.
bool may_name_a_secret(std::string_view match, Recent<NameKind>& kinds) {
  const auto passes = [&](std::string_view name) {
    const NameKind kind = kind_of_name(name, kinds);
    return kind.key_word || kind.header || kind.pass_alone;
  };
  const std::size_t begin = name_start_in(match);
  const std::size_t first_end = name_word_end(match, begin);
  if (first_end == begin || match[first_end - 1] == '-' || passes(match.substr(begin, first_end - begin))) return true;
  if (first_end + 1 >= match.size() || (match[first_end] != ' ' && match[first_end] != '\t')) return false;
  const std::size_t second_end = name_word_end(match, first_end + 1);
  if (second_end == first_end + 1) return false;
  return match[second_end - 1] == '-' || passes(match.substr(begin, second_end - begin));
}

// The values of one row, in order.
// A value that is an authorization scheme alone ("password=Basic x") runs
// on over the blanks after it to the end of the credential that follows.
std::size_t past_scheme(std::string_view s, std::size_t begin, std::size_t end, ValueEnds& ends) {
  if (end - begin > 9 || end == s.size() || (s[end] != ' ' && s[end] != '\t')) return end;
  const std::string folded = fold_key(s.substr(begin, end - begin)).folded;
  bool scheme = false;
  for (const std::string_view name : {"bearer", "basic", "digest", "negotiate", "ntlm"}) scheme = scheme || folded == name;
  if (!scheme) return end;
  std::size_t next = end;
  while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
  if (next == s.size() || is_line_break_byte(s[next])) return end;
  return ends.blank(next);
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

// The prose after a weak key word's name in a match of the key word row, or
// none when its value is a value: a word of small letters after blanks
// alone or after a linking word ("pwd printed", "DB_PASS is unset"), two or
// more such words or one answer word after ":" or "=" ("passwd: password
// updated successfully", "pass: yes"), a folder after PWD. A value glued to
// the name makes the name part of the prose, so that the word rules do not
// take the word apart either.
std::optional<Span> weak_name_prose(const CompiledRow& row, const Groups& groups, std::string_view s,
                                    std::size_t begin, ValueEnds& ends) {
  const re2::StringPiece& name = groups[static_cast<std::size_t>(row.name)];
  const std::string_view name_text(name.data(), name.size());
  const std::string_view last_word = name_text.substr(name_text.find_last_of(" \t") == std::string_view::npos
                                                          ? 0
                                                          : name_text.find_last_of(" \t") + 1);
  const bool pwd = fold_key(last_word).folded == "pwd";
  if (matched(groups, row.blanks)) {
    if (is_small_letter_word(s, begin)) return Span{begin, ends.blank(begin)};
    return std::nullopt;
  }
  if (matched(groups, row.link) && !matched(groups, row.link_separator) && !matched(groups, row.for_separator)) {
    if (!is_small_letter_word(s, begin)) return std::nullopt;
    return Span{offset_in(s, groups[static_cast<std::size_t>(row.link)]), ends.blank(begin)};
  }
  if (!matched(groups, row.separator)) return std::nullopt;
  const bool glued = groups[static_cast<std::size_t>(row.gap)].empty();
  const std::size_t word_end = ends.blank(begin);
  const std::size_t end = glued ? word_end : ends.line_trimmed(begin);
  const bool one_word = word_end >= end;
  std::size_t word_stop = begin;
  while (word_stop < end && s[word_stop] >= 'a' && s[word_stop] <= 'z') ++word_stop;
  const bool prose = (!glued && is_prose_value(s, begin, end)) ||
                     (one_word && word_stop == end && is_answer_word(s.substr(begin, end - begin))) ||
                     (pwd && one_word && is_folder_value(s, begin, end));
  if (!prose) return std::nullopt;
  return Span{glued ? offset_in(s, name) : begin, end};
}

// `prose` gets the text after a weak key word that reads as prose, not as
// its value: no later word in it is a key word either.
void find_row_values(const CompiledRow& row, std::string_view s, const CurlLines& curl, std::vector<Span>& spans,
                     std::vector<Span>& prose) {
  ValueEnds ends(s);
  Matches matches(*row.re, row.one_word.get(), s);
  Recent<NameKind> kinds;
  Groups groups;
  std::size_t pos = 0;
  std::size_t prose_end_so_far = 0;  // where the last prose this row found ends
  while (pos < s.size()) {
    const std::optional<re2::StringPiece> whole = matches.find(pos);
    if (!whole) break;
    if (row.one_word && !may_name_a_secret(std::string_view(whole->data(), whole->size()), kinds)) {
      pos = std::max(offset_in(s, *whole) + whole->size(), pos + 1);  // as below, for a name that does not pass
      continue;
    }
    if (!matches.read(*whole, pos, s.size(), groups)) break;
    const std::size_t start = offset_in(s, groups[0]);
    const std::size_t begin = start + groups[0].size();
    // The search goes on where the value begins, so that a name inside a
    // value is found as well ("-b Cookie: token=x", "password=a,token='x y'").
    std::size_t resume = std::max(begin, pos + 1);
    const re2::StringPiece& name = groups[static_cast<std::size_t>(row.name)];
    // A header's name before a list's ", " counts too, and after blanks
    // alone before a quote or a word that is not a plain small-letter word
    // ("Cookie 'a b'", "Set-Cookie Sk7Dd3"): "cookie jar emptied" and
    // "Proxy-Authorization required" are prose, and "<Cookie sid=x" is a
    // cookie jar's repr, whose cookie's name stays.
    const bool header_too =
        matched(groups, row.comma) ||
        (matched(groups, row.blanks) && (matched(groups, row.open) || !is_prose_word(s, begin)) &&
         !(start > 0 && s[start - 1] == '<'));
    const NameRule rule = header_too ? NameRule::secret_or_header : row.row->rule;
    bool named = row.name == 0 || name_passes(rule, s, offset_in(s, name), offset_in(s, name) + name.size(), kinds);
    bool pass_alone = false;
    if (!named && row.one_word && matched(groups, row.separator)) {
      pass_alone = kind_of_name(std::string_view(name.data(), name.size()), kinds).pass_alone;
      named = pass_alone;
    }
    // A count after "pass" ("Pass: 12 Fail: 0") is a test summary.
    if (pass_alone && begin < s.size() && s[begin] >= '0' && s[begin] <= '9') {
      std::size_t digits_end = begin;
      while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') ++digits_end;
      if (digits_end == s.size() || s[digits_end] == ' ' || s[digits_end] == '\t' || s[digits_end] == ',' ||
          is_line_break_byte(s[digits_end])) {
        named = false;
      }
    }
    // A value that begins inside prose found before is prose too: a key
    // word in it names nothing there ("passwd: password updated
    // successfully").
    if (begin < prose_end_so_far) {
      pos = resume;
      continue;
    }
    // A weak key word before prose ("pwd printed the folder", "passwd:
    // password updated successfully", "DB_PASS is unset", "pass: yes",
    // "PWD=/srv/app") names no value.
    if (named && row.one_word && !matched(groups, row.open) &&
        kind_of_name(std::string_view(name.data(), name.size()), kinds).weak) {
      if (const std::optional<Span> found = weak_name_prose(row, groups, s, begin, ends)) {
        prose.push_back(*found);
        prose_end_so_far = found->end;
        // The search goes on inside the prose: its last word may be a key
        // word whose value comes after it ("DB_PASS token  x").
        pos = resume;
        continue;
      }
    }
    if (named && (!row.row->curl_only || curl.holds(start))) {
      const re2::StringPiece* quote = nullptr;
      if (row.open != 0 && groups[static_cast<std::size_t>(row.open)].data() != nullptr) {
        quote = &groups[static_cast<std::size_t>(row.open)];
      } else if (row.arg != 0 && groups[static_cast<std::size_t>(row.arg)].data() != nullptr) {
        quote = &groups[static_cast<std::size_t>(row.arg)];
      }
      std::size_t end = begin;
      if (quote != nullptr) {
        end = ends.quoted(begin, (*quote)[quote->size() - 1], quote->size() - 1);
        // After a list's ", ", a quoted text followed by ":" or "=" is the
        // next member's name ({"name": "Cookie", "value": "x"}), no value.
        if (matched(groups, row.comma) && is_member_name_end(s, end)) end = begin;
      } else {
        switch (row.row->plain_end) {
          case PlainEnd::separated:
            end = past_scheme(s, begin, value_end_after(row, groups, s, begin, ends), ends);
            break;
          case PlainEnd::blank:
            end = past_scheme(s, begin, ends.blank(begin), ends);
            break;
          case PlainEnd::line:
            end = ends.line_trimmed(begin);
            break;
          case PlainEnd::angle:
            end = ends.angle(begin);
            break;
          case PlainEnd::element:
            end = ends.element(begin);
            break;
          case PlainEnd::bracket:
            end = ends.bracket(begin);
            break;
          case PlainEnd::cookie:
            end = ends.cookie(begin);
            break;
          case PlainEnd::shell_word:
            end = ends.shell_word(begin);
            resume = std::max(resume, end);
            break;
        }
      }
      if (end > begin) spans.push_back({begin, end});
      // No value found from inside this one runs past a real line break or
      // the text's end, so a value that ends there needs no search inside.
      if (end > begin && (end == s.size() || is_line_break_byte(s[end]))) resume = std::max(resume, end);
    }
    pos = resume;
  }
}

// ---- records ----

// Inside one record, {...} or (...), a name or key member that names a
// credential ({"name": "password", ...}, {"key": "X-Api-Key", ...}) makes
// the value member its value, in any order, with members between and in any
// case ({"Name": "Cookie", "Value": "x"}). In a cookie record (one with a
// cookie's own members, or inside a "cookies" array) the value is a
// cookie's, whatever the cookie is called. Records are found innermost
// first, each once; their members in one pass each.
constexpr std::array<std::string_view, 11> kCookieMembers = {
    "domain", "path", "httponly", "secure", "expires", "expiry", "samesite", "hostonly", "maxage", "expirationdate",
    "session"};
constexpr std::array<std::string_view, 16> kRecordWords = {
    "{", "}", "(", ")", "name", "Name", "key", "value", "Value", "'domain': '.example.org', ", "httpOnly", "'path': '/', ",
    "secure", "expires", "\"cookies\": [", "{\"key\": \""};

bool is_cookie_member(std::string_view folded) {
  return std::find(kCookieMembers.begin(), kCookieMembers.end(), folded) != kCookieMembers.end();
}

struct Member {
  std::string folded;  // the member's name, as fold_key writes it
  Span value;
};

const re2::RE2& member_pattern() {
  static const re2::RE2 kMember("(?:" + std::string(kStringPrefix) + R"(\\*["'])?([A-Za-z0-9_-]+)\\*["']?[ \t]*[:=][ \t]*(?:)" +
                                    std::string(kStringPrefix) + R"((\\*["'])|[ \t]*))",
                                latin1_options());
  return kMember;
}

// The members of the record s[begin, end): a name, quoted or not, ":" or
// "=", and a value: quoted, to the same quote escaped alike (past the
// record's end if it runs so); otherwise to the next "," or the record's end.
// `found` searches member_pattern over s.
std::vector<Member> record_members(std::string_view s, std::size_t begin, std::size_t end, Matches& found,
                                   ValueEnds& ends) {
  std::vector<Member> members;
  Groups groups;
  std::size_t pos = begin;
  while (pos < end && found.next(pos, groups, end)) {
    const std::size_t value_begin = offset_in(s, groups[0]) + groups[0].size();
    std::size_t value_end = value_begin;
    if (groups[2].data() != nullptr) {
      value_end = ends.quoted(value_begin, groups[2][groups[2].size() - 1], groups[2].size() - 1);
    } else {
      while (value_end < end - 1 && s[value_end] != ',' && !is_line_break_byte(s[value_end])) ++value_end;
      while (value_end > value_begin && (s[value_end - 1] == ' ' || s[value_end - 1] == '\t')) --value_end;
    }
    members.push_back({fold_key(s.substr(offset_in(s, groups[1]), groups[1].size())).folded, {value_begin, value_end}});
    pos = std::max(value_end, std::max(value_begin, pos + 1));
  }
  return members;
}

void find_record_values(std::string_view s, std::vector<Span>& spans) {
  // Every record is a "{" and a "}" or a "(" and a ")"; cookie arrays and
  // dicts only tell what the records inside them are.
  const bool braces = s.find('{') != std::string_view::npos && s.find('}') != std::string_view::npos;
  const bool parens = s.find('(') != std::string_view::npos && s.find(')') != std::string_view::npos;
  if (!braces && !parens) return;
  // Innermost records, once with quoted texts that may hold braces and
  // brackets ({"value": "a}b", "name": "password"}), once without (a stray
  // apostrophe in {note: it's, ...} opens no text there).
  static const std::string kQuoted = R"("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')";
  static const re2::RE2 kQuotedBraces(R"(\{(?:[^{}"']|)" + kQuoted + R"()*\})", latin1_options());
  static const re2::RE2 kQuotedParens(R"re(\((?:[^()"']|)re" + kQuoted + R"()*\))", latin1_options());
  static const re2::RE2 kCookieArray(R"((?i:cookies)\\*["']?[ \t]*[:=][ \t]*\[)", latin1_options());
  // A cookie jar printed as a dict: every member is a cookie.
  static const re2::RE2 kCookieDict(
      R"((?:(?i:cookies)\\*["']?[ \t]*[:=][ \t]*|(?:SimpleCookie|cookiejar_from_dict|RequestsCookieJar|CookieJar)\([ \t]*)\{)",
      latin1_options());
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece match;
  // The "cookies" arrays: from the "[" to the next "]".
  std::vector<Span> cookie_arrays;
  for (std::size_t pos = 0; pos < s.size() && kCookieArray.Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1);) {
    const std::size_t open = offset_in(s, match) + match.size();
    const std::size_t close = std::min(s.find(']', open), s.size());
    cookie_arrays.push_back({open, close});
    pos = std::max(close, open);
  }
  // Where the cookie dicts open, at their "{".
  std::vector<std::size_t> cookie_dicts;
  for (std::size_t pos = 0; pos < s.size() && kCookieDict.Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1);) {
    cookie_dicts.push_back(offset_in(s, match) + match.size() - 1);
    pos = offset_in(s, match) + match.size();
  }
  ValueEnds ends(s);
  Matches members_found(member_pattern(), s);
  // The first record that starts at `pos` or later, in each pass. Without
  // quoted texts a record is an opening bracket and the first closing one
  // after it, with no opening one between: the first closing bracket with an
  // opening one before it (from `pos` on) ends it, the last of those begins
  // it.
  constexpr std::size_t kPasses = 4;
  const auto next_record = [&](std::size_t pass, std::size_t pos, Span& record) {
    if (pass < 2) {
      if (!(pass == 0 ? kQuotedBraces : kQuotedParens).Match(text, pos, s.size(), RE2::UNANCHORED, &match, 1)) return false;
      record = {offset_in(s, match), offset_in(s, match) + match.size()};
      return true;
    }
    const char open = pass == 2 ? '{' : '(';
    const char close = pass == 2 ? '}' : ')';
    for (std::size_t from = pos;;) {
      const std::size_t close_at = s.find(close, from);
      if (close_at == std::string_view::npos) return false;
      if (const void* open_at = memrchr(s.data() + from, open, close_at - from)) {
        record = {static_cast<std::size_t>(static_cast<const char*>(open_at) - s.data()), close_at + 1};
        return true;
      }
      from = close_at + 1;
    }
  };
  // A record found both with and without its quoted texts is read once.
  std::array<std::vector<Span>, 2> quoted_pass;  // the records of the first two passes, in order
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    std::size_t in_array = 0;
    std::size_t in_quoted_pass = 0;
    Span record{};
    for (std::size_t pos = 0; pos < s.size() && next_record(pass, pos, record);) {
      const auto [begin, end] = record;
      pos = end;
      if (pass < quoted_pass.size()) {
        quoted_pass[pass].push_back({begin, end});
      } else {
        const std::vector<Span>& read = quoted_pass[pass - quoted_pass.size()];
        while (in_quoted_pass < read.size() && read[in_quoted_pass].begin < begin) ++in_quoted_pass;
        if (in_quoted_pass < read.size() && read[in_quoted_pass].begin == begin && read[in_quoted_pass].end == end) continue;
      }
      while (in_array < cookie_arrays.size() && cookie_arrays[in_array].end <= begin) ++in_array;
      bool credential = in_array < cookie_arrays.size() && cookie_arrays[in_array].begin <= begin;
      const std::vector<Member> members = record_members(s, begin + 1, end, members_found, ends);
      if (std::binary_search(cookie_dicts.begin(), cookie_dicts.end(), begin)) {
        for (const Member& member : members) {
          if (member.value.end > member.value.begin) spans.push_back(member.value);
        }
        continue;
      }
      for (const Member& member : members) {
        if (member.folded == "name" || member.folded == "key") {
          const KeyName named = fold_key(key_of(s.substr(member.value.begin, member.value.end - member.value.begin)));
          credential = credential || is_key_name(named) || is_header_name(named.folded);
        }
        credential = credential || is_cookie_member(member.folded);
      }
      if (!credential) continue;
      for (const Member& member : members) {
        if (member.folded == "value" && member.value.end > member.value.begin) spans.push_back(member.value);
      }
    }
  }
}

bool only_blanks(std::string_view s, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] != ' ' && s[i] != '\t') return false;
  }
  return true;
}

// The values of every credential in the text, in order, none empty: the
// values every row finds, merged where they overlap or only blanks stand
// between them ("-b Cookie: x" is one value). `prose_found`, when given,
// gets the prose after weak key words, in order.
std::vector<Span> credential_values(std::string_view s, std::vector<Span>* prose_found = nullptr) {
  std::vector<Span> found;
  std::vector<Span> prose;
  const CurlLines curl(s);
  std::array<bool, 256> present{};
  for (const char c : s) present[static_cast<unsigned char>(c)] = true;
  const auto holds_one_of = [&](std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [&](char c) { return present[static_cast<unsigned char>(c)]; });
  };
  for (const CompiledRow& row : compiled_rows()) {
    // A curl row's values count only on a curl command's line.
    if (row.row->curl_only && curl.empty()) continue;
    if (!std::all_of(row.row->needs.begin(), row.row->needs.end(), holds_one_of)) continue;
    find_row_values(row, s, curl, found, prose);
  }
  if (prose_found != nullptr) *prose_found = std::move(prose);
  find_record_values(s, found);
  std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& span : found) {
    if (!merged.empty() && (span.begin <= merged.back().end || only_blanks(s, merged.back().end, span.begin))) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// `s` with each of `spans` (in order, not overlapping) replaced by `marker`.
std::string replace_spans(std::string_view s, const std::vector<Span>& spans, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(s.substr(copied, span.begin - copied));
    out.append(marker);
    copied = span.end;
  }
  out.append(s.substr(copied));
  return out;
}

constexpr std::string_view kRedacted = "[redacted]";

// A path of words: a folder's or file's path, or a module's dotted name
// ("/usr/lib/python3.12/site-packages/x.py", "~/Downloads/report-2026-12-17.txt",
// "docs/Getting-Started/Install"). It holds a "/" or "." and no "+" or "=",
// and each piece between them, cut again at "-" and "_", is a word: small
// letters, a capital and small letters, capitals, or camelCase humps of a
// capital and two or more small letters, with
// digits only at its end (python3, Debian12, 2026). A token cut by "/" has
// pieces that mix capitals, small letters and digits as no word does.
template <class Char>
bool is_path_of_words(std::basic_string_view<Char> run) {
  const auto upper = [](Char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](Char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](Char c) { return c >= '0' && c <= '9'; };
  bool apart = false;
  std::size_t i = 0;
  while (i < run.size()) {
    const Char c = run[i];
    if (c == '+' || c == '=') return false;
    if (c == '/' || c == '.' || c == '-' || c == '_') {
      apart = apart || c == '/' || c == '.';
      ++i;
      continue;
    }
    // One part: [A-Z]*[a-z]*([A-Z][a-z][a-z]+)*[0-9]*, then a separator or
    // the end.
    while (i < run.size() && upper(run[i])) ++i;
    while (i < run.size() && lower(run[i])) ++i;
    while (i + 2 < run.size() && upper(run[i]) && lower(run[i + 1]) && lower(run[i + 2])) {
      ++i;
      while (i < run.size() && lower(run[i])) ++i;
    }
    while (i < run.size() && digit(run[i])) ++i;
    if (i < run.size() && run[i] != '/' && run[i] != '.' && run[i] != '-' && run[i] != '_') return false;
  }
  return apart;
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

// `glued_values`: a value glued to a key word ("PWD=/srv/app") is hidden;
// not in prose, where the name names no value.
std::string judge_word(const PreviousWord& previous, std::string_view word, bool after_key_word,
                       bool glued_values = true) {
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

// ---- redact_log_text ------------------------------------------------------

void decode(std::string_view text, Chars& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (const auto cp = next_code_point(text, pos)) {
      out.push_back(*cp);
    } else {
      out.push_back(kRawByte + static_cast<unsigned char>(text[start]));
      pos = start + 1;
    }
  }
}

std::string encode(const Chars& chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) {
    if (c >= kRawByte) {
      out += static_cast<char>(c - kRawByte);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

void append_marker(Chars& out, std::u32string_view marker) { out.insert(out.end(), marker.begin(), marker.end()); }

constexpr std::u32string_view kUrlMarker = U"\u00ABurl\u00BB";
constexpr std::u32string_view kEmailMarker = U"\u00ABemail\u00BB";
constexpr std::u32string_view kRedactedMarker = U"\u00ABredacted\u00BB";
constexpr std::u32string_view kSymMarker = U"\u00ABsym\u00BB";

bool is_word(char32_t c) { return c < kRawByte && (c == U'_' || is_unicode_alphanumeric(c)); }
bool is_space(char32_t c) { return c < kRawByte && is_unicode_space(c); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_alnum(char32_t c) { return is_digit(c) || is_alpha(c); }
bool is_capital(char32_t c) { return c >= U'A' && c <= U'Z'; }

// Word character before position p (the start of the line is not one).
bool word_before(const Chars& s, std::size_t p) { return p > 0 && is_word(s[p - 1]); }
// Word character at position p (the end of the line is not one).
bool word_at(const Chars& s, std::size_t p) { return p < s.size() && is_word(s[p]); }
bool boundary_at(const Chars& s, std::size_t p) { return word_before(s, p) != word_at(s, p); }

bool starts_with_at(const Chars& s, std::size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (s[i + k] != static_cast<char32_t>(prefix[k])) return false;
  }
  return true;
}

bool ends_link(char32_t c) {
  return is_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U'<' || c == U'>' || c == U']';
}

constexpr std::array<std::string_view, 4> kLinkPrefixes = {"https://", "http://", "ftp://", "file://"};
// What the other hand-written rules turn on: addresses, long tokens and runs,
// hexadecimal words, symbols and their kept words, the home folder, and the
// word rules' assignment markers.
constexpr std::array<std::string_view, 16> kHandWrittenTriggers = {
    "@", ".", "a@b.co", "-", "_", "/", "+", "Zz9", "f00d", "RELIANCE", "M&M", "INFO", "/home/u", "~", "http",
    "token="};

// The length of the link that starts at i, or 0.
std::size_t link_length(const Chars& s, std::size_t i) {
  if (word_before(s, i)) return 0;  // glued to a word on its left
  for (const std::string_view prefix : kLinkPrefixes) {
    if (!starts_with_at(s, i, prefix)) continue;
    std::size_t end = i + prefix.size();
    while (end < s.size() && !ends_link(s[end])) ++end;
    // A backslash that ends the line continues a shell command on the next.
    if (end == s.size() && end > i + prefix.size() && s[end - 1] == U'\\') --end;
    return end > i + prefix.size() ? end - i : 0;  // a bare prefix is no link
  }
  return 0;
}

void replace_links(const Chars& s, Chars& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t length = link_length(s, i)) {
      append_marker(out, kUrlMarker);
      i += length;
    } else {
      out.push_back(s[i++]);
    }
  }
}

// `s` with each of `spans` (in order, not overlapping) replaced by `marker`.
void replace_spans(const Chars& s, const std::vector<Span>& spans, std::u32string_view marker, Chars& out) {
  out.clear();
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(copied), s.begin() + static_cast<std::ptrdiff_t>(span.begin));
    append_marker(out, marker);
    copied = span.end;
  }
  out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(copied), s.end());
}

bool is_local_part_char(char32_t c) {
  return is_alnum(c) || c == U'.' || c == U'_' || c == U'%' || c == U'+' || c == U'-';
}
bool is_domain_char(char32_t c) { return is_alnum(c) || c == U'.' || c == U'-'; }

void replace_emails(const Chars& s, Chars& out) {
  std::vector<Span> found;
  std::size_t previous_end = 0;
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (s[at] != U'@') continue;
    std::size_t begin = at;
    while (begin > 0 && is_local_part_char(s[begin - 1])) --begin;
    if (begin == at || begin < previous_end) continue;
    std::size_t run_end = at + 1;
    while (run_end < s.size() && is_domain_char(s[run_end])) ++run_end;
    if (run_end - (at + 1) < 2) continue;
    // The rightmost dot, at least one character after the "@", followed by
    // two or more letters inside the run.
    std::size_t end = 0;
    for (std::size_t dot = run_end - 1; dot >= at + 2; --dot) {
      if (s[dot] != U'.') continue;
      std::size_t letters_end = dot + 1;
      while (letters_end < run_end && is_alpha(s[letters_end])) ++letters_end;
      if (letters_end - (dot + 1) >= 2) {
        end = letters_end;
        break;
      }
    }
    if (end == 0) continue;
    found.push_back({begin, end});
    previous_end = end;
  }
  replace_spans(s, found, kEmailMarker, out);
}

// Base64 and its URL-safe form: a run of letters, digits, "-", "_", "/",
// "+" and "=" that holds one of the last three, 32 or more long, with a
// letter and a digit, and either "+" or "=" or capitals beside small letters
// (a folder path is seldom written so) is one token, hidden whole before the
// passes below cut it at "/" and "+".
bool is_base64_char(char32_t c) { return is_alnum(c) || c == U'-' || c == U'_' || c == U'/' || c == U'+' || c == U'='; }

// `s` with each whole run of `in_run` characters that `hides` judges a token
// replaced by one marker.
template <class InRun, class Hides>
void replace_runs(const Chars& s, Chars& out, InRun in_run, Hides hides) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    if (!in_run(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && in_run(s[end])) ++end;
    const std::u32string_view run(s.data() + i, end - i);
    if (hides(run)) {
      append_marker(out, kRedactedMarker);
    } else {
      out.insert(out.end(), run.begin(), run.end());
    }
    i = end;
  }
}

void replace_base64_runs(const Chars& s, Chars& out) {
  replace_runs(s, out, is_base64_char, [](std::u32string_view run) {
    if (run.size() < 32 || is_path_of_words(run)) return false;
    bool digit = false, capital = false, small = false, slash = false, plus_or_pad = false;
    for (const char32_t c : run) {
      digit = digit || is_digit(c);
      capital = capital || is_capital(c);
      small = small || (c >= U'a' && c <= U'z');
      slash = slash || c == U'/';
      plus_or_pad = plus_or_pad || c == U'+' || c == U'=';
    }
    return digit && (capital || small) && (slash || plus_or_pad) && (plus_or_pad || (capital && small));
  });
}

bool is_token_run_char(char32_t c) { return is_alnum(c) || c == U'-'; }

// Tokens of 20 or more characters that begin and end on a word boundary,
// inside runs of letters, digits and "-", where the run from the token's
// start on holds a digit and a letter.
void replace_long_tokens(const Chars& s, Chars& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_token_run_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t run_end = i;
    std::optional<std::size_t> last_digit, last_letter;
    while (run_end < s.size() && is_token_run_char(s[run_end])) {
      if (is_digit(s[run_end])) last_digit = run_end;
      if (is_alpha(s[run_end])) last_letter = run_end;
      ++run_end;
    }
    // Every token of this run ends at its farthest boundary.
    std::size_t farthest = 0;
    for (std::size_t p = run_end; p > i; --p) {
      if (boundary_at(s, p)) {
        farthest = p;
        break;
      }
    }
    for (std::size_t j = i; j < run_end;) {
      const bool candidate = is_alnum(s[j]) && !word_before(s, j);
      if (candidate && last_digit >= j && last_letter >= j && farthest >= j + 20) {
        append_marker(out, kRedactedMarker);
        j = farthest;
      } else {
        out.push_back(s[j++]);
      }
    }
    i = run_end;
  }
}

bool is_long_run_char(char32_t c) { return is_alnum(c) || c == U'_' || c == U'-'; }

void replace_long_runs(const Chars& s, Chars& out) {
  replace_runs(s, out, is_long_run_char, [](std::u32string_view run) {
    return run.size() >= 32 && std::any_of(run.begin(), run.end(), is_digit) && std::any_of(run.begin(), run.end(), is_alpha);
  });
}

// Upper-case words that are common in logs and are no market symbol.
constexpr std::array<std::string_view, 92> kKeptWords = {
    "INFO",    "DEBUG",   "WARN",    "WARNING", "ERROR",   "CRITICAL", "FATAL",     "TRACE",   "NOTSET",  "GET",
    "POST",    "PUT",     "DELETE",  "PATCH",   "HEAD",    "OPTIONS",  "HTTP",      "HTTPS",   "SSL",     "TLS",
    "TCP",     "UDP",     "DNS",     "URL",     "URI",     "API",      "SDK",       "CLI",     "RPC",     "JSON",
    "XML",     "HTML",    "CSV",     "PDF",     "UTF",     "ASCII",    "SHA",       "MD5",     "RSA",     "UUID",
    "JWT",     "OAUTH",   "PKCE",    "BASE64",  "MACOS",   "OSX",      "IOS",       "CPU",     "GPU",     "RAM",
    "PID",     "WAL",     "IPC",     "EACCES",  "ENOENT",  "EPIPE",    "EAGAIN",    "EEXIST",  "EINVAL",  "ETIMEDOUT",
    "SIGKILL", "SIGTERM", "SIGSEGV", "SIGABRT", "SIGINT",  "SIGPIPE",  "TARNAGENT", "READY",   "RESEARCH", "PAPER",
    "LIVE",    "MODE",    "OFF",     "ONLY",    "NONE",    "NULL",     "TRUE",      "FALSE",   "YES",     "IPO",
    "LLM",     "ENV",     "KEY",     "NSE",     "BSE",     "INR",      "USD",       "EUR",     "GBP",     "IST",
    "UTC",     "GMT"};

bool is_symbol_char(char32_t c) { return is_capital(c) || is_digit(c) || c == U'&'; }

// A run of capitals, digits and "&" is a symbol of at most this many.
constexpr std::size_t kLongestSymbol = 20;

// The symbol-like run s[begin, end) stays as written: a word common in logs,
// or a key word in capitals ("PASSWORD=", "SECRET:"), so that redact_secrets
// still sees what follows it as a value. `known` keeps the answers of one
// text.
bool symbol_stays(const Chars& s, std::size_t begin, std::size_t end, Recent<bool>& known) {
  std::array<char, kLongestSymbol> bytes;
  for (std::size_t i = begin; i < end; ++i) bytes[i - begin] = static_cast<char>(s[i]);  // capitals, digits, "&"
  const std::string_view word(bytes.data(), end - begin);
  if (const bool* stays = known.find(word)) return *stays;
  const bool stays = std::find(kKeptWords.begin(), kKeptWords.end(), word) != kKeptWords.end() || is_key_word(word);
  known.keep(word, stays);
  return stays;
}

void replace_symbols(const Chars& s, Chars& out) {
  out.clear();
  Recent<bool> stays;
  std::size_t i = 0;
  while (i < s.size()) {
    // A header's name in capitals ("SET-COOKIE:", "AUTHORIZATION =") stays
    // readable.
    if (const std::size_t header = is_capital(s[i]) ? header_name_end(s, i) : 0;
        header != 0 && header_separator_end(s, header) != 0) {
      out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(header));
      i = header;
      continue;
    }
    if (is_capital(s[i]) && !word_before(s, i)) {
      std::size_t run = 0;
      while (run < kLongestSymbol && i + run < s.size() && is_symbol_char(s[i + run])) ++run;
      std::size_t length = 0;
      for (std::size_t k = run; k >= 3; --k) {
        if (boundary_at(s, i + k)) {
          length = k;
          break;
        }
      }
      if (length > 0) {
        if (symbol_stays(s, i, i + length, stays)) {
          out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + length));
        } else {
          append_marker(out, kSymMarker);
        }
        i += length;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
}

// ---- held values ----------------------------------------------------------

// Held values are hidden before the rules judge the text, so that no rule
// cuts one apart, except where a value is only part of what a rule hides
// whole: there the rule sees it as written ("http://127.0.0.1:5000/cb?x" is a
// link, whatever of it is held), and the text the rules wrote is searched for
// held values once more, so a value left in place that the rule did not
// hide is hidden then.
using HeldSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// `text` with each held span that `keep` does not leave in place replaced by
// `marker`; answers whether any was left in place.
template <class Keep>
bool hide_held_spans(std::string_view text, const HeldSpans& held, std::string_view marker, Keep keep,
                     std::string& out) {
  out.clear();
  out.reserve(text.size());
  bool kept = false;
  std::size_t copied = 0;
  for (const auto& [begin, end] : held) {
    if (keep(begin, end)) {
      kept = true;
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out.append(marker);
    copied = end;
  }
  out.append(text.substr(copied));
  return kept;
}

// Where the words of `s` lie, cut at white space as redact_secrets cuts them.
std::vector<Span> word_spans(std::string_view s) {
  std::vector<Span> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const auto cp = next_code_point(s, pos);
    if (!cp) {
      pos = at + 1;
    } else if (is_unicode_space(*cp)) {
      if (at > start) words.push_back({start, at});
      start = pos;
    }
  }
  if (start < s.size()) words.push_back({start, s.size()});
  return words;
}

// The span [begin, end) without white space that lies inside `spans` (in
// order), or none.
const Span* span_around(const std::vector<Span>& spans, std::size_t begin, std::size_t end) {
  const auto after = std::upper_bound(spans.begin(), spans.end(), begin,
                                      [](std::size_t p, const Span& span) { return p < span.begin; });
  if (after == spans.begin()) return nullptr;
  const Span& span = *std::prev(after);
  return end <= span.end ? &span : nullptr;
}

// redact_secrets: a held value inside a word that the word rules alone hide
// whole (a link, an address, a long token) is left to them.
bool hide_held_for_words(std::string_view text, const HeldSpans& held, std::string& out) {
  const std::vector<Span> words = word_spans(text);
  // Each word is judged once, however many held values it holds.
  const Span* judged_word = nullptr;
  bool hidden_whole = false;
  return hide_held_spans(text, held, kRedacted, [&](std::size_t begin, std::size_t end) {
    const Span* word = span_around(words, begin, end);
    if (word == nullptr || (word->begin == begin && word->end == end)) return false;
    if (word != judged_word) {
      const std::string judged = judge_word(PreviousWord{}, text.substr(word->begin, word->end - word->begin), false);
      judged_word = word;
      hidden_whole = judged == "[url]" || judged == "[email]" || judged == kRedacted;
    }
    return hidden_whole;
  }, out);
}

// redact_log_text: a held value inside a link is left to the link pass.
bool hide_held_for_links(std::string_view line, const HeldSpans& held, std::string& out) {
  Chars chars;
  decode(line, chars);
  std::vector<std::size_t> byte_at;  // where each character begins in `line`, and the line's end
  byte_at.reserve(chars.size() + 1);
  for (std::size_t pos = 0; pos < line.size();) {
    byte_at.push_back(pos);
    const std::size_t start = pos;
    if (!next_code_point(line, pos)) pos = start + 1;
  }
  byte_at.push_back(line.size());
  std::vector<Span> links;
  for (std::size_t i = 0; i < chars.size();) {
    if (const std::size_t length = link_length(chars, i)) {
      links.push_back({byte_at[i], byte_at[i + length]});
      i += length;
    } else {
      ++i;
    }
  }
  return hide_held_spans(line, held, "\u00ABredacted\u00BB", [&](std::size_t begin, std::size_t end) {
    const Span* link = span_around(links, begin, end);
    return link != nullptr && !(link->begin == begin && link->end == end);
  }, out);
}

}  // namespace

std::vector<std::string> scrubber_vocabulary() {
  std::vector<std::string> words(kPunctuation.begin(), kPunctuation.end());
  for (const ShapeRow& row : shape_rows()) words.insert(words.end(), row.words.begin(), row.words.end());
  words.insert(words.end(), kRecordWords.begin(), kRecordWords.end());
  words.insert(words.end(), kCookieMembers.begin(), kCookieMembers.end());
  words.insert(words.end(), kLinkPrefixes.begin(), kLinkPrefixes.end());
  words.insert(words.end(), kHandWrittenTriggers.begin(), kHandWrittenTriggers.end());
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::string rewrite_home(std::string_view text, std::optional<std::string_view> home) {
  if (!home || home->empty()) return std::string(text);
  std::string doubled, forward;
  for (const char c : *home) {
    doubled += c;
    if (c == '\\') doubled += '\\';
    forward += c == '\\' ? '/' : c;
  }
  const std::array<std::string_view, 3> forms = {doubled, forward, *home};
  // Most lines hold no home folder: they are copied once, not rebuilt.
  if (std::none_of(forms.begin(), forms.end(), [&](std::string_view form) { return contains_ascii_ci(text, form); })) {
    return std::string(text);
  }
  std::string out(text);
  for (std::size_t f = 0; f < forms.size(); ++f) {
    if (std::find(forms.begin(), forms.begin() + static_cast<std::ptrdiff_t>(f), forms[f]) != forms.begin() + static_cast<std::ptrdiff_t>(f)) continue;
    out = replace_ascii_ci(out, forms[f], "~");
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  const auto home = paths::home_dir_text();
  return redact_secrets(text, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

std::string redact_secrets(std::string_view text, std::optional<std::string_view> home) {
  // The values the host holds go first, before anything judges the words.
  std::string unheld;
  bool held_left = false;
  if (const HeldSpans held = held_secret_spans(text); !held.empty()) {
    held_left = hide_held_for_words(text, held, unheld);
    text = unheld;
  }
  const std::string rewritten = rewrite_home(text, home);
  const std::string_view rest = rewritten;
  std::string out;
  out.reserve(rest.size());
  bool after_key_word = false;
  std::vector<Span> prose;
  const std::vector<Span> header_values = credential_values(rest, &prose);
  std::size_t next_prose = 0;  // the first prose span not yet behind the word
  std::size_t next_value = 0;  // the first header value not yet behind the word
  PreviousWord previous_word;
  std::size_t word_start = 0;
  std::size_t pos = 0;
  // The word's text outside credential values is judged on its own; each part
  // inside one becomes "[redacted]". An empty word inside a value counts as
  // part of it. A part that the rules hide whole ("TOKEN=" before its value)
  // and the value beside it make one "[redacted]".
  const auto judge_around_values = [&](std::size_t word_end) {
    const std::size_t word_out = out.size();
    const auto hide = [&] {
      if (out.size() - word_out < kRedacted.size() || !std::string_view(out).ends_with(kRedacted)) out += kRedacted;
    };
    const auto judge_part = [&](std::string_view part) {
      const std::string judged = judge_word(previous_word, part, false);
      if (judged == kRedacted) {
        hide();
      } else {
        out += judged;
      }
    };
    std::size_t at = word_start;
    for (std::size_t k = next_value; k < header_values.size(); ++k) {
      const Span& value = header_values[k];
      if (value.begin >= std::max(word_end, word_start + 1)) break;
      if (value.begin > at) judge_part(rest.substr(at, value.begin - at));
      hide();
      at = std::max(at, std::min(value.end, word_end));
      if (value.end > word_end) break;
    }
    const std::string_view tail = rest.substr(at, word_end - at);
    if (!tail.empty()) judge_part(tail);
    return !tail.empty() && next_is_value(previous_word, previous_word_of(tail), tail, false);
  };
  const auto finish_word = [&](std::size_t word_end, std::size_t piece_end) {
    const std::string_view word = rest.substr(word_start, word_end - word_start);
    const std::string_view separator = rest.substr(word_end, piece_end - word_end);
    PreviousWord current = previous_word_of(word);
    while (next_value < header_values.size() && header_values[next_value].end <= word_start) ++next_value;
    const bool in_value = next_value < header_values.size() &&
                          header_values[next_value].begin < std::max(word_end, word_start + 1);
    // A value that the word after a key word opens (after its quote and
    // string prefix, b'...') is hidden as found, so the quote and what
    // follows the value stay.
    const bool opens_value =
        in_value && word.substr(0, header_values[next_value].begin - std::min(header_values[next_value].begin, word_start))
                            .find_first_not_of("\"'\\bBuUrRfF") == std::string_view::npos;
    while (next_prose < prose.size() && prose[next_prose].end <= word_start) ++next_prose;
    const bool in_prose = !in_value && !word.empty() && next_prose < prose.size() &&
                          prose[next_prose].begin <= word_start && word_end <= prose[next_prose].end;
    if (word.empty() && !in_value) {
      // A run of white space is one separator: the empty word between two
      // blanks is no word, and a key word's value is the next real one.
    } else if (in_prose) {
      // Prose after a weak key word is neither its value nor a key word.
      out += judge_word(previous_word, word, false, /*glued_values=*/false);
      after_key_word = false;
    } else if (after_key_word && is_separator_word(word)) {
      // Separators between a key word and its value ("=", a quoted "=", ",")
      // are hidden with it and keep the value to come.
      out += judge_word(previous_word, word, true);
    } else if (in_value && after_key_word && !opens_value) {
      out += "[redacted]";
      after_key_word = false;
    } else if (in_value) {
      after_key_word = judge_around_values(word_end);
    } else {
      if (after_key_word && names_no_secret(previous_word.folded, word)) after_key_word = false;
      out += judge_word(previous_word, word, after_key_word);
      after_key_word = next_is_value(previous_word, current, word, after_key_word);
    }
    out.append(separator);  // unchanged
    if (!word.empty()) previous_word = std::move(current);
    word_start = piece_end;
  };
  while (pos < rest.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(rest, pos);
    if (!cp) {
      pos = start + 1;
      continue;
    }
    if (is_unicode_space(*cp)) finish_word(start, pos);
  }
  if (word_start < rest.size()) finish_word(rest.size(), rest.size());
  if (std::string again; held_left && hide_held_secrets(out, kRedacted, again)) return again;
  return out;
}

std::string redact_log_text(std::string_view line, std::optional<std::string_view> home) {
  // Every credential value becomes one marker; values begin and end at ASCII
  // characters or the line's end, so no character is cut.
  // The passes write into two buffers in turn.
  std::string unheld;
  bool held_left = false;
  if (const HeldSpans held = held_secret_spans(line); !held.empty()) {
    held_left = hide_held_for_links(line, held, unheld);
    line = unheld;
  }
  const std::string rewritten = rewrite_home(line, home);
  Chars one, other;
  decode(replace_spans(rewritten, credential_values(rewritten), "\u00ABredacted\u00BB"), one);
  other.reserve(one.size());
  replace_links(one, other);
  replace_emails(other, one);
  replace_base64_runs(one, other);
  replace_long_tokens(other, one);
  replace_long_runs(one, other);
  replace_symbols(other, one);
  std::string out = encode(one);
  if (std::string again; held_left && hide_held_secrets(out, "\u00ABredacted\u00BB", again)) return again;
  return out;
}

std::string redact_log_lines(std::string_view text, std::optional<std::string_view> home) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!contains(line, " tarnagent.tools ") && !contains(line, " tarnagent.browser ")) {
      if (!first) out += '\n';
      out += redact_log_text(line, home);
      first = false;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tarn::logs
