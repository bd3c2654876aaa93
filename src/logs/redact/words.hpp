// The word rules of redact_secrets and the names every rule judges.
//
// redact_secrets cuts its text at white space and judges each word: links
// become "[url]", addresses "[email]", and a word that is or holds a secret
// "[redacted]". Its key words, whose value it hides, are names however they
// are spelled (case, "_", "-" and camelCase steps aside: api_key, apiKey,
// API-KEY), two words ("api key"), and every secret name the vault keeps;
// "Secret Service" is a name, not a key word and its value. The word after a
// key word, and the separators between them (a run of blanks is one), are
// its value. The short spellings (pwd, passwd, a last part "pass") name no
// value before prose: a word of small letters after blanks ("pwd printed the
// folder", "test_pass rate") or after linking words ("DB_PASS is unset"),
// two or more small-letter words after ":" ("passwd: password updated
// successfully"), one word that answers whether a setting is there ("pass:
// yes", "MYSQL_PWD: none"), or a folder after PWD ("PWD=/srv/app"); no word
// of that prose names a value inside it, but a key word that ends it names
// the value after it ("DB_PASS token  x"). After linking words a
// small-letter word ("token is expired") is no value.
//
// Besides, each run of token characters inside a word is judged on its own,
// so a long token glued to quotes, brackets, parentheses, commas or a ":"
// ('sk-...'}, (ghp_...), keys=['...'], /bot1:AA.../getUpdates) is hidden and
// the punctuation stays; a path of words there (File
// "/usr/lib/python3.12/x.py", ~/Downloads/report-2026.txt: pieces between
// "/" and "." that read as words or numbers) stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::logs::scrub {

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

KeyName fold_key(std::string_view key);

// The word without the quotes, ":", "=" and "," around it.
std::string_view key_of(std::string_view word);

// Names whose value is a secret, spelled out, and the vault's own secret
// names, all as fold_key writes them.
bool is_secret_name(std::string_view folded);

// A key word that is also a word of prose or of a shell: "pwd printed the
// folder", "passwd: password updated successfully", "test_pass rate".
bool is_weak_key_name(const KeyName& name);

bool is_key_name(const KeyName& name);
bool is_key_word(std::string_view word);

// What the rules need of the word before the one judged, folded once per
// word: a word is judged in pieces around hidden values, and every piece
// looks back at the same previous word.
struct PreviousWord {
  std::string folded;     // its key, as fold_key writes it
  bool key_word = false;  // its key is a key word
};

PreviousWord previous_word_of(std::string_view word);

// No secret's name is longer than this: a long word before many short ones
// is not joined to each of them.
constexpr std::size_t kLongestName = 64;

// A secret's name written as two words: "api key", "Email Password:", or a
// key word followed by "key" ("secret key").
bool is_two_word_key_folded(const PreviousWord& previous, std::string_view current);
bool is_two_word_key(const PreviousWord& previous, std::string_view word);

// "Secret Service": a name that begins with a key word yet names no secret.
bool names_no_secret(std::string_view previous, std::string_view word);

// A word of nothing but separators and quotes ("=", ":=", "=>", "->").
bool is_separator_word(std::string_view word);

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

NameKind judge_name(std::string_view name);

// The word at `begin` is made of small letters alone (with a full stop or
// comma after it), as prose is.
bool is_small_letter_word(std::string_view s, std::size_t begin);

// The word at `begin` reads as prose after a header's name and blanks.
bool is_prose_word(std::string_view s, std::size_t begin);

// The value s[begin, end) of a weak key word reads as prose: two or more
// words of small letters alone ("password updated successfully").
bool is_prose_value(std::string_view s, std::size_t begin, std::size_t end);

// Words that answer whether a setting is there ("pass: yes").
bool is_answer_word(std::string_view word);

// s[begin, end) is a folder written out ("/srv/app", "~/notes").
bool is_folder_value(std::string_view s, std::size_t begin, std::size_t end);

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

// The word as the rules write it: "[url]", "[email]", "[redacted]", the word
// with its glued value hidden, or the word with its long tokens hidden.
// `glued_values`: a value glued to a key word ("PWD=/srv/app") is hidden;
// not in prose, where the name names no value.
std::string judge_word(const PreviousWord& previous, std::string_view word, bool after_key_word,
                       bool glued_values = true);

// The next word is a value to redact (see words.cpp).
bool next_is_value(const PreviousWord& previous, const PreviousWord& current, std::string_view word,
                   bool after_key_word);

}  // namespace tarn::logs::scrub
